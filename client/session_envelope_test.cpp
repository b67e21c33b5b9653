#include "client/session_envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct EnvelopeCase {
    const char* name;
    std::vector<std::string> notices;
    const char* helo;
    const char* sender;
    const char* recipient;
};

TEST(SessionEnvelope, FollowsTheServersRulesFromTheNotices) {
    const std::vector<EnvelopeCase> cases = {
        {"plain",
         {"HELO peer.example", "Connected with SMTP Server", "MAIL FROM <a@x.example>",
          "RCPT TO <b@y.example>", "DATA ", "Mess 1 (10 Bytes)"},
         "peer.example",
         "a@x.example",
         "b@y.example"},
        {"the last accepted recipient",
         {"HELO h", "MAIL FROM <a@x>", "RCPT TO <b@y>", "RCPT TO  < c@z > ", "DATA "},
         "h",
         "a@x",
         "c@z"},
        // A refused recipient closes the transaction; the message comes only after a new MAIL FROM.
        {"a refused recipient",
         {"HELO h", "MAIL FROM <a@x>", "RCPT TO <b@y>", "RCPT TO <>", "MAIL FROM <d@x>", "RCPT TO <e@y>",
          "DATA "},
         "h",
         "d@x",
         "e@y"},
        // A second MAIL FROM is refused while a transaction is open.
        {"a second sender",
         {"HELO h", "MAIL FROM <a@x>", "MAIL FROM <z@x>", "RCPT TO <b@y>", "DATA "},
         "h",
         "a@x",
         "b@y"},
        {"reset",
         {"HELO h", "MAIL FROM <a@x>", "RSET ", "MAIL FROM <f@x>", "RCPT TO <g@y>", "DATA "},
         "h",
         "f@x",
         "g@y"},
        // DATA without a recipient is refused: nothing is handed over.
        {"refused data", {"HELO h", "MAIL FROM <a@x>", "DATA "}, "", "", ""},
        // "<>" opens no transaction, so the recipient is refused and so is the data.
        {"null sender", {"HELO h", "MAIL FROM <>", "RCPT TO <b@y>", "DATA "}, "", "", ""},
        {"other verbs change nothing",
         {"EHLO e", "HELO ", "HELO h", "HELO second", "MAIL FROM <a@x>", "RCPT FOO <q@y>", "RCPT TO <b@y>",
          "MAIL FROMAGE <z>", "DATA "},
         "h",
         "a@x",
         "b@y"},
    };
    for (const EnvelopeCase& c : cases) {
        TSessionEnvelope envelope;
        envelope.Reset("127.0.0.1");
        for (const std::string& notice : c.notices) envelope.Notice(notice);
        const TEnvelope& e = envelope.ForMessage();
        const bool handed = c.sender[0] != '\0';
        EXPECT_EQ(e.heloName, handed ? c.helo : "") << c.name;
        EXPECT_EQ(e.sender, c.sender) << c.name;
        EXPECT_EQ(e.recipient, c.recipient) << c.name;
        EXPECT_EQ(e.mailHost, "127.0.0.1") << c.name;
    }
}

// Each message keeps the envelope of its own DATA; the next transaction starts afresh.
TEST(SessionEnvelope, EveryMessageHasItsOwnEnvelope) {
    TSessionEnvelope envelope;
    envelope.Reset("mx");
    for (const char* notice : {"HELO h", "MAIL FROM <a@x>", "RCPT TO <b@y>", "DATA "})
        envelope.Notice(notice);
    EXPECT_EQ(envelope.ForMessage().recipient, "b@y");
    // The server forgets its envelope after the message: a recipient alone opens nothing.
    envelope.Notice("RCPT TO <c@y>");
    envelope.Notice("DATA ");
    EXPECT_EQ(envelope.ForMessage().recipient, "b@y");
    for (const char* notice : {"MAIL FROM <d@x>", "RCPT TO <e@y>", "DATA "}) envelope.Notice(notice);
    EXPECT_EQ(envelope.ForMessage().sender, "d@x");
    EXPECT_EQ(envelope.ForMessage().recipient, "e@y");
    EXPECT_EQ(envelope.ForMessage().heloName, "h");
    envelope.Reset("mx");
    EXPECT_EQ(envelope.ForMessage().sender, "");
    EXPECT_EQ(envelope.ForMessage().heloName, "");
}

}  // namespace
