#include "app/main_window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "ddelink/client_link.h"
#include "state/quit_signal.h"
#include "state/status.h"

namespace {

// Points LogFile at a fresh file for one test and reads it back.
class LogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = (std::filesystem::temp_directory_path() /
                 ("smtprv-app-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                  "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log"))
                    .string();
        Reset();
    }
    void Reset() {
        if (LogFile.is_open()) LogFile.close();
        LogFile.clear();
        LogFile.open(path_, std::ios::out | std::ios::binary | std::ios::trunc);
        MinimizeAtStart = HideAtStart = IgnoreQuit = false;
        SocketLogging = false;
    }
    void TearDown() override {
        LogFile.close();
        std::remove(path_.c_str());
    }
    std::string Log() {
        // Text still buffered in LogFile would be missing from what the second stream reads.
        LogFile.flush();
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string path_;
};

struct LetterCase {
    const char* commandLine;
    bool minimize, hide, ignore;
    const char* log;
};

const LetterCase kLetterCases[] = {
    {"-m -i", true, false, true, "-- Minimizing on startup\r\n-- Ignoring quit requests\r\n"},
    {"/hide", false, false, true, "-- Hiding main window on startup\r\n-- Ignoring quit requests\r\n"},
    {"/MI", true, false, true, "-- Minimizing on startup\r\n-- Ignoring quit requests\r\n"},
    {"mih", true, false, true,
     "-- Minimizing on startup\r\n-- Ignoring quit requests\r\n-- Hiding main window on startup\r\n"},
    {"h", false, true, false, "-- Hiding main window on startup\r\n"},
    {"HH", false, true, false, "-- Hiding main window on startup\r\n-- Hiding main window on startup\r\n"},
    {"xyz", false, false, false, ""},
};

TEST_F(LogFileTest, OptionLettersAreReportedToTheLogOnly) {
    for (const LetterCase& c : kLetterCases) {
        Reset();
        ScanOptionLetters(c.commandLine);
        EXPECT_EQ(MinimizeAtStart, c.minimize) << c.commandLine;
        EXPECT_EQ(HideAtStart, c.hide) << c.commandLine;
        EXPECT_EQ(IgnoreQuit, c.ignore) << c.commandLine;
        EXPECT_EQ(Log(), c.log) << c.commandLine;
    }
}

// In Win32 values 0x00CF0000 is the overlapped style, 0x10000000 adds visible and 0x20000000
// minimized; the last case has both, giving 0x30CF0000.
TEST(MainWindowStyle, FollowsTheFlags) {
    struct {
        bool hide, minimize;
        DWORD style;
    } cases[] = {{true, false, 0x00CF0000},
                 {true, true, 0x00CF0000},
                 {false, false, 0x10CF0000},
                 {false, true, 0x30CF0000}};
    for (const auto& c : cases) {
        HideAtStart = c.hide;
        MinimizeAtStart = c.minimize;
        EXPECT_EQ(MainWindowStyle(), c.style);
    }
    HideAtStart = MinimizeAtStart = false;
}

TEST_F(LogFileTest, StatusLineBeforeTheWindowReachesOnlyTheLog) {
    // Needs that no window has been created in this process, or the line would go to the list as
    // well.
    ASSERT_EQ(ProgressList, 0u);
    EXPECT_FALSE(Report("early line", true));
    EXPECT_EQ(Log(), "-- early line\r\n");
}

TEST_F(LogFileTest, SocketLoggingKeepsStatusLinesOutOfTheLog) {
    SocketLogging = true;
    Report("quiet line", false);
    SocketLogging = false;
    EXPECT_EQ(Log(), "");
}

// The nested pump drains the queue, and a quit message it meets is posted again for the main loop;
// once a quit is requested it leaves the queue alone.
TEST(PumpMessages, DrainsThePostsTheQuitAgainAndStopsOnceQuitIsRequested) {
    constexpr UINT kProbe = WM_USER + 1;
    ASSERT_FALSE(QuitRequested);
    PostMessage(0, kProbe, 0, 0);
    // The exit code 7 must survive being posted again by the pump.
    PostQuitMessage(7);
    PumpMessages();
    MSG msg{};
    EXPECT_FALSE(PeekMessage(&msg, 0, kProbe, kProbe, PM_REMOVE));
    ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));  // only the quit message is left
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));  // once

    QuitRequested = true;
    PostMessage(0, kProbe, 0, 0);
    PumpMessages();
    // The probe is still queued, and taking it here leaves the queue empty for later tests.
    EXPECT_TRUE(PeekMessage(&msg, 0, kProbe, kProbe, PM_REMOVE));
    QuitRequested = false;
}

}  // namespace
