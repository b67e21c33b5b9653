// libFuzzer target: the bytes are what an SMTP peer sends, cut into packets (the first byte gives the
// packet size, 0 for one packet), played through a scripted WinSock table to the wait for HELO and the
// command loop, message data included. The session must end when the bytes end (or at QUIT, or at
// the refusal of an ambiguous end of data), every
// byte it sent must be a reply line "ddd text" CR LF, and a message that was not delivered (there is
// no client here) must leave no attachment file in the download directory.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/scratch_folder.h"
#include "mime/free_file_name.h"
#include "net/winsock_testing.h"
#include "smtp/smtp_session.h"
#include "state/service_state.h"

namespace {

// Inputs beyond this are skipped: a longer dialogue finds nothing a shorter one does not, and lines
// are bounded by the channel anyway.
constexpr std::size_t kMaxInput = 256 * 1024;

// The reply after which the session ends without reading on.
const char* const kAmbiguousEndReply = "554 Expected <CRLF>.<CRLF>, closing Transmission channel";

// The download folder of the run, and the mail host the replies name.
fuzzing::TScratchFolder& Scratch() {
    static fuzzing::TScratchFolder folder = [] {
        MailHost = "mail.example";
        return fuzzing::TScratchFolder("session-fuzz");
    }();
    return folder;
}

// "ddd text": three digits and a space, no line feed. A carriage return may only come from the
// peer's own verb echoed in "550 <verb> no supported".
bool WellFormed(const std::string& reply) {
    if (reply.size() < 4 || reply[3] != ' ') return false;
    for (int i = 0; i < 3; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(reply[i]))) return false;
    }
    if (reply.find('\n') != std::string::npos) return false;
    const std::string echo = " no supported";
    const bool echoesVerb = reply.compare(0, 4, "550 ") == 0 && reply.size() >= 4 + echo.size() &&
                            reply.compare(reply.size() - echo.size(), echo.size(), echo) == 0;
    return echoesVerb || reply.find('\r') == std::string::npos;
}

void CheckReplies(const std::string& sent) {
    std::size_t start = 0;
    while (start < sent.size()) {
        const std::size_t end = sent.find("\r\n", start);
        if (end == std::string::npos) std::abort();  // a reply without its line end
        if (!WellFormed(sent.substr(start, end - start))) std::abort();
        start = end + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Scratch();
    if (size == 0 || size > kMaxInput) return 0;
    const std::size_t packetSize = data[0] == 0 ? size : data[0];
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t count = size - 1;

    {
        net::testing::ScriptedPeer peer;
        for (std::size_t at = 0; at < count; at += packetSize)
            peer.Packet(std::string(bytes + at, std::min(packetSize, count - at)));
        const bool quit = AwaitHelo() && CommandLoop();
        // Only QUIT, or the refusal of an ambiguous end of data (which reads nothing more), ends the
        // session before the peer's bytes are used up.
        const std::vector<std::string> replies = peer.Replies();
        const bool refusedEnd = !replies.empty() && replies.back() == kAmbiguousEndReply;
        if (!quit && !refusedEnd && !peer.Drained()) std::abort();
        CheckReplies(peer.Sent());
    }
    if (!Scratch().Empty()) std::abort();
    // Each input is a session of its own: no counter of the attachment names carries over.
    ForgetFreeFileNames();
    return 0;
}
