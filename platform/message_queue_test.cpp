#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/task_sources.h"
#include "platform/test_dir.h"
#include "platform/win16.h"

namespace {

constexpr UINT WM_TEST = WM_USER + 500;
constexpr UINT WM_NESTED = WM_USER + 501;
constexpr UINT WM_LATE = WM_USER + 502;

std::vector<std::string> g_seen;

LRESULT TestProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NESTED) {
        g_seen.push_back("nested");
        // A nested pump inside a dispatch: the message posted here must wake the outer GetMessage.
        MSG msg;
        while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
        PostMessage(hwnd, WM_LATE, 7, 0);
        return 0;
    }
    if (message == WM_LATE) g_seen.push_back("late " + std::to_string(wParam));
    return DefWindowProc(hwnd, message, wParam, lParam);
}

class MessageQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::testing::UsePrivateRuntimeDir();
        g_seen.clear();
        static bool registered = false;
        if (!registered) {
            WNDCLASS wc{};
            wc.lpfnWndProc = TestProc;
            wc.lpszClassName = "QueueTestWindow";
            ASSERT_NE(RegisterClass(&wc), 0);
            registered = true;
        }
        ASSERT_TRUE(SetMessageQueue(8));
        hwnd_ =
            CreateWindow("QueueTestWindow", "queue", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, 0, 0, 0, nullptr);
        ASSERT_NE(hwnd_, 0u);
        Drain();
    }
    void TearDown() override {
        DestroyWindow(hwnd_);
        Drain();
    }
    static void Drain() {
        MSG msg;
        while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
        }
    }
    HWND hwnd_ = 0;
};

TEST_F(MessageQueueTest, PostedMessagesComeInOrder) {
    for (WPARAM i = 0; i < 5; ++i) ASSERT_TRUE(PostMessage(hwnd_, WM_TEST, i, static_cast<LPARAM>(10 * i)));
    MSG msg;
    for (WPARAM i = 0; i < 5; ++i) {
        ASSERT_EQ(GetMessage(&msg, 0, 0, 0), 1);
        EXPECT_EQ(msg.hwnd, hwnd_);
        EXPECT_EQ(msg.message, WM_TEST);
        EXPECT_EQ(msg.wParam, i);
        EXPECT_EQ(msg.lParam, static_cast<LPARAM>(10 * i));
    }
}

TEST_F(MessageQueueTest, PeekMessageOnAnEmptyQueueReturnsAtOnce) {
    MSG msg;
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    ASSERT_TRUE(PostMessage(hwnd_, WM_TEST, 1, 0));
    EXPECT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE));  // looked at, left in place
    EXPECT_TRUE(PeekMessage(&msg, 0, WM_TEST, WM_TEST, PM_REMOVE));
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
}

TEST_F(MessageQueueTest, FiltersLeaveOtherMessagesQueued) {
    ASSERT_TRUE(PostMessage(hwnd_, WM_TEST, 1, 0));
    ASSERT_TRUE(PostMessage(hwnd_, WM_LATE, 2, 0));
    MSG msg;
    ASSERT_TRUE(PeekMessage(&msg, 0, WM_LATE, WM_LATE, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 2u);
    EXPECT_FALSE(PeekMessage(&msg, hwnd_ + 1, 0, 0, PM_REMOVE));
    ASSERT_TRUE(PeekMessage(&msg, hwnd_, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 1u);
}

TEST_F(MessageQueueTest, GetMessageWakesForAMessagePostedFromANestedDispatch) {
    ASSERT_TRUE(PostMessage(hwnd_, WM_NESTED, 0, 0));
    MSG msg;
    ASSERT_EQ(GetMessage(&msg, 0, 0, 0), 1);
    DispatchMessage(&msg);
    ASSERT_EQ(GetMessage(&msg, 0, 0, 0), 1);  // would sleep for ever if the post were missed
    DispatchMessage(&msg);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"nested", "late 7"}));
}

int g_pipe[2];

