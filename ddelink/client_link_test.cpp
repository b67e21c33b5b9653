/*
 * Tests the client link in two stages. The rules for the configuration answers are plain string
 * functions and run from tables of cases. The rest needs a live DDEML instance: a fixture calls
 * StartDde before each test and EndDde after it, and the tests mostly call ServerDdeCallback
 * directly with chosen arguments instead of going through a second process. They read the outcome
 * from its result, the shared conversation objects, the message queue, the redirected trace stream
 * and QuitRequested. Because that state is global, tests drain the queue before or after use and
 * reset what they changed.
 */
#include "ddelink/client_link.h"

#include <gtest/gtest.h>

namespace {

TEST(SplitWinSockDir, FirstSemicolonSplits) {
    struct {
        const char* answer;
        const char* dir;
        const char* work;
    } cases[] = {
        {"C:\\NET;C:\\TMP", "C:\\NET", "C:\\TMP"},
        {"C:\\NET", "C:\\NET", ""},
        {"", "", ""},
        {";C:\\TMP", "", "C:\\TMP"},
        {"C:\\NET;", "C:\\NET", ""},
        {"a;b;c", "a", "b;c"},
        {" C:\\NET ; C:\\TMP ", " C:\\NET ", " C:\\TMP "},  // kept as sent; the loader trims
    };
    for (const auto& c : cases) {
        // Both outputs start with text, so an expected "" also proves that the function overwrites
        // them. For the answer "" a function that returned early would leave "old" in both and
        // fail.
        std::string dir = "old", work = "old";
        SplitWinSockDir(c.answer, dir, work);
        EXPECT_EQ(dir, c.dir) << c.answer;
        EXPECT_EQ(work, c.work) << c.answer;
    }
}

TEST(SocketLoggingAnswer, FirstLetterYAfterTrimming) {
    // Only spaces are trimmed, so "\ty" is off because its first character is the tab. In "no,
    // yes" the first letter decides and the later word has no effect.
    struct {
        const char* answer;
        bool on;
    } cases[] = {
        {"Y", true},   {" y ", true}, {"yes", true},  {"YES", true},      {"N", false},
        {"ok", false}, {"", false},   {"   ", false}, {"no, yes", false}, {"\ty", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SocketLoggingAnswer(c.answer), c.on) << "'" << c.answer << "'";
}

TEST(HandOverFileName, BackslashOnlyWhenNeeded) {
    // A non-empty directory gets a backslash unless it already ends in one, even when it is
    // written with forward slashes. An empty directory gets none, so the result stays a bare file
    // name instead of pointing at the root.
    struct {
        const char* spool;
        const char* file;
    } cases[] = {
        {"D:", "D:\\~dvprecv.dat"},
        {"D:\\SPOOL\\", "D:\\SPOOL\\~dvprecv.dat"},
        {"D:\\SPOOL", "D:\\SPOOL\\~dvprecv.dat"},
        {"", "~dvprecv.dat"},
        {"/var/spool/dv", "/var/spool/dv\\~dvprecv.dat"},
    };
    for (const auto& c : cases) EXPECT_EQ(HandOverFileName(c.spool), c.file) << c.spool;
}

TEST(CombineMailHosts, EachFallsBackOnTheOther) {
    struct {
        const char* mail;
        const char* send;
        const char* mailAfter;
        const char* sendAfter;
    } cases[] = {
        {"mx", "", "mx", "mx"},
        {"", "out", "out", "out"},
        {"mx", "out", "mx", "out"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        // The function changes both arguments in place, so each case works on copies. With "" and
        // "out" the mail host becomes "out"; with two empty hosts there is nothing to borrow and
        // both stay empty.
        std::string mail = c.mail, send = c.send;
        CombineMailHosts(mail, send);
        EXPECT_EQ(mail, c.mailAfter);
        EXPECT_EQ(send, c.sendAfter);
    }
}

}  // namespace

// ---- with a real DDEML instance ------------------------------------------------------------------

#include <sstream>
#include <vector>

#include "dde/log_dde.h"
#include "platform/test_runtime_folder.h"
#include "state/quit_signal.h"
#include "state/service_state.h"
#include "state/task_state.h"

namespace {

// Sends what the DDE layer writes to its trace into a string for the lifetime of the object.
class TraceCapture {
  public:
    // The std::ios form must be named because ofstream's own rdbuf() takes no argument and hides
    // it. Setting the buffer also clears the stream's error state, so capturing works even when
    // the trace file could not be opened.
    TraceCapture() : saved_(DdeLog.std::ios::rdbuf(&text_)) {}
    // The old buffer goes back before text_ is destroyed; otherwise DdeLog would keep writing into
    // a dead buffer.
    ~TraceCapture() { DdeLog.std::ios::rdbuf(saved_); }
    std::string Text() const { return text_.str(); }

  private:
    std::stringbuf text_;
    std::streambuf* saved_;
};

// One private runtime folder for the whole test program.
::testing::Environment* const kRuntimeFolder = platform::testing::AddRuntimeFolder("smtprv-ddelink");

class ServerNames : public ::testing::Test {
  protected:
    // A failed start is a fatal assertion, so the test body is skipped, while TearDown still runs.
    void SetUp() override { ASSERT_TRUE(StartDde(ServerDdeCallback, kServiceName, kSinkName, kTopicName)); }
    void TearDown() override { EndDde(); }
};

TEST_F(ServerNames, ConversationFromTheSameInstanceIsRefused) {
    EXPECT_EQ(DdeConnect(DdeInstance, HszService.Handle(), HszTopic.Handle(), nullptr), 0u);
    EXPECT_EQ(IncomingConversation.Conversation(), 0u);
}

TEST_F(ServerNames, ConnectAcceptedOnlyForOwnServiceAndTopicFromAnotherInstance) {
    THSZ other("Dorvane_Other", true);
    // The first row is the accepted connect; every other row changes one argument of it. The flag
    // in data2 tells the callback that the caller is its own instance.
    struct {
        HSZ topic, service;
        DWORD sameInstance;
        HDDEDATA result;
    } cases[] = {
        {HszTopic.Handle(), HszService.Handle(), 0, TRUE}, {HszTopic.Handle(), HszService.Handle(), 1, FALSE},
        {other.Handle(), HszService.Handle(), 0, FALSE},   {HszTopic.Handle(), other.Handle(), 0, FALSE},
        {HszTopic.Handle(), HszSink.Handle(), 0, FALSE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerDdeCallback(XTYP_CONNECT, 0, 0, c.topic, c.service, 0, 0, c.sameInstance), c.result);
}

TEST_F(ServerNames, AdviseLoopsOnlyOnTheTenItems) {
    THSZ* accepted[] = {&HszQueueMessage,      &HszProgress,   &HszWarn,          &HszError,
                        &HszFinished,          &HszReqLogOn,   &HszReqWinSockDir, &HszReqGetMailServer,
                        &HszReqSendMailServer, &HszReqTimeZone};
    // Being a known handle is not enough: two other request items and even the topic's own handle
    // are refused as advise items.
    THSZ* refused[] = {&HszRecvMessage, &HszReqPassword, &HszReqSpoolDrive, &HszTopic};
    for (THSZ* item : accepted)
        EXPECT_EQ(ServerDdeCallback(XTYP_ADVSTART, CF_TEXT, 0, HszTopic.Handle(), item->Handle(), 0, 0, 0),
                  TRUE)
            << item->Text();
    for (THSZ* item : refused)
        EXPECT_EQ(ServerDdeCallback(XTYP_ADVSTART, CF_TEXT, 0, HszTopic.Handle(), item->Handle(), 0, 0, 0),
                  FALSE)
            << item->Text();
}

TEST_F(ServerNames, UnknownCommandIsNotProcessed) {
    struct {
        const char* command;
        HDDEDATA result;
    } cases[] = {{"Dorvane_SetMessageRETR", DDE_FACK}, {"Dorvane_Bogus", 0}, {"dorvane_alive", 0}, {"", 0}};
    for (const auto& c : cases) {
        std::string text = c.command;
        // The size includes the terminating null, so the empty command still carries one byte.
        HDDEDATA data = DdeCreateDataHandle(DdeInstance, text.c_str(), static_cast<DWORD>(text.size() + 1), 0,
                                            0, CF_TEXT, 0);
        EXPECT_EQ(ServerDdeCallback(XTYP_EXECUTE, CF_TEXT, 0, HszTopic.Handle(), 0, data, 0, 0), c.result)
            << c.command;
        DdeFreeDataHandle(data);
    }
}

TEST_F(ServerNames, HandleTexts) {
    EXPECT_EQ(HszReqWinSockDir.Text(), "Dorvane_REQ_WinSock_Dir");
    EXPECT_TRUE(HszTopic.Equals(std::string("Dorvane_SMTP")));
    EXPECT_FALSE(HszTopic.Equals(std::string("DORVANE_SMTP")));  // the text comparison counts case
    THSZ upper("DORVANE_SMTP", true);
    EXPECT_TRUE(HszTopic.Equals(upper));  // handles compare without regard to case
}

TEST_F(ServerNames, ConversationWithBorrowedNamesLeavesThemAlive) {
    {
        // The inner scope destroys the conversation before the names are read again. If it freed
        // the handles it only borrowed, the texts checked below would be lost.
        TDDEML conversation;
        EXPECT_FALSE(conversation.Connect(HszService, HszTopic));  // our own service: refused
        EXPECT_EQ(conversation.Service().Handle(), HszService.Handle());
        EXPECT_FALSE(conversation.Service().Owned());
    }
    EXPECT_EQ(HszService.Text(), "Dorvane_MailRecvServer");
    EXPECT_EQ(HszTopic.Text(), "Dorvane_SMTP");
}

TEST_F(ServerNames, AssignOfNullTextLeavesNoHandle) {
    TraceCapture trace;
    THSZ name("Dorvane_Temp", true);
    EXPECT_NE(name.Handle(), 0u);
    // Assigning null drops the earlier handle and leaves 0, and it is recorded in the trace like a
    // failed call.
    EXPECT_EQ(name.Assign(static_cast<const char*>(nullptr)), 0u);
    EXPECT_EQ(name.Handle(), 0u);
    EXPECT_NE(trace.Text().find("\r\n  -- :CreateStringHandle:NULL\r\n"), std::string::npos) << trace.Text();
}

TEST_F(ServerNames, FailedRequestLeavesATraceRecord) {
    TraceCapture trace;
    TDDEML unconnected;
    EXPECT_EQ(unconnected.RequestText(HszReqLogOn.Handle(), CF_TEXT, 1000, nullptr), "");
    std::vector<std::string> lines;
    std::istringstream in(trace.Text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // getline splits at the line feed only, so the carriage return stays at the end of each line.
    // Exactly two lines also means that the record does not begin with an empty one.
    ASSERT_EQ(lines.size(), 2u) << trace.Text();
    EXPECT_EQ(lines[0].rfind("DDE Error ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "  -- :Request\r");
}

// The confirmation of the client's conversation keeps its handle and asks for the connect back only
// while the server has no conversation to the client.
TEST_F(ServerNames, ConfirmationConnectsBackOnlyWithoutAnOutgoingConversation) {
    MSG msg;
    // Removes requests left by earlier tests, which would otherwise satisfy the check for a posted
    // message below.
    while (PeekMessage(&msg, 0, WM_CONNECT_BACK, WM_CONNECT_BACK, PM_REMOVE)) {
    }
    // Made-up handle values, used only to be stored and compared.
    const HCONV first = static_cast<HCONV>(0x51);
    const HCONV second = static_cast<HCONV>(0x52);
    EXPECT_EQ(
        ServerDdeCallback(XTYP_CONNECT_CONFIRM, 0, first, HszTopic.Handle(), HszService.Handle(), 0, 0, 0),
        static_cast<HDDEDATA>(1));
    EXPECT_EQ(IncomingConversation.Conversation(), first);
    EXPECT_TRUE(PeekMessage(&msg, 0, WM_CONNECT_BACK, WM_CONNECT_BACK, PM_REMOVE));

    // With any outgoing handle set, the second confirmation still replaces the incoming one but
    // posts no connect back.
    OutgoingConversation.SetConversation(static_cast<HCONV>(0x53));
    EXPECT_EQ(
        ServerDdeCallback(XTYP_CONNECT_CONFIRM, 0, second, HszTopic.Handle(), HszService.Handle(), 0, 0, 0),
        static_cast<HDDEDATA>(1));
    EXPECT_EQ(IncomingConversation.Conversation(), second);
    EXPECT_FALSE(PeekMessage(&msg, 0, WM_CONNECT_BACK, WM_CONNECT_BACK, PM_REMOVE));
    // Both are zeroed before TearDown, so that EndDde does not meet the made-up handles.
    OutgoingConversation.SetConversation(0);
    IncomingConversation.SetConversation(0);
}

}  // namespace

namespace {

LRESULT PlainWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(hwnd, message, wParam, lParam);
}

// A kept server (option I) starts its next service with the quit flag of the last service end cleared,
// unless a close is under way: a WM_CLOSE waiting for the main window, or no window any more.
TEST_F(ServerNames, AKeptServerServesAgainUnlessAClosePends) {
    WNDCLASS wc{};
    wc.lpfnWndProc = PlainWindowProc;
    wc.lpszClassName = "ClientLinkTestMain";
    RegisterClass(&wc);
    const HWND saved = MainWindow;
    MainWindow =
        CreateWindow("ClientLinkTestMain", "main", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, 0, 0, 0, nullptr);
    ASSERT_NE(MainWindow, 0u);

    struct {
        const char* name;
        bool closePosted;
        bool destroyed;
        bool quitAfter;
    } cases[] = {
        {"after a service end", false, false, false},
        {"a close waits in the queue", true, false, true},
        {"the window is gone", false, true, true},
    };
    for (const auto& c : cases) {
        // Needed only by a row that follows one that destroyed the window; the destroying row now
        // stands last.
        if (!IsWindow(MainWindow))
            MainWindow = CreateWindow("ClientLinkTestMain", "main", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, 0, 0,
                                      0, nullptr);
        QuitRequested = true;
        // Posted, not sent, so that the close is still waiting in the queue when the flag is
        // examined.
        if (c.closePosted) PostMessage(MainWindow, WM_CLOSE, 0, 0);
        if (c.destroyed) DestroyWindow(MainWindow);
        EXPECT_EQ(ClearQuitForNewService(), !c.quitAfter) << c.name;
        EXPECT_EQ(QuitRequested, c.quitAfter) << c.name;
        MSG msg;
        if (c.closePosted) {
            // The close must still be there: ClearQuitForNewService may look for it but not take
            // it, or the main window would never receive it.
            EXPECT_TRUE(PeekMessage(&msg, MainWindow, WM_CLOSE, WM_CLOSE, PM_REMOVE)) << c.name;
        }
    }
    // With the flag clear nothing changes.
    QuitRequested = false;
    // The last row destroyed the window, yet the answer is true, because the flag was already
    // clear.
    EXPECT_TRUE(ClearQuitForNewService());
    if (IsWindow(MainWindow)) DestroyWindow(MainWindow);
    MSG msg;
    // Empties the queue so that no message from this window reaches a later test.
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
    }
    MainWindow = saved;
    QuitRequested = false;
}

// The session ends a service through EndService alone: after StartDde that is the client link's end,
// which sets QuitRequested (the server is kept, so nothing is closed).
TEST(EndService, AfterStartDdeEndsTheClientLinksService) {
    const bool savedIgnore = IgnoreQuit;
    IgnoreQuit = true;
    QuitRequested = false;
    // Removes an end that an earlier StartDde may have installed, so the flag can only be set
    // through the one installed here.
    SetServiceEnd(nullptr);
    ASSERT_TRUE(StartDde(ServerDdeCallback, kServiceName, kSinkName, kTopicName));
    EndService();
    EXPECT_TRUE(QuitRequested);
    EndDde();
    QuitRequested = false;
    IgnoreQuit = savedIgnore;
}

}  // namespace
