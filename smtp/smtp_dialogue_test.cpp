// The SMTP session in-process: the peer's packets go in through a scripted WinSock table, the wait for
// HELO and the command loop run as on a connection, and the replies they sent are compared line by
// line. The cases cover the command table and the envelope rules (what a refused command leaves of
// the sender and the recipient), verbs in any case, and how the channel cuts packets into commands.
// Without a client the hand-over of a message fails, so a message that arrives whole is answered 451
// here; the process tests show its 250.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/download_dir.h"
#include "net/winsock_testing.h"
#include "platform/test_dir.h"
#include "smtp/smtp_session.h"
#include "state/service_state.h"

namespace {

const char* const kHost = "mail.example";
const char* const kHeloOk = "250 mail.example";
const char* const kExpectedHelo = "550 Expected HELO";
const char* const kHostNameMissing = "550 Host Name must be specifed";
const char* const kClosing = "221 Dorvane SMTP Receive Server vs 1.1.1.2 closing Transmission channel";
const char* const kStartAgain = "250 Ok, start again";
const char* const kSenderOk = "250 Ok, Please Specify recipent";
const char* const kNeedFrom = "501 Need <from address>";
const char* const kExpectedRcpt = "550 Expected RCPT TO:<address>";
const char* const kRecipientOk = "250 Ok, Expecting Data soon ...";
const char* const kNeedTo = "501 Need <to address>";
const char* const kExpectedMail = "550 Expected MAIl FROM:<address>";
const char* const kStartData = "354 Start Mail Input, End with <CRLF>.<CRLF>";
const char* const kTryAgain = "451 Error sending message to client, try again later";

using Lines = std::vector<std::string>;

// The peer's commands as one packet each, every one ended by CR LF.
Lines Commands(const Lines& lines) {
    Lines packets;
    for (const std::string& line : lines) packets.push_back(line + "\r\n");
    return packets;
}

// How a session over the scripted peer went.
struct Outcome {
    bool helo = false;  // AwaitHelo got a HELO with a name
    bool quit = false;  // CommandLoop ended with QUIT answered
    Lines replies;
    int receives = 0;
    bool drained = false;  // the server took every packet
};

class Dialogue : public ::testing::Test {
  protected:
    void SetUp() override {
        previousHost_ = MailHost;
        MailHost = kHost;
        DownloadDir = dir_.path();
    }
    void TearDown() override { MailHost = previousHost_; }

    // Runs the wait for HELO and, when it succeeded, the command loop over the packets.
    static Outcome Run(const Lines& packets) {
        net::testing::ScriptedPeer peer;
        peer.Packets(packets);
        Outcome outcome;
        outcome.helo = AwaitHelo();
        if (outcome.helo) outcome.quit = CommandLoop();
        outcome.replies = peer.Replies();
        outcome.receives = peer.Receives();
        outcome.drained = peer.Drained();
        return outcome;
    }