void PostFromSource(int fd, void* context) {
    char byte;
    while (::read(fd, &byte, 1) == 1) {
    }
    PostMessage(*static_cast<HWND*>(context), WM_LATE, 9, 0);
}

TEST_F(MessageQueueTest, GetMessageSleepsUntilASourceIsReady) {
    ASSERT_EQ(::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_TRUE(platform::AddTaskSource(g_pipe[0], PostFromSource, &hwnd_));
    EXPECT_FALSE(platform::AddTaskSource(g_pipe[0], PostFromSource, &hwnd_));  // registered once
    EXPECT_FALSE(platform::AddTaskSource(-1, PostFromSource, nullptr));
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::usleep(50 * 1000);
        const char byte = 1;
        ::_exit(::write(g_pipe[1], &byte, 1) == 1 ? 0 : 1);
    }
    MSG msg;
    ASSERT_EQ(GetMessage(&msg, 0, 0, 0), 1);
    EXPECT_EQ(msg.message, WM_LATE);
    EXPECT_EQ(msg.wParam, 9u);
    platform::RemoveTaskSource(g_pipe[0]);
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    int status = 0;
    ::waitpid(writer, &status, 0);
}

int g_sourceCalls = 0;

void CountSource(int fd, void*) {
    ++g_sourceCalls;
    char byte;
    if (::read(fd, &byte, 1) != 1) {
    }
}

