#include "smtp/smtp_session.h"

#include <cctype>
#include <vector>

#include "message/header_syntax.h"
#include "message/strip_spaces.h"
#include "net/socket_channel.h"
#include "net/socket_errors.h"
#include "smtp/message_reception.h"
#include "state/quit_signal.h"
#include "state/service_state.h"
#include "state/status.h"

namespace {

constexpr WORD kSmtpPort = 25;

// Reply texts of the session.
const char* const kExpectedHelo = "550 Expected HELO";
const char* const kHostNameMissing = "550 Host Name must be specifed";
const char* const kClosing = "221 Dorvane SMTP Receive Server vs 1.1.1.2 closing Transmission channel";
const char* const kStartAgain = "250 Ok, start again";
const char* const kSenderAccepted = "250 Ok, Please Specify recipent";
const char* const kNeedFrom = "501 Need <from address>";
const char* const kExpectedRcpt = "550 Expected RCPT TO:<address>";
const char* const kRecipientAccepted = "250 Ok, Expecting Data soon ...";
const char* const kNeedTo = "501 Need <to address>";
const char* const kExpectedMail = "550 Expected MAIl FROM:<address>";
const char* const kLineTooLong = "500 Line too long";

std::string Greeting() {
    return "220 " + MailHost + " Dorvane SMTP Receive Server vs 1.1.1.2 Ready";
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The envelope of the message being announced: empty texts mean "not given".
struct TEnvelope {
    std::string sender;
    std::string recipient;

    void Clear() {
        sender.clear();
        recipient.clear();
    }
};

// What the command loop does after a command.
enum class TStep {
    Next,  // read the next command
    Quit,  // QUIT was answered: the loop ends with true
    Fail,  // a reply could not be sent, or the data could not be read: the loop ends with false
};

TStep Reply(const std::string& text) {
    return SendReply(text) ? TStep::Next : TStep::Fail;
}

// The recipient check: an argument is usable when an address can be found in it.
bool HasAddress(const std::string& cleaned) {
    std::vector<std::string> addresses;
    return ParseAddressList(cleaned, addresses) > 0;
}

TStep Quit(TEnvelope&, const std::string&) {
    return SendReply(kClosing) ? TStep::Quit : TStep::Fail;
}

TStep Reset(TEnvelope& envelope, const std::string&) {
    if (!SendReply(kStartAgain)) return TStep::Fail;
    envelope.Clear();
    return TStep::Next;
}

TStep MailFrom(TEnvelope& envelope, const std::string& argument) {
    if (!envelope.sender.empty()) return Reply(kExpectedRcpt);
    if (argument.empty()) return Reply(kNeedFrom);
    if (!SendReply(kSenderAccepted)) return TStep::Fail;
    // "<>" is accepted but leaves the sender empty.
    envelope.sender = CleanAddress(argument);
    return TStep::Next;
}

// A refused recipient forgets the sender too.
TStep RcptTo(TEnvelope& envelope, const std::string& argument) {
    const std::string cleaned = CleanAddress(argument);
    const char* reply = kRecipientAccepted;
    if (envelope.sender.empty())
        reply = kExpectedRcpt;
    else if (argument.empty() || !HasAddress(cleaned))
        reply = kNeedTo;
    if (!SendReply(reply)) return TStep::Fail;
    if (reply == kRecipientAccepted)
        envelope.recipient = cleaned;
    else
        envelope.Clear();
    return TStep::Next;
}

// The message data (message reception); the envelope is empty after every message.
TStep Data(TEnvelope& envelope, const std::string&) {
    if (envelope.sender.empty()) return Reply(kExpectedMail);
    if (envelope.recipient.empty()) return Reply(kExpectedRcpt);
    const bool goOn = ReceiveMessage();
    envelope.Clear();
    return goOn ? TStep::Next : TStep::Fail;
}

struct TCommand {
    const char* verb;
    TStep (*handle)(TEnvelope& envelope, const std::string& argument);
};

const TCommand kCommands[] = {
    {"QUIT", Quit}, {"RSET", Reset}, {"MAIL FROM", MailFrom}, {"RCPT TO", RcptTo}, {"DATA", Data},
};

TStep HandleCommand(TEnvelope& envelope, const std::string& verb, const std::string& argument) {
    for (const TCommand& command : kCommands) {
        if (verb == command.verb) return command.handle(envelope, argument);
    }
    return Reply("550 " + verb + " no supported");
}

// Ends the session: the service ends with it.
bool EndSession(bool result) {
    ServiceRunning = false;
    EndService();
    return result;
}

}  // namespace

void ParseCommand(const std::string& line, std::string& verb, std::string& argument) {
    std::string::size_type space = line.find(' ');
    std::string::size_type rest = space == std::string::npos ? line.size() : space + 1;
    verb = Upper(StripChar(line.substr(0, space), ' '));
    if (verb == "MAIL" || verb == "RCPT") {
        std::string::size_type colon = line.find(':', rest);
        std::string word = line.substr(rest, colon == std::string::npos ? std::string::npos : colon - rest);
        rest = colon == std::string::npos ? line.size() : colon + 1;
        word = Upper(StripChar(StripChar(word, ' '), ':'));
        if (!word.empty()) verb += " " + word;
    }
    argument = StripChar(line.substr(rest), ' ');
}

std::string CleanAddress(const std::string& argument) {
    return StripChar(StripChar(StripChar(StripChar(argument, ' '), '>'), '<'), ' ');
}

bool ReadCommand(std::string& verb, std::string& argument) {
    verb.clear();
    argument.clear();
    std::string line;
    for (;;) {
        if (!ReadLine(line)) {
            ReportError("recv " + SocketErrorText(LastSocketError()), true);
            return false;
        }
        if (!LineTooLong()) break;
        // The cut line is no command; a failed reply shows at the next read.
        SendReply(kLineTooLong);
    }
    ParseCommand(line, verb, argument);
    return true;
}

bool SendReply(const std::string& text) {
    if (SendLine(text)) return true;
    ReportError("send " + SocketErrorText(LastSocketError()), true);
    return false;
}

bool AwaitHelo() {
    std::string verb;
    std::string argument;
    while (verb != "HELO" || argument.empty()) {
        if (!ReadCommand(verb, argument)) return false;
        Report(verb + " " + argument, true);
        // A failed reply does not end the wait; the next read does.
        if (verb != "HELO")
            SendReply(kExpectedHelo);
        else if (argument.empty())
            SendReply(kHostNameMissing);
    }
    SendReply("250 " + MailHost);
    Report("Connected with SMTP Server", true);
    return true;
}

bool CommandLoop() {
    TEnvelope envelope;
    std::string verb;
    std::string argument;
    for (;;) {
        if (!ReadCommand(verb, argument)) return false;
        Report(verb + " " + argument, true);
        switch (HandleCommand(envelope, verb, argument)) {
            case TStep::Next:
                break;
            case TStep::Quit:
                return true;
            case TStep::Fail:
                return false;
        }
    }
}

bool RunSmtpSession() {
    TQuitSignal guard;
    if (ServiceRunning) return true;
    ServiceRunning = true;
    if (!AcceptConnection(MailHost, kSmtpPort)) return EndSession(false);
    // A failed greeting shows at the first read.
    SendReply(Greeting());
    if (!AwaitHelo()) return EndSession(false);
    bool quit = CommandLoop();
    if (quit) {
        ReportFinished("Receive Finished");
        Report("Quit SMTP Get", true);
    } else {
        ReportError("SMTP Get Error", true);
    }
    return EndSession(quit);
}
