// DDE conversations between two real tasks: this test is the client, dde_peer the server (a process
// of its own, started per test in the test's own rendezvous and working directory).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ddeml.h"
#include "platform/ddeml_testing.h"
#include "platform/task_sources.h"

extern char** environ;

namespace {

using ddeml::testing::DataText;
using ddeml::testing::PrivateRuntimeDir;
using ddeml::testing::PumpUntil;
using ddeml::testing::Seen;
using ddeml::testing::Side;

// A DDE callback receives no user pointer, so each instance records into a global of its own,
// through a callback function of its own.
Side g_client;
Side g_back;  // the service of this task that the peer pokes back to

HDDEDATA ClientCallback(UINT t, UINT f, HCONV c, HSZ a, HSZ b, HDDEDATA d, DWORD x, DWORD y) {
    return ddeml::testing::Record(g_client, t, f, c, a, b, d, x, y);
}
HDDEDATA BackCallback(UINT t, UINT f, HCONV c, HSZ a, HSZ b, HDDEDATA d, DWORD x, DWORD y) {
    return ddeml::testing::Record(g_back, t, f, c, a, b, d, x, y);
}

// Must give the same value as Sum in the peer, since the tests compare the two as text. The
// unsigned arithmetic wraps at 32 bits on both sides.
std::uint32_t Sum(const std::string& bytes) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : bytes) hash = (hash ^ c) * 16777619u;
    return hash;
}