TEST_F(MessageQueueTest, SourcesAreServicedEvenWhileMessagesWait) {
    ASSERT_EQ(::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_TRUE(platform::AddTaskSource(g_pipe[0], CountSource, nullptr));
    g_sourceCalls = 0;
    ASSERT_TRUE(PostMessage(hwnd_, WM_TEST, 0, 0));
    ASSERT_EQ(::write(g_pipe[1], "x", 1), 1);
    MSG msg;
    ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(g_sourceCalls, 1);
    platform::SetTaskSourcePaused(g_pipe[0], true);
    ASSERT_EQ(::write(g_pipe[1], "x", 1), 1);
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(g_sourceCalls, 1);  // paused: not serviced
    platform::SetTaskSourcePaused(g_pipe[0], false);
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(g_sourceCalls, 2);
    platform::RemoveTaskSource(g_pipe[0]);
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
}

// Two pipes whose handlers change the sources while the outer service still works through what its
// poll found: the first services the sources again from inside its handler and registers a third
// pipe; the second removes itself once it has run.
struct Pipe {
    int fds[2] = {-1, -1};
    int calls = 0;
};
Pipe g_nestA;
Pipe g_nestB;
Pipe g_nestC;

void Drained(Pipe& pipe) {
    ++pipe.calls;
    char bytes[16];
    while (::read(pipe.fds[0], bytes, sizeof bytes) > 0) {
    }
}

void OnNestC(int, void*) {
    Drained(g_nestC);
}

void OnNestB(int fd, void*) {
    Drained(g_nestB);
    platform::RemoveTaskSource(fd);
}

void OnNestA(int, void*) {
    Drained(g_nestA);
    platform::AddTaskSource(g_nestC.fds[0], OnNestC, nullptr);
    platform::ServiceTaskSources(0);  // a nested retrieval polls the changed set
}

TEST_F(MessageQueueTest, HandlersMayChangeTheSourcesAndServiceThemAgain) {
    for (Pipe* pipe : {&g_nestA, &g_nestB, &g_nestC}) {
        *pipe = Pipe{};
        ASSERT_EQ(::pipe2(pipe->fds, O_NONBLOCK | O_CLOEXEC), 0);
        ASSERT_EQ(::write(pipe->fds[1], "x", 1), 1);
    }
    ASSERT_TRUE(platform::AddTaskSource(g_nestA.fds[0], OnNestA, nullptr));
    ASSERT_TRUE(platform::AddTaskSource(g_nestB.fds[0], OnNestB, nullptr));
    EXPECT_TRUE(platform::ServiceTaskSources(0));
    // B ran in the nested service and removed itself, so the outer one skips it; C, added meanwhile,
    // was ready for the nested one.
    EXPECT_EQ(g_nestA.calls, 1);
    EXPECT_EQ(g_nestB.calls, 1);
    EXPECT_EQ(g_nestC.calls, 1);
    ASSERT_EQ(::write(g_nestB.fds[1], "x", 1), 1);  // B is no source any more
    ASSERT_EQ(::write(g_nestC.fds[1], "x", 1), 1);
    EXPECT_TRUE(platform::ServiceTaskSources(0));
    EXPECT_EQ(g_nestB.calls, 1);
    EXPECT_EQ(g_nestC.calls, 2);
    platform::RemoveTaskSource(g_nestA.fds[0]);
    platform::RemoveTaskSource(g_nestC.fds[0]);
    for (Pipe* pipe : {&g_nestA, &g_nestB, &g_nestC})
        for (int fd : pipe->fds) ::close(fd);
}

// A preparer that makes a source ready: it runs before the poll, so the wait ends at once with the
// source serviced (it stays registered, and does nothing unless a test arms it).
int g_preparedFd = -1;
int g_preparedCalls = 0;

void MakeReady() {
    if (g_preparedFd >= 0) {
        if (::write(g_preparedFd, "p", 1) != 1) {
        }
        g_preparedFd = -1;
    }
}

void CountPrepared(int fd, void*) {
    ++g_preparedCalls;
    char byte;
    if (::read(fd, &byte, 1) != 1) {
    }
}

TEST_F(MessageQueueTest, PreparersRunBeforeTheTaskSleeps) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_TRUE(platform::AddTaskSource(fds[0], CountPrepared, nullptr));
    platform::AddPollPreparer(MakeReady);
    g_preparedCalls = 0;
    g_preparedFd = fds[1];
    EXPECT_TRUE(platform::ServiceTaskSources(10000));  // would sleep it out had the write come after
    EXPECT_EQ(g_preparedCalls, 1);
    platform::RemoveTaskSource(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(MessageQueueTest, QuitEndsGetMessageAfterThePostedMessages) {
    ASSERT_TRUE(PostMessage(hwnd_, WM_TEST, 1, 0));
    PostQuitMessage(3);
    MSG msg;
    ASSERT_EQ(GetMessage(&msg, 0, 0, 0), 1);
    EXPECT_EQ(msg.message, WM_TEST);
    ASSERT_EQ(GetMessage(&msg, 0, 0, 0), 0);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));  // taken: the flag is cleared
}

TEST_F(MessageQueueTest, QuitIsAFlagNotAnEntry) {
    for (WPARAM i = 0; i < 8; ++i) ASSERT_TRUE(PostMessage(hwnd_, WM_TEST, i, 0));
    PostQuitMessage(0);  // the queue is full, yet the quit is not lost
    MSG msg;
    int messages = 0;
    while (GetMessage(&msg, 0, 0, 0) != 0) ++messages;
    EXPECT_EQ(messages, 8);
}

TEST_F(MessageQueueTest, AQueueOfSizeNRefusesMessageNPlusOne) {
    for (int size : {1, 3, 9}) {
        ASSERT_TRUE(SetMessageQueue(size));
        for (int i = 0; i < size; ++i) ASSERT_TRUE(PostMessage(hwnd_, WM_TEST, 0, 0)) << size;
        EXPECT_FALSE(PostMessage(hwnd_, WM_TEST, 0, 0)) << size;
        EXPECT_FALSE(PostMessage(0, WM_TEST, 0, 0)) << size;
        if (size > 1) {
            EXPECT_FALSE(SetMessageQueue(size - 1)) << size;  // would drop queued messages
        }
        Drain();
    }
    ASSERT_TRUE(SetMessageQueue(8));
}

