// A memory failure in the middle of a message, forced: this program replaces the allocation functions
// so a test can make every allocation of at least a given size fail. A line of a text part, or of an
// inline part, lost to it must not leave a message that looks whole: the reception answers such a
// message as it answers a plain body that ran out of memory, "451 ... try again later", and never
// hands it on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "mime/download_dir.h"
#include "net/winsock_testing.h"
#include "platform/test_dir.h"
#include "record/mess_data.h"
#include "smtp/message_reception.h"
#include "state/service_state.h"
#include "state/task_state.h"

namespace {

// Allocations of this many bytes or more fail while it is not 0.
std::size_t failFrom = 0;

void* Allocate(std::size_t size) {
    if (failFrom != 0 && size >= failFrom) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// Large allocations fail for the lifetime of the guard.
class TLargeAllocationsFail {
  public:
    explicit TLargeAllocationsFail(std::size_t from) { failFrom = from; }
    ~TLargeAllocationsFail() { failFrom = 0; }
    TLargeAllocationsFail(const TLargeAllocationsFail&) = delete;
    TLargeAllocationsFail& operator=(const TLargeAllocationsFail&) = delete;
};

// The body gathers in blocks that double up to a MiB: 300 KiB of text needs a block of 128 KiB or
// more, while no line, field or other allocation of the reception comes near that size.
constexpr std::size_t kFailFrom = 128 * 1024;

std::string Lines(std::size_t count, const std::string& line) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += line + "\r\n";
    return text;
}

class ReceptionMemory : public ::testing::Test {
  protected:
    void SetUp() override { DownloadDir = dir_.path(); }
    platform::testing::TempDir dir_;
};

TEST_F(ReceptionMemory, ALineOfTextLostToMemoryRefusesTheMessage) {
    const std::string text = Lines(300, std::string(1022, 't'));
    const std::string multipart =
        "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n";
    const struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"a text part", multipart + "Content-Type: text/plain\r\n\r\n" + text + "--b--\r\n"},
        {"an inline part", multipart + "Content-Type: application/rtf\r\n\r\n" + text + "--b--\r\n"},
        {"a text message", "Mime-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n" + text},
        {"a plain body", "Subject: plain\r\n\r\n" + text},
    };
    for (const auto& c : cases) {
        for (const bool failing : {false, true}) {
            net::testing::ScriptedPeer peer;
            peer.Packets({"DATA\r\n", c.data + ".\r\nQUIT\r\n"});
            std::string line;
            ASSERT_TRUE(ReadLine(line));
            TMessData record;
            TDataOutcome outcome = TDataOutcome::TooBig;
            {
                const TLargeAllocationsFail guard(failing ? kFailFrom : 0);
                ASSERT_TRUE(ReceiveMessageData(record, &outcome)) << c.name;
            }
            EXPECT_EQ(outcome, failing ? TDataOutcome::OutOfMemory : TDataOutcome::Complete)
                << c.name << (failing ? ", failing" : "");
            ASSERT_TRUE(ReadLine(line));
            EXPECT_EQ(line, "QUIT") << c.name;
        }
    }
}

// The peer is told to try again, the refusal is reported, and the session goes on.
TEST_F(ReceptionMemory, ThePeerIsToldToTryAgainAndTheRefusalReported) {
    SocketLogging = false;
    LogFile.open(dir_.path() + "/smtprv.log", std::ios::binary | std::ios::trunc);
    net::testing::ScriptedPeer peer;
    peer.Packets({"DATA\r\n", "Mime-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n" +
                                  Lines(300, std::string(1022, 't')) + ".\r\nQUIT\r\n"});
    std::string line;
    ASSERT_TRUE(ReadLine(line));
    {
        const TLargeAllocationsFail guard(kFailFrom);
        EXPECT_TRUE(ReceiveMessage());
    }
    EXPECT_EQ(peer.Replies(),
              (std::vector<std::string>{"354 Start Mail Input, End with <CRLF>.<CRLF>",
                                        "451 Error sending message to client, try again later"}));
    ASSERT_TRUE(ReadLine(line));
    EXPECT_EQ(line, "QUIT");
    LogFile.close();
    std::ifstream in(dir_.path() + "/smtprv.log", std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log, "-- Mess " + std::to_string(MessageCount) + " Refused (out of memory)\r\n");
}

}  // namespace