// Same form as the peer's "%08x": 0x1a becomes "0000001a".
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// Starts one peer per test and reads its standard output through a pipe. The tests drive the
// client side through Transact and check the server side through WaitForLine. Both waiting helpers
// keep retrieving messages, because callbacks of this task run only while it does so.
class DdeProcessTest : public ::testing::Test {
  protected:
    // The peer prints READY after registering its service, so waiting for that line keeps a test
    // from connecting too early.
    void SetUp() override {
        g_client = Side{};
        g_back = Side{};
        int out[2];
        // Close-on-exec keeps the original pipe descriptors out of the peer. The copy made as
        // descriptor 1 does not inherit the flag and becomes its standard output.
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The change of directory happens before the program is executed, so a relative
        // DDE_PEER_PATH would be looked up from the new directory.
        posix_spawn_file_actions_addchdir_np(&actions, runtime_.Path().c_str());
        char* argv[] = {const_cast<char*>(DDE_PEER_PATH), nullptr};
        ASSERT_EQ(::posix_spawn(&peer_, DDE_PEER_PATH, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // TearDown closes this end. It is made non-blocking so that a read in WaitForLine returns
        // at once when the pipe is empty.
        output_ = out[0];
        ::fcntl(output_, F_SETFL, O_NONBLOCK);
        ASSERT_TRUE(WaitForLine("READY")) << "the peer did not start";
        ASSERT_EQ(DdeInitialize(&g_client.instance, ClientCallback,
                                APPCMD_CLIENTONLY | CBF_SKIP_REGISTRATIONS | CBF_SKIP_UNREGISTRATIONS, 0),
                  DMLERR_NO_ERROR);
    }

    // Also runs when SetUp stopped at a failed assertion, hence the checks on each resource. The
    // instances go first: that ends their conversations, and the peer quits by itself on a
    // disconnect. The kill is for a peer that is still there after five seconds.
    void TearDown() override {
        if (g_back.instance != 0) DdeUninitialize(g_back.instance);
        if (g_client.instance != 0) DdeUninitialize(g_client.instance);
        g_back.instance = g_client.instance = 0;
        if (peer_ > 0 && WaitExit(5000) == kStillRunning) {
            ::kill(peer_, SIGKILL);
            // Collects the killed process, so that no zombie is left behind.
            WaitExit(5000);
        }
        if (output_ >= 0) ::close(output_);
    }

    // Wait statuses on Linux are not negative, so this value cannot be mistaken for one.
    static constexpr int kStillRunning = -1000;

    // The peer's wait status, or kStillRunning when it did not end in time.
    int WaitExit(int timeoutMs) {
        // The peer can be collected once. Later calls, such as the one in TearDown, get the stored
        // status.
        if (peer_ <= 0) return exitStatus_;
        // Counts steps of 10 ms instead of measuring time: 5000 gives 501 checks, the first
        // without any delay.
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            int status = 0;
            if (::waitpid(peer_, &status, WNOHANG) == peer_) {
                peer_ = 0;
                exitStatus_ = status;
                return status;
            }
            // The condition is never true, so this simply retrieves messages for 10 ms, where a
            // plain sleep would hold up the DDE traffic.
            PumpUntil([] { return false; }, 10);
        }
        return kStillRunning;
    }

    // Reads the peer's output, retrieving messages meanwhile, until a line equal to text (or starting
    // with it, when prefix) has come.
    bool WaitForLine(const std::string& text, bool prefix = false, int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // The search starts after the last match and a match also uses up the lines before it,
            // so expectations must follow the order of the peer's output. After CONNECT_CONFIRM
            // has matched, an earlier CONNECT can no longer be found. A time-out leaves the
            // position unchanged.
            for (std::size_t i = checked_; i < lines_.size(); ++i)
                if (lines_[i] == text || (prefix && lines_[i].rfind(text, 0) == 0)) {
                    checked_ = i + 1;
                    return true;
                }
            // Checked after the search, so a line that has already been read counts even when the
            // time is up.
            if (std::chrono::steady_clock::now() >= deadline) return false;
            char buffer[4096];
            const ssize_t got = ::read(output_, buffer, sizeof buffer);
            // An empty pipe and a peer that has closed its end both bring no bytes; in either case
            // the wait goes on until the deadline.
            if (got > 0) {
                partial_.append(buffer, static_cast<std::size_t>(got));
                // A read may stop in the middle of a line: "READY\nCONN" yields the line "READY"
                // and keeps "CONN" until the rest arrives.
                for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;
                     partial_.erase(0, end + 1))
                    lines_.push_back(partial_.substr(0, end));
                continue;
            }
            // Before DdeInitialize there are no DDE messages to retrieve, so SetUp's wait for
            // READY sleeps on the pipe instead.
            if (g_client.instance != 0) {
                PumpUntil([] { return false; }, 10);
            } else {
                pollfd p{output_, POLLIN, 0};
                ::poll(&p, 1, 10);
            }
        }
    }

    // The line that starts with text, waiting for it.
    std::string LineStarting(const std::string& text) {
        if (!WaitForLine(text, true)) return "";
        return lines_[checked_ - 1];
    }

    // The handles belong to the client instance, so this and the helpers built on it need a
    // completed SetUp.
    HSZ Hsz(const char* text) const { return DdeCreateStringHandle(g_client.instance, text, CP_WINANSI); }
    HCONV Connect(const char* topic = "Test") {
        return DdeConnect(g_client.instance, Hsz("DdeTestServer"), Hsz(topic), nullptr);
    }
    // Empty data is passed as a null pointer, as for requests and advise loops, and a null item as
    // handle 0, as for execute. A request returns a data handle, the other types return TRUE, and
    // a failure returns 0.
    HDDEDATA Transact(HCONV conv, const std::string& data, const char* item, UINT format, UINT type,
                      DWORD timeout = 5000) {
        return DdeClientTransaction(data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()),
                                    conv, item != nullptr ? Hsz(item) : 0, format, type, timeout, nullptr);
    }
    UINT Error() const { return DdeGetLastError(g_client.instance); }

    // Constructed with the fixture, so the directories exist before SetUp starts the peer in them.
    PrivateRuntimeDir runtime_;
    // 0 before the start and again once the process has been collected, so TearDown cannot signal
    // a process id that is no longer ours.
    pid_t peer_ = 0;
    int exitStatus_ = 0;
    int output_ = -1;
    std::vector<std::string> lines_;
    // Index of the first line that WaitForLine has not yet passed.
    std::size_t checked_ = 0;
    std::string partial_;
};