TEST_F(MessageQueueTest, SetMessageQueueSizes) {
    EXPECT_FALSE(SetMessageQueue(0));
    EXPECT_FALSE(SetMessageQueue(-5));
    EXPECT_FALSE(SetMessageQueue(121));
    EXPECT_TRUE(SetMessageQueue(120));
    ::setenv("DORVANE_MESSAGE_QUEUE_MAX", "8", 1);  // a platform that grants small queues only
    EXPECT_FALSE(SetMessageQueue(9));
    EXPECT_TRUE(SetMessageQueue(8));
    ::unsetenv("DORVANE_MESSAGE_QUEUE_MAX");
}

TEST_F(MessageQueueTest, BadArguments) {
    MSG msg;
    EXPECT_EQ(GetMessage(nullptr, 0, 0, 0), -1);
    EXPECT_EQ(GetMessage(&msg, 0x1234, 0, 0), -1);
    EXPECT_FALSE(PeekMessage(nullptr, 0, 0, 0, PM_REMOVE));
    EXPECT_FALSE(PostMessage(hwnd_ + 1, WM_TEST, 0, 0));              // no such window of this task
    EXPECT_FALSE(PostMessage(0x7FFFFFF000000001ULL, WM_TEST, 0, 0));  // no such task
    EXPECT_EQ(DispatchMessage(nullptr), 0);
    msg = MSG{0x1234, WM_TEST, 0, 0, 0, {0, 0}};
    EXPECT_EQ(DispatchMessage(&msg), 0);
    EXPECT_FALSE(TranslateMessage(&msg));
}

TEST_F(MessageQueueTest, TaskMessagesAndQuitToTheWindow) {
    ASSERT_TRUE(PostMessage(0, WM_TEST, 5, 0));  // a message for the task, no window
    ASSERT_TRUE(PostMessage(hwnd_, WM_QUIT, 0, 0));
    MSG msg;
    ASSERT_EQ(GetMessage(&msg, 0, 0, 0), 1);
    EXPECT_EQ(msg.hwnd, 0u);
    EXPECT_EQ(DispatchMessage(&msg), 0);
    EXPECT_EQ(GetMessage(&msg, 0, 0, 0), 0);  // WM_QUIT ends the loop even when posted to a window
    EXPECT_EQ(msg.hwnd, hwnd_);
}

}  // namespace

