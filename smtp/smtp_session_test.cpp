/*
 * Runs tables of raw input through ParseCommand and CleanAddress, the two helpers that neither
 * touch the socket nor keep state, and compares exact strings. No session, service or connection
 * is set up. Each failure message prints the input between angle brackets, so leading and trailing
 * spaces stay visible.
 */
#include "smtp/smtp_session.h"

#include <gtest/gtest.h>

namespace {

struct CommandCase {
    const char* line;
    const char* verb;
    const char* argument;
};

// The first space ends the verb, so " QUIT" gives an empty verb and the argument "QUIT", while a
// tab does not split. For MAIL and RCPT the first colon ends the second word: "RCPT To::x@y" keeps
// the second colon in the argument.
TEST(ParseCommand, VerbsAndArguments) {
    const CommandCase cases[] = {
        {"HELO client.example", "HELO", "client.example"},
        {"helo client.example", "HELO", "client.example"},
        {"HELO", "HELO", ""},
        {"HELO   ", "HELO", ""},
        {"HELO  Mixed.Case  ", "HELO", "Mixed.Case"},
        {"EHLO client", "EHLO", "client"},
        {"mail from: <a@b.example>", "MAIL FROM", "<a@b.example>"},
        {"MAIL FROM:<A@B.example>", "MAIL FROM", "<A@B.example>"},
        {"mail FROM:<a@b> SIZE=100", "MAIL FROM", "<a@b> SIZE=100"},
        {"MAIL <a@b>", "MAIL <A@B>", ""},
        {"MAIL", "MAIL", ""},
        {"MAIL :<a@b>", "MAIL", "<a@b>"},
        {"RCPT TO:<x@y>", "RCPT TO", "<x@y>"},
        {"rcpt to :  <x@y>  ", "RCPT TO", "<x@y>"},
        {"RCPT To::x@y", "RCPT TO", ":x@y"},
        {"data", "DATA", ""},
        {"noop", "NOOP", ""},
        {"vrfy Someone", "VRFY", "Someone"},
        {"", "", ""},
        {" QUIT", "", "QUIT"},
        {"QUIT\tnow", "QUIT\tNOW", ""},
    };
    for (const CommandCase& c : cases) {
        // Non-empty start values show that ParseCommand overwrites both outputs, even where the
        // expected text is empty.
        std::string verb = "stale";
        std::string argument = "stale";
        ParseCommand(c.line, verb, argument);
        EXPECT_EQ(verb, c.verb) << "line <" << c.line << ">";
        EXPECT_EQ(argument, c.argument) << "line <" << c.line << ">";
    }
}

struct AddressCase {
    const char* argument;
    const char* cleaned;
};

// Characters go from the ends and not from the middle, so "John <j@x>" keeps its "<".
TEST(CleanAddress, BracketsAndSpacesGo) {
    const AddressCase cases[] = {
        {"<a@b.example>", "a@b.example"},
        {"  <a@b.example>  ", "a@b.example"},
        {"<>", ""},
        {"< a@b >", "a@b"},
        {"a@b", "a@b"},
        {"<<a@b>>", "a@b"},
        {"<a@b> SIZE=100", "a@b> SIZE=100"},
        {">a@b<", "a@b"},
        {"John <j@x>", "John <j@x"},
        {"", ""},
    };
    for (const AddressCase& c : cases) {
        EXPECT_EQ(CleanAddress(c.argument), c.cleaned) << "argument <" << c.argument << ">";
    }
}

}  // namespace