TEST_F(DdeProcessTest, AWholeConversation) {
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    // "same" is the last callback parameter, which is 0 here because client and server are
    // different instances.
    EXPECT_TRUE(WaitForLine("CONNECT topic=Test service=DdeTestServer same=0"));
    EXPECT_TRUE(WaitForLine("CONNECT_CONFIRM topic=Test"));

    // Text, binary data in a format of its own, and a block of 1 MB.
    EXPECT_EQ(Transact(conv, std::string("hello world", 12), "Note", CF_TEXT, XTYP_POKE),
              static_cast<HDDEDATA>(TRUE));
    std::string binary;
    // Holds each byte value once, including zero, so a transfer that treated the data as text
    // would cut it short.
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    EXPECT_EQ(Transact(conv, binary, "Binary", 0xC100, XTYP_POKE), static_cast<HDDEDATA>(TRUE));
    std::string block(1 << 20, '\0');
    // A varying pattern makes the checksum depend on the order of the bytes: i = 1 gives 7919 >> 3
    // = 989, stored as its low byte 221.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7919) >> 3);
    EXPECT_EQ(Transact(conv, block, "Block", 0xC101, XTYP_POKE), static_cast<HDDEDATA>(TRUE));
    EXPECT_TRUE(WaitForLine("POKE Note fmt=1 size=12 sum=" + Hex(Sum(std::string("hello world", 12))) +
                            " text=hello world"));
    // The peer prints the format in decimal: 0xC100 is 49408, and 0xC101 below is 49409.
    EXPECT_TRUE(WaitForLine("POKE Binary fmt=49408 size=256 sum=" + Hex(Sum(binary))));
    EXPECT_TRUE(WaitForLine("POKE Block fmt=49409 size=1048576 sum=" + Hex(Sum(block))));

    // A request gets the text; the requester owns the handle.
    const HDDEDATA answer = Transact(conv, "", "Greeting", CF_TEXT, XTYP_REQUEST);
    // 0 means failure and 1 is the TRUE of an acknowledged transaction, so a data handle must be
    // greater than both.
    ASSERT_GT(answer, 1u);
    // The length is 22 because the peer sends the 21 characters with their terminating zero.
    EXPECT_EQ(DataText(answer), std::string("Hello from the server", 22));
    EXPECT_TRUE(DdeFreeDataHandle(answer));
    EXPECT_TRUE(WaitForLine("REQUEST Greeting fmt=1"));

    // A command.
    EXPECT_EQ(Transact(conv, std::string("Cmd One", 8), nullptr, 0, XTYP_EXECUTE),
              static_cast<HDDEDATA>(TRUE));
    EXPECT_TRUE(WaitForLine("EXECUTE Cmd One"));

    // An advise loop: the data comes to this side's callback as XTYP_ADVDATA.
    EXPECT_EQ(Transact(conv, "", "Clock", CF_TEXT, XTYP_ADVSTART), static_cast<HDDEDATA>(TRUE));
    EXPECT_TRUE(WaitForLine("ADVSTART Clock"));
    // The command makes the peer post an advise; its XTYP_ADVREQ callback then builds the data
    // that arrives here.
    EXPECT_EQ(Transact(conv, std::string("Advise", 7), nullptr, 0, XTYP_EXECUTE),
              static_cast<HDDEDATA>(TRUE));
    ASSERT_TRUE(PumpUntil([] { return g_client.Count(XTYP_ADVDATA) == 1; }));
    const Seen* advised = g_client.Last(XTYP_ADVDATA);
    EXPECT_EQ(advised->conv, conv);
    EXPECT_EQ(advised->hsz1, "Test");
    EXPECT_EQ(advised->hsz2, "Clock");
    // The peer increments its counter before use, so the first text is "tick 1": six characters
    // and the zero.
    EXPECT_EQ(advised->data, std::string("tick 1", 7));
    EXPECT_TRUE(WaitForLine("ADVREQ Clock"));
    EXPECT_EQ(Transact(conv, "", "Clock", CF_TEXT, XTYP_ADVSTOP), static_cast<HDDEDATA>(TRUE));
    EXPECT_TRUE(WaitForLine("ADVSTOP Clock"));

    // Disconnecting: the other side sees XTYP_DISCONNECT (and ends); this side's callback does not.
    EXPECT_TRUE(DdeDisconnect(conv));
    EXPECT_TRUE(WaitForLine("DISCONNECT"));
    const int status = WaitExit(5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(g_client.Count(XTYP_DISCONNECT), 0);
}

TEST_F(DdeProcessTest, ARefusedConnectAndAnUnknownService) {
    EXPECT_EQ(Connect("Refused"), 0u);
    // A refused topic and a missing service give the same error code; the peer's CONNECT line is
    // what tells them apart.
    EXPECT_EQ(Error(), DMLERR_NO_CONV_ESTABLISHED);
    EXPECT_TRUE(WaitForLine("CONNECT topic=Refused service=DdeTestServer same=0"));
    EXPECT_EQ(DdeConnect(g_client.instance, Hsz("NoSuchService"), Hsz("Test"), nullptr), 0u);
    EXPECT_EQ(Error(), DMLERR_NO_CONV_ESTABLISHED);
    // The refusal left the partner as it was: a conversation still works.
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    EXPECT_TRUE(WaitForLine("CONNECT_CONFIRM topic=Test"));
    // WaitForLine can show that a line came, not that it stayed away. The later confirmation has
    // been read by now, so one for "Refused" would already be in the list.
    for (const std::string& line : lines_) EXPECT_NE(line, "CONNECT_CONFIRM topic=Refused");
}

// The peer declines in three ways: 0 for the request, DDE_FNOTPROCESSED for the command and FALSE
// for the advise loop. The client sees the same error for each, and the conversation survives.
TEST_F(DdeProcessTest, TransactionsTheServerDoesNotProcess) {
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    EXPECT_EQ(Transact(conv, "", "Unknown", CF_TEXT, XTYP_REQUEST), 0u);
    EXPECT_EQ(Error(), DMLERR_NOTPROCESSED);
    EXPECT_TRUE(WaitForLine("REQUEST Unknown fmt=1"));
    EXPECT_EQ(Transact(conv, std::string("Refuse", 7), nullptr, 0, XTYP_EXECUTE), 0u);
    EXPECT_EQ(Error(), DMLERR_NOTPROCESSED);
    EXPECT_EQ(Transact(conv, "", "Other", CF_TEXT, XTYP_ADVSTART), 0u);
    EXPECT_EQ(Error(), DMLERR_NOTPROCESSED);
}

TEST_F(DdeProcessTest, APartnerThatDoesNotAnswerInTimeGivesTheTimeOutOfEachKind) {
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    struct Case {
        const char* what;
        std::string data;
        const char* item;
        UINT type;
        UINT error;
    };
    const Case cases[] = {
        {"poke", "x", "SlowPoke", XTYP_POKE, DMLERR_POKEACKTIMEOUT},
        {"request", "", "Slow", XTYP_REQUEST, DMLERR_DATAACKTIMEOUT},
        {"execute", std::string("Slow", 5), nullptr, XTYP_EXECUTE, DMLERR_EXECACKTIMEOUT},
    };
    // The peer needs 1.5 s for each of these, far beyond the 300 ms allowed. It works through them
    // one after another, about 4.5 s in all, which is why the request after the loop gets 10 s.
    for (const Case& c : cases) {
        EXPECT_EQ(Transact(conv, c.data, c.item, CF_TEXT, c.type, 300), 0u) << c.what;
        EXPECT_EQ(Error(), c.error) << c.what;
    }
    // The late answers are dropped: the next request gets its own answer.
    const HDDEDATA answer = Transact(conv, "", "Greeting", CF_TEXT, XTYP_REQUEST, 10000);
    ASSERT_GT(answer, 1u);
    EXPECT_EQ(DataText(answer), std::string("Hello from the server", 22));
    // Completion callbacks belong to asynchronous transactions; a synchronous one that timed out
    // must not produce any.
    EXPECT_EQ(g_client.Count(XTYP_XACT_COMPLETE), 0);
}

TEST_F(DdeProcessTest, APartnerKilledMidTransaction) {
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    EXPECT_EQ(Transact(conv, "", "Die", CF_TEXT, XTYP_REQUEST, 10000), 0u);
    // The death of the partner ends the wait with an error of its own, not with the time-out error
    // of a request.
    EXPECT_EQ(Error(), DMLERR_SERVER_DIED);
    // No messages are retrieved in between, so the disconnect must have been delivered before the
    // failed request returned.
    ASSERT_EQ(g_client.Count(XTYP_DISCONNECT), 1);
    EXPECT_EQ(g_client.Last(XTYP_DISCONNECT)->conv, conv);
    const int status = WaitExit(5000);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The old conversation handle stays unusable after the disconnect.
    EXPECT_EQ(Transact(conv, "x", "Note", CF_TEXT, XTYP_POKE), 0u);
    EXPECT_EQ(Error(), DMLERR_NO_CONV_ESTABLISHED);
}

TEST_F(DdeProcessTest, APartnerThatEndsIsSeenAsDisconnect) {
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    // The command is still acknowledged, because PostQuitMessage only ends the peer's message loop
    // after the callback has returned.
    EXPECT_EQ(Transact(conv, std::string("Quit", 5), nullptr, 0, XTYP_EXECUTE), static_cast<HDDEDATA>(TRUE));
    ASSERT_TRUE(PumpUntil([] { return g_client.Count(XTYP_DISCONNECT) == 1; }));
    EXPECT_EQ(g_client.Last(XTYP_DISCONNECT)->conv, conv);
    EXPECT_TRUE(WaitForLine("END"));
    const int status = WaitExit(5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(DdeProcessTest, APartnerThatExitsWithoutUninitialisingLeavesNoSocketFile) {
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    // The result is not checked: the peer exits inside its callback and never returns an
    // acknowledgement.
    Transact(conv, std::string("Exit", 5), nullptr, 0, XTYP_EXECUTE, 2000);
    ASSERT_TRUE(PumpUntil([] { return g_client.Count(XTYP_DISCONNECT) == 1; }));
    const int status = WaitExit(5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Looked at after the peer has been collected but while the client instance is still open, so
    // the client must have no file there either.
    EXPECT_TRUE(std::filesystem::is_empty(runtime_.Rendezvous()));
}

TEST_F(DdeProcessTest, AsynchronousPokesAllComplete) {
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    // Created once and shared by all the pokes.
    const HSZ item = Hsz("Quiet");
    constexpr int kPokes = 20000;
    int issued = 0;
    while (issued < kPokes) {
        DWORD id = 0;
        if (DdeClientTransaction("twenty bytes of txt", 20, conv, item, CF_TEXT, XTYP_POKE, TIMEOUT_ASYNC,
                                 &id) != 0) {
            ++issued;
            continue;
        }
        ASSERT_EQ(Error(), DMLERR_POSTMSG_FAILED);  // the bound: let the completions come in
        // The refused poke was not counted in issued, so the loop tries it again after this pause.
        PumpUntil([] { return false; }, 1);
    }
    ASSERT_TRUE(PumpUntil([] { return g_client.Count(XTYP_XACT_COMPLETE) == kPokes; }, 30000));
    // Goes through everything recorded, so it expects nothing but completions, each with the
    // acknowledge flag in its second data value.
    for (const Seen& s : g_client.seen) ASSERT_EQ(s.data2, DDE_FACK);
    // The peer counts "Quiet" pokes without printing them, so this total shows that none was lost
    // or delivered twice.
    EXPECT_EQ(Transact(conv, std::string("Count", 6), nullptr, 0, XTYP_EXECUTE), static_cast<HDDEDATA>(TRUE));
    EXPECT_TRUE(WaitForLine("COUNT " + std::to_string(kPokes)));
}

// A window of this task, to post a message to during the wait.
constexpr UINT kTestMessage = WM_USER + 9;
bool g_inWait = false;
int g_dispatchedInWait = 0;

LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Counts the message only while the request is waiting; dispatched at another time it would
    // leave the counter at 0 and fail the test.
    if (message == kTestMessage && g_inWait) ++g_dispatchedInWait;
    return message == kTestMessage ? 0 : DefWindowProc(hwnd, message, wParam, lParam);
}

TEST_F(DdeProcessTest, ThePartnerPokesBackDuringASynchronousRequest) {
    // This task also serves "DdeTestClient"; the peer pokes it while it answers our request, so our
    // callback runs inside our own wait, and so does a message posted before the request.
    g_back.reply = [](const Seen& s) -> HDDEDATA {
        if (s.type == XTYP_CONNECT) return s.hsz1 == "Back" ? TRUE : FALSE;
        // Acknowledges the poke only during the wait. Otherwise the peer would report "POKEBACK
        // failed" and the expected line would not come.
        if (s.type == XTYP_POKE) return g_inWait ? DDE_FACK : DDE_FNOTPROCESSED;
        return 0;
    };
    ASSERT_EQ(
        DdeInitialize(&g_back.instance, BackCallback, CBF_SKIP_REGISTRATIONS | CBF_SKIP_UNREGISTRATIONS, 0),
        DMLERR_NO_ERROR);
    // Must be registered before the request, because the peer connects to this name while handling
    // "PokeBack".
    ASSERT_NE(
        DdeNameService(g_back.instance, DdeCreateStringHandle(g_back.instance, "DdeTestClient", CP_WINANSI),
                       0, DNS_REGISTER),
        0u);
    WNDCLASS wc{};
    wc.lpfnWndProc = WindowProc;
    wc.lpszClassName = "DdeProcessTestWindow";
    RegisterClass(&wc);
    const HWND window =
        CreateWindow("DdeProcessTestWindow", "test", WS_OVERLAPPED, 0, 0, 10, 10, 0, 0, 0, nullptr);
    ASSERT_NE(window, 0u);
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    g_dispatchedInWait = 0;
    // Posted after Connect, which may itself dispatch messages while g_inWait is still false.
    ASSERT_TRUE(PostMessage(window, kTestMessage, 0, 0));
    g_inWait = true;
    const HDDEDATA answer = Transact(conv, "", "PokeBack", CF_TEXT, XTYP_REQUEST, 10000);
    g_inWait = false;
    ASSERT_GT(answer, 1u);
    EXPECT_EQ(DataText(answer), std::string("after the poke", 15));
    EXPECT_TRUE(WaitForLine("POKEBACK ok"));
    ASSERT_EQ(g_back.Count(XTYP_POKE), 1);
    EXPECT_EQ(g_back.Last(XTYP_POKE)->hsz1, "Back");
    EXPECT_EQ(g_back.Last(XTYP_POKE)->hsz2, "FromServer");
    ASSERT_EQ(g_back.Count(XTYP_CONNECT_CONFIRM), 1);
    // The poke must come on the conversation the peer opened to this service, which is separate
    // from conv.
    EXPECT_EQ(g_back.Last(XTYP_POKE)->conv, g_back.Last(XTYP_CONNECT_CONFIRM)->conv);
    EXPECT_EQ(g_back.Last(XTYP_POKE)->data, std::string("nested", 7));
    EXPECT_EQ(g_back.Last(XTYP_CONNECT)->data2, 0u);  // another task, so not the same instance
    EXPECT_EQ(g_dispatchedInWait, 1);
    DestroyWindow(window);
}

}  // namespace