    platform::testing::TempDir dir_;
    std::string previousHost_;
};

struct DialogueCase {
    const char* name;
    Lines commands;  // each sent as a packet of its own
    Lines replies;   // expected, in order
    bool quit;       // the loop ends with QUIT answered (otherwise the peer goes away)
};

// The command table and the envelope rules, one dialogue per case.
TEST_F(Dialogue, CommandTableAndEnvelopeRules) {
    const DialogueCase cases[] = {
        {"a refused RCPT with no address clears the sender",
         {"HELO client", "MAIL FROM:<a@b.example>", "RCPT TO:<>", "RCPT TO:<c@d.example>", "QUIT"},
         {kHeloOk, kSenderOk, kNeedTo, kExpectedRcpt, kClosing},
         true},
        {"a refused RCPT without an argument clears the sender",
         {"HELO client", "MAIL FROM:<a@b.example>", "RCPT TO:", "RCPT TO:<c@d.example>", "DATA", "QUIT"},
         {kHeloOk, kSenderOk, kNeedTo, kExpectedRcpt, kExpectedMail, kClosing},
         true},
        {"a refused RCPT after an accepted one clears both",
         {"HELO client", "MAIL FROM:<a@b.example>", "RCPT TO:<c@d.example>", "RCPT TO:<>", "DATA", "QUIT"},
         {kHeloOk, kSenderOk, kRecipientOk, kNeedTo, kExpectedMail, kClosing},
         true},
        {"RCPT without a sender is refused and the next one too",
         {"HELO client", "RCPT TO:<c@d.example>", "MAIL FROM:<a@b.example>", "RCPT TO:<c@d.example>", "QUIT"},
         {kHeloOk, kExpectedRcpt, kSenderOk, kRecipientOk, kClosing},
         true},
        {"a second MAIL FROM is refused and keeps the first",
         {"HELO client", "MAIL FROM:<a@b.example>", "MAIL FROM:<x@y.example>", "RCPT TO:<c@d.example>",
          "QUIT"},
         {kHeloOk, kSenderOk, kExpectedRcpt, kRecipientOk, kClosing},
         true},
        {"a second MAIL FROM after the recipient is refused too",
         {"HELO client", "MAIL FROM:<a@b.example>", "RCPT TO:<c@d.example>", "MAIL FROM:<x@y.example>",
          "QUIT"},
         {kHeloOk, kSenderOk, kRecipientOk, kExpectedRcpt, kClosing},
         true},
        {"MAIL FROM without an argument leaves no sender",
         {"HELO client", "MAIL FROM:", "RCPT TO:<c@d.example>", "MAIL FROM: <a@b.example> ", "QUIT"},
         {kHeloOk, kNeedFrom, kExpectedRcpt, kSenderOk, kClosing},
         true},
        {"an empty <> sender is accepted but no sender is given",
         {"HELO client", "MAIL FROM:<>", "RCPT TO:<c@d.example>", "MAIL FROM:<>", "DATA", "QUIT"},
         {kHeloOk, kSenderOk, kExpectedRcpt, kSenderOk, kExpectedMail, kClosing},
         true},
        {"DATA without a sender", {"HELO client", "DATA", "QUIT"}, {kHeloOk, kExpectedMail, kClosing}, true},
        {"DATA without a recipient keeps the sender",
         {"HELO client", "MAIL FROM:<a@b.example>", "DATA", "RCPT TO:<c@d.example>", "QUIT"},
         {kHeloOk, kSenderOk, kExpectedRcpt, kRecipientOk, kClosing},
         true},
        {"two recipients are both accepted",
         {"HELO client", "MAIL FROM:<a@b.example>", "RCPT TO:<c@d.example>", "RCPT TO:<e@f.example>", "QUIT"},
         {kHeloOk, kSenderOk, kRecipientOk, kRecipientOk, kClosing},
         true},
        {"a message empties the envelope",
         {"HELO client", "MAIL FROM:<a@b.example>", "RCPT TO:<c@d.example>", "DATA", "Subject: s", "", "hi",
          ".", "RCPT TO:<c@d.example>", "DATA", "QUIT"},
         {kHeloOk, kSenderOk, kRecipientOk, kStartData, kTryAgain, kExpectedRcpt, kExpectedMail, kClosing},
         true},
        {"lower-case verbs",
         {"helo client", "mail from:<a@b.example>", "rcpt to:<c@d.example>", "rset", "Data", "quit"},
         {kHeloOk, kSenderOk, kRecipientOk, kStartAgain, kExpectedMail, kClosing},
         true},
        {"EHLO before HELO waits for HELO, after it is no command",
         {"EHLO client", "HELO client", "ehlo client", "QUIT"},
         {kExpectedHelo, kHeloOk, "550 EHLO no supported", kClosing},
         true},
        {"HELO without a name keeps waiting for HELO",
         {"HELO", "HELO   ", "MAIL FROM:<a@b.example>", "HELO client", "QUIT"},
         {kHostNameMissing, kHostNameMissing, kExpectedHelo, kHeloOk, kClosing},
         true},
        {"every command before HELO is refused",
         {"QUIT", "RSET", "DATA", "HELO client", "QUIT"},
         {kExpectedHelo, kExpectedHelo, kExpectedHelo, kHeloOk, kClosing},
         true},
        {"a second HELO is no command of the loop",
         {"HELO client", "HELO again", "QUIT"},
         {kHeloOk, "550 HELO no supported", kClosing},
         true},
        {"NOOP, VRFY and HELP are not supported, in upper case",
         {"HELO client", "NOOP", "vrfy someone", "Help", "MAIL <a@b.example>", "QUIT"},
         {kHeloOk, "550 NOOP no supported", "550 VRFY no supported", "550 HELP no supported",
          "550 MAIL <A@B.EXAMPLE> no supported", kClosing},
         true},
        {"unknown commands leave the envelope",
         {"HELO client", "MAIL FROM:<a@b.example>", "NOOP", "RCPT TO:<c@d.example>", "VRFY x", "DATA", ".",
          "QUIT"},
         {kHeloOk, kSenderOk, "550 NOOP no supported", kRecipientOk, "550 VRFY no supported", kStartData,
          kTryAgain, kClosing},
         true},
        {"RSET right after HELO", {"HELO client", "RSET", "QUIT"}, {kHeloOk, kStartAgain, kClosing}, true},
        {"RSET after MAIL FROM forgets the sender",
         {"HELO client", "MAIL FROM:<a@b.example>", "RSET", "RCPT TO:<c@d.example>", "QUIT"},
         {kHeloOk, kSenderOk, kStartAgain, kExpectedRcpt, kClosing},
         true},
        {"RSET after RCPT TO forgets both",
         {"HELO client", "MAIL FROM:<a@b.example>", "RCPT TO:<c@d.example>", "RSET", "DATA",
          "MAIL FROM:<a@b.example>", "DATA", "QUIT"},
         {kHeloOk, kSenderOk, kRecipientOk, kStartAgain, kExpectedMail, kSenderOk, kExpectedRcpt, kClosing},
         true},
        {"RSET after a message",
         {"HELO client", "MAIL FROM:<a@b.example>", "RCPT TO:<c@d.example>", "DATA", ".", "RSET", "QUIT"},
         {kHeloOk, kSenderOk, kRecipientOk, kStartData, kTryAgain, kStartAgain, kClosing},
         true},
        {"QUIT right after HELO", {"HELO client", "QUIT"}, {kHeloOk, kClosing}, true},
        {"a peer that goes away in the loop",
         {"HELO client", "MAIL FROM:<a@b.example>"},
         {kHeloOk, kSenderOk},
         false},
        {"a peer that goes away during the data",
         {"HELO client", "MAIL FROM:<a@b.example>", "RCPT TO:<c@d.example>", "DATA", "Subject: s"},
         {kHeloOk, kSenderOk, kRecipientOk, kStartData},
         false},
    };
    for (const DialogueCase& c : cases) {
        const Outcome outcome = Run(Commands(c.commands));
        EXPECT_TRUE(outcome.helo) << c.name;
        EXPECT_EQ(outcome.quit, c.quit) << c.name;
        EXPECT_EQ(outcome.replies, c.replies) << c.name;
    }
}

// A peer that goes before its HELO ends the wait with no reply beyond the refusals.
TEST_F(Dialogue, APeerGoneBeforeHeloEndsTheWait) {
    const Outcome outcome = Run(Commands({"MAIL FROM:<a@b.example>"}));
    EXPECT_FALSE(outcome.helo);
    EXPECT_EQ(outcome.replies, (Lines{kExpectedHelo}));
}

// However the peer cuts its bytes into packets, the commands and their replies are the same; QUIT
// ends the loop without reading what follows it.
TEST_F(Dialogue, PacketsAreCutIntoCommands) {
    const Lines dialogue = {kHeloOk, kSenderOk, kRecipientOk, kStartAgain, kClosing};
    const struct {
        const char* name;
        Lines packets;
        int receives;  // the server's receives
        bool drained;  // every packet taken
    } cases[] = {
        {"all commands in one packet",
         {"HELO client\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<c@d.example>\r\nRSET\r\nQUIT\r\n"},
         1,
         true},
        {"lines split over packets",
         {"HE", "LO cli", "ent\r", "\nMAIL FROM:<a@b.ex", "ample>\r\nRCPT TO:<c@d.example>", "\r\nRS",
          "ET\r\nQUIT", "\r\n"},
         8,
         true},
        {"one byte per packet at the line ends",
         {"HELO client\r", "\n", "MAIL FROM:<a@b.example>", "\r", "\n", "RCPT TO:<c@d.example>\r\n",
          "RSET\r\nQU", "I", "T\r\n"},
         9,
         true},
        {"bare line feeds",
         {"HELO client\nMAIL FROM:<a@b.example>\nRCPT TO:<c@d.example>\nRSET\nQUIT\n"},
         1,
         true},
        {"nothing is read after QUIT",
         {"HELO client\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<c@d.example>\r\nRSET\r\nQUIT\r\nNOOP\r\n",
          "NOOP\r\n"},
         1,
         false},
    };
    for (const auto& c : cases) {
        const Outcome outcome = Run(c.packets);
        EXPECT_TRUE(outcome.quit) << c.name;
        EXPECT_EQ(outcome.replies, dialogue) << c.name;
        EXPECT_EQ(outcome.receives, c.receives) << c.name;
        EXPECT_EQ(outcome.drained, c.drained) << c.name;
    }
}

// A command line beyond the channel's limit is answered "500 Line too long" wherever it comes, and
// the session goes on with the next line as if the long one had not been sent.
TEST_F(Dialogue, ALineTooLongIsAnsweredAndSkipped) {
    const std::string tooLong = "MAIL FROM:<" + std::string(kMaxLineLength, 'a') + "@b.example>";
    const Outcome outcome = Run(Commands(
        {tooLong, "HELO client", "MAIL FROM:<a@b.example>", tooLong, "RCPT TO:<c@d.example>", "QUIT"}));
    EXPECT_TRUE(outcome.quit);
    EXPECT_EQ(outcome.replies,
              (Lines{"500 Line too long", kHeloOk, kSenderOk, "500 Line too long", kRecipientOk, kClosing}));
}

// A message smuggled behind a full stop that only a reader by any line end takes for the end: the
// first message is refused with a permanent reply, the loop ends and nothing behind the full stop is
// read, so no second message comes of it. A peer of bare line feeds only is served to its QUIT.
TEST_F(Dialogue, NoMessageIsSmuggledBehindAnAmbiguousEnd) {
    const std::string envelope = "HELO client\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<c@d.example>\r\n";
    const std::string smuggled =
        "MAIL FROM:<evil@x.example>\r\nRCPT TO:<c@d.example>\r\nDATA\r\n"
        "Subject: evil\r\n\r\nevil\r\n.\r\nQUIT\r\n";
    const char* const refused = "554 Expected <CRLF>.<CRLF>, closing Transmission channel";
    for (const char* end : {"\r\n.\r\r\n", "\n.\n", "\r\n.\n", "\n.\r\n"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(end)));
        const Outcome outcome = Run({envelope + "DATA\r\nSubject: outer\r\n\r\nouter" + end + smuggled});
        EXPECT_FALSE(outcome.quit);
        EXPECT_EQ(outcome.replies, (Lines{kHeloOk, kSenderOk, kRecipientOk, kStartData, refused}));
    }
    const Outcome bare =
        Run({"HELO client\nMAIL FROM:<a@b.example>\nRCPT TO:<c@d.example>\nDATA\n"
             "Subject: s\n\nline\n.\nQUIT\n"});
    EXPECT_TRUE(bare.quit);
    EXPECT_EQ(bare.replies, (Lines{kHeloOk, kSenderOk, kRecipientOk, kStartData, kTryAgain, kClosing}));
}

// Every reply is one send of the text and its CR LF: nothing else goes to the peer.
TEST_F(Dialogue, RepliesAreWholeLines) {
    net::testing::ScriptedPeer peer;
    peer.Packets(Commands({"HELO client", "NOOP", "QUIT"}));
    ASSERT_TRUE(AwaitHelo());
    ASSERT_TRUE(CommandLoop());
    EXPECT_EQ(peer.Sent(), std::string(kHeloOk) + "\r\n550 NOOP no supported\r\n" + kClosing + "\r\n");
}

}  // namespace