// The spin services a ready source, and gives up without sleeping on a source that stays quiet.
TEST_F(MessageQueueTest, SpinServicesAReadySourceAndGivesUpOnAQuietOne) {
    if (!platform::SpinIsWorthwhile()) GTEST_SKIP() << "one processor: the spin gives up at once";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_TRUE(platform::AddTaskSource(fds[0], CountPrepared, nullptr));
    g_preparedCalls = 0;
    ASSERT_EQ(::write(fds[1], "s", 1), 1);
    EXPECT_TRUE(platform::SpinTaskSources(std::chrono::seconds(10)));
    EXPECT_EQ(g_preparedCalls, 1);
    EXPECT_FALSE(platform::SpinTaskSources(std::chrono::microseconds(500)));
    EXPECT_EQ(g_preparedCalls, 1);
    platform::RemoveTaskSource(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
}

namespace {

// An epoll set of a source's owner as the task's event set: the task waits on it alone, with its other
// sources in it, and the owner gets the events of its own descriptors.
struct OwnedSet {
    int epoll = -1;
    int pipe[2] = {-1, -1};
    std::vector<std::uint64_t> tokens;  // the events the owner got
    bool nest = false;                  // its handler services the sources again
};
OwnedSet g_owned;

void OnOwnedEvents(const epoll_event* events, int count, void*) {
    for (int i = 0; i < count; ++i) g_owned.tokens.push_back(events[i].data.u64);
    char bytes[16];
    while (::read(g_owned.pipe[0], bytes, sizeof bytes) > 0) {
    }
    if (g_owned.nest) platform::ServiceTaskSources(0);
}

}  // namespace

TEST_F(MessageQueueTest, AnEventSetIsWaitedOnWithTheOtherSourcesInIt) {
    g_owned = OwnedSet{};
    g_owned.epoll = ::epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(g_owned.epoll, 0);
    ASSERT_EQ(::pipe2(g_owned.pipe, O_NONBLOCK | O_CLOEXEC), 0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 7;
    ASSERT_EQ(::epoll_ctl(g_owned.epoll, EPOLL_CTL_ADD, g_owned.pipe[0], &event), 0);
    int member[2];
    ASSERT_EQ(::pipe2(member, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_TRUE(platform::AddTaskSource(member[0], CountPrepared, nullptr));
    ASSERT_TRUE(platform::AddTaskEventSet(g_owned.epoll, OnOwnedEvents, nullptr));
    const int other = ::epoll_create1(EPOLL_CLOEXEC);
    EXPECT_FALSE(platform::AddTaskEventSet(other, OnOwnedEvents, nullptr));  // one per task
    EXPECT_FALSE(platform::AddTaskSource(g_owned.epoll, CountPrepared, nullptr));
    g_preparedCalls = 0;
    const auto service = [](int timeoutMs) {
        platform::ForgetTaskLook();
        return platform::ServiceTaskSources(timeoutMs);
    };

    // Each side's input reaches its handler, the owner's with its token; both in one look.
    EXPECT_FALSE(service(0));
    ASSERT_EQ(::write(member[1], "m", 1), 1);
    EXPECT_TRUE(service(1000));
    EXPECT_EQ(g_preparedCalls, 1);
    EXPECT_TRUE(g_owned.tokens.empty());
    ASSERT_EQ(::write(g_owned.pipe[1], "o", 1), 1);
    ASSERT_EQ(::write(member[1], "m", 1), 1);
    EXPECT_TRUE(service(1000));
    EXPECT_EQ(g_preparedCalls, 2);
    EXPECT_EQ(g_owned.tokens, std::vector<std::uint64_t>{7});

    // A paused member is not waited on until it is resumed.
    platform::SetTaskSourcePaused(member[0], true);
    ASSERT_EQ(::write(member[1], "m", 1), 1);
    EXPECT_FALSE(service(0));
    platform::SetTaskSourcePaused(member[0], false);
    EXPECT_TRUE(service(0));
    EXPECT_EQ(g_preparedCalls, 3);

    // The wait of a blocking call sees a member's input, and the retrieval after it takes the look.
    int socket[2];
    ASSERT_EQ(::pipe2(socket, O_NONBLOCK | O_CLOEXEC), 0);
    EXPECT_FALSE(service(0));
    ASSERT_EQ(::write(member[1], "m", 1), 1);
    EXPECT_EQ(DorvaneWaitForSocketOrTask(socket[0], 0, 1000), kTaskWaitInput);
    EXPECT_TRUE(platform::ServiceTaskSources(0));
    EXPECT_EQ(g_preparedCalls, 4);

    // An owner's handler that services the sources again: the member is serviced once, in it.
    g_owned.nest = true;
    ASSERT_EQ(::write(g_owned.pipe[1], "o", 1), 1);
    EXPECT_TRUE(service(1000));
    ASSERT_EQ(::write(member[1], "m", 1), 1);
    ASSERT_EQ(::write(g_owned.pipe[1], "o", 1), 1);
    EXPECT_TRUE(service(1000));
    EXPECT_EQ(g_preparedCalls, 5);
    g_owned.nest = false;

    // A member removed leaves the set at once: a copy of its descriptor that lives on (as in a child)
    // does not wake the task with input nobody takes.
    const int copy = ::dup(member[0]);
    platform::RemoveTaskSource(member[0]);
    ::close(member[0]);
    ASSERT_EQ(::write(member[1], "m", 1), 1);
    EXPECT_FALSE(service(0));
    EXPECT_EQ(g_preparedCalls, 5);

    // Without the event set the sources are polled again.
    ASSERT_TRUE(platform::AddTaskSource(copy, CountPrepared, nullptr));
    platform::RemoveTaskSource(g_owned.epoll);
    EXPECT_TRUE(service(0));
    EXPECT_EQ(g_preparedCalls, 6);
    platform::RemoveTaskSource(copy);
    for (int fd :
         {copy, member[1], socket[0], socket[1], g_owned.pipe[0], g_owned.pipe[1], g_owned.epoll, other})
        ::close(fd);
}

// The wait of a blocking socket call: the descriptor and the task's input in one wait. Input is
// reported once until the task retrieves (a hook that takes nothing is not woken for it again), and
// the retrieval right after the wait takes the wait's look instead of looking again.
TEST_F(MessageQueueTest, TheWaitOfABlockingCallReportsTaskInputOnceUntilTheTaskRetrieves) {
    int source[2], socket[2];
    ASSERT_EQ(::pipe2(source, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(socket, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_TRUE(platform::AddTaskSource(source[0], CountPrepared, nullptr));
    g_preparedCalls = 0;
    const int both = kTaskWaitDescriptor | kTaskWaitInput;
    EXPECT_EQ(DorvaneWaitForSocketOrTask(socket[0], 0, 0), 0);
    EXPECT_EQ(DorvaneWaitForSocketOrTask(socket[1], 1, 0), kTaskWaitDescriptor);  // a pipe takes bytes

    ASSERT_EQ(::write(source[1], "s", 1), 1);
    ASSERT_EQ(::write(socket[1], "d", 1), 1);
    EXPECT_EQ(DorvaneWaitForSocketOrTask(socket[0], 0, 1000), both);
    // Not retrieved yet: the same input does not end the next wait, the descriptor does.
    EXPECT_EQ(DorvaneWaitForSocketOrTask(socket[0], 0, 1000), kTaskWaitDescriptor);
    char byte;
    ASSERT_EQ(::read(socket[0], &byte, 1), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DorvaneWaitForSocketOrTask(socket[0], 0, 30), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    // Once the task has retrieved, input counts again; the retrieval right after takes the wait's
    // look (the source seen ready is serviced), the one after that looks for itself.
    MSG msg;
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(g_preparedCalls, 1);
    ASSERT_EQ(::write(source[1], "s", 1), 1);
    EXPECT_EQ(DorvaneWaitForSocketOrTask(socket[0], 0, 1000), kTaskWaitInput);
    EXPECT_TRUE(platform::ServiceTaskSources(0));
    EXPECT_EQ(g_preparedCalls, 2);
    EXPECT_FALSE(platform::ServiceTaskSources(0));

    // Messages in the queue are input too, found without looking at the descriptors.
    ASSERT_TRUE(PostMessage(hwnd_, WM_TEST, 1, 0));
    EXPECT_EQ(DorvaneWaitForSocketOrTask(socket[0], 0, 1000), kTaskWaitInput);
    EXPECT_EQ(DorvaneWaitForSocketOrTask(socket[0], 0, 0), 0);
    Drain();
    platform::RemoveTaskSource(source[0]);
    for (int fd : {source[0], source[1], socket[0], socket[1]}) ::close(fd);
}

// After k misses in a row the next 2^k waits (at most 64) sleep at once; an answer resets the count.
TEST(SpinPace, BacksOffAfterMissesAndSpinsAgainAfterAnAnswer) {
    platform::TSpinPace pace;
    const auto refusedBeforeNextAdmit = [&pace] {
        int refused = 0;
        while (!pace.Admit()) ++refused;
        return refused;
    };
    EXPECT_EQ(refusedBeforeNextAdmit(), 0);
    for (int expected : {2, 4, 8, 16, 32, 64, 64}) {
        pace.Missed();
        EXPECT_EQ(refusedBeforeNextAdmit(), expected);
    }
    pace.Answered();
    EXPECT_EQ(refusedBeforeNextAdmit(), 0);
    pace.Missed();
    EXPECT_EQ(refusedBeforeNextAdmit(), 2);
}
