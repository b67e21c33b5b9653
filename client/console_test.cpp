#include "client/console.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <thread>

#include <string>

namespace {

TEST(ParseMessageProgress, OnlyTheServersProgressOfAMessage) {
    struct {
        const char* text;
        bool ok;
        int number;
        long long bytes;
    } cases[] = {
        {"Mess 1 (34 Bytes)", true, 1, 34},
        {"Mess 12 (3000000000 Bytes)", true, 12, 3000000000LL},
        {"Mess 1 (34 Bytes) ", false, 0, 0},
        {"Mess  1 (34 Bytes)", false, 0, 0},
        {"Mess 1 (Bytes)", false, 0, 0},
        {"Mess 1234567890 (1 Bytes)", false, 0, 0},
        {"MAIL FROM <a@x>", false, 0, 0},
        {"", false, 0, 0},
        {"Mess 1 (123456789012345678 Bytes)", true, 1, 123456789012345678LL},
        {"Mess 1 (1234567890123456789 Bytes)", false, 0, 0},
        {"Mess 123456789 (0 Bytes)", true, 123456789, 0},
    };
    for (const auto& c : cases) {
        int number = 0;
        long long bytes = 0;
        EXPECT_EQ(ParseMessageProgress(c.text, number, bytes), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(number, c.number) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
}

TEST(ConsoleMode, TerminalOnlyWhenNothingElseWasAskedFor) {
    using M = TConsole::TMode;
    struct {
        TOutputMode output;
        bool terminal;
        M mode;
    } cases[] = {
        {TOutputMode::Auto, true, M::Terminal}, {TOutputMode::Auto, false, M::Log},
        {TOutputMode::Verbose, true, M::Lines}, {TOutputMode::Verbose, false, M::Lines},
        {TOutputMode::Quiet, true, M::Quiet},   {TOutputMode::Quiet, false, M::Quiet},
    };
    for (const auto& c : cases) EXPECT_EQ(TConsole::ModeFor(c.output, c.terminal), c.mode);
}

// Every notice and every stored message is a line in Lines mode, as scripts read them.
TEST(ConsoleLines, NoticesAndStoredMessagesAsLines) {
    testing::internal::CaptureStdout();
    TConsole console(TConsole::TMode::Lines);
    console.NewService(1);
    console.Notice("Progress", "Mess 1 (34 Bytes)");
    console.Notice("Error", "SMTP Get Error");
    console.Stored(1, 120, 99, "hi", "/m/new/x");
    console.Summary(1, 2, 120);
    console.Flush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Progress: Mess 1 (34 Bytes)\nError: SMTP Get Error\nRecvMessage: 99 bytes -> /m/new/x\n"
              "Summary: 1 message stored, 2 refused, 120 bytes\n");
}

// A line gathered is held for a moment, not longer (whatever comes after it), and never after it
// was written out; nothing gathered is nothing to hold.
TEST(ConsoleLines, HoldsGatheredLinesForAMomentOnly) {
    testing::internal::CaptureStdout();
    {
        TConsole console(TConsole::TMode::Log);
        EXPECT_FALSE(console.Holding());
        console.Notice("Progress", "Mess 1 (34 Bytes)");  // not shown in Log mode
        EXPECT_FALSE(console.Holding());
        console.Stored(1, 120, 99, "hi", "/m/new/x");
        EXPECT_TRUE(console.Holding());
        console.Flush();
        EXPECT_FALSE(console.Holding());
        console.Stored(2, 120, 99, "hi", "/m/new/y");
        std::this_thread::sleep_for(TConsole::kHold + std::chrono::milliseconds(10));
        console.Stored(3, 120, 99, "hi", "/m/new/z");
        EXPECT_FALSE(console.Holding()) << "held since the first line, not the last";
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "RecvMessage: 99 bytes -> /m/new/x\nRecvMessage: 99 bytes -> /m/new/y\n"
              "RecvMessage: 99 bytes -> /m/new/z\n");
}

// Lines gathered past the size at which the buffer is written out come out whole and in order.
TEST(ConsoleLines, ManyNoticesComeOutInOrder) {
    testing::internal::CaptureStdout();
    std::string want;
    {
        TConsole console(TConsole::TMode::Lines);
        console.NewService(1);
        for (int i = 0; i < 5000; ++i) {
            const std::string text = "Mess 1 (" + std::to_string(i * 40) + " Bytes)";
            console.Notice("Progress", text);
            want += "Progress: " + text + "\n";
        }
        console.Stored(1, 120, 99, "hi", "/m/new/x");
        want += "RecvMessage: 99 bytes -> /m/new/x\n";
    }  // what is still buffered is written out when the console goes
    EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
}

// Off a terminal without --verbose: a line per stored message and the summary on standard output, the
// errors and warnings on standard error, and nothing of the progress and finished notices.
TEST(ConsoleLog, OneLinePerMessageAndTheErrorsButNoNotices) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    TConsole console(TConsole::TMode::Log);
    EXPECT_FALSE(console.ShowsProgress());
    console.NewService(1);
    console.State("waiting on 127.0.0.1 port 2525");
    console.Notice("Progress", "Waiting ..");
    console.Notice("Progress", "Mess 1 (34 Bytes)");
    console.Notice("Warn", "a warning");
    console.Stored(1, 120, 99, "hi", "/m/new/x");
    console.Notice("Error", "Error sending message to client (x)");
    console.Error("message not stored: refused (--refuse-messages)");
    console.Notice("Finished", "Receive Finished");
    console.Note("stopping");
    console.Summary(1, 1, 120);
    console.End();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "RecvMessage: 99 bytes -> /m/new/x\nSummary: 1 message stored, 1 refused, 120 bytes\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "dvrecv: warning: a warning\ndvrecv: Error sending message to client (x)\n"
              "dvrecv: message not stored: refused (--refuse-messages)\ndvrecv: stopping\n");
}

// A worker of several servers puts its label before every line it writes itself, notices and stored
// messages (--verbose) as well as notes and errors; its stored messages also go to the supervisor.
TEST(ConsoleLines, AWorkersLinesSayWhichServerTheyCameFrom) {
    for (const auto mode : {TConsole::TMode::Lines, TConsole::TMode::Log}) {
        int events[2];
        ASSERT_EQ(::pipe(events), 0);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        {
            TConsole console(mode);
            console.Relay(events[1], "server 2: ");
            console.NewService(1);
            console.Notice("Progress", "Waiting ..");
            console.Stored(1, 120, 99, "hi", "/m/new/x");
            console.Note("a note");
            console.Notice("Error", "SMTP Get Error");
            console.Summary(1, 0, 120);  // the supervisor's to write
        }
        // --verbose shows the server's error as its notice line; without it the error is dvrecv's.
        const bool lines = mode == TConsole::TMode::Lines;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string(lines ? "server 2: Progress: Waiting ..\n" : "") +
                      "server 2: RecvMessage: 99 bytes -> /m/new/x\n" +
                      (lines ? "server 2: Error: SMTP Get Error\n" : ""));
        EXPECT_EQ(
            testing::internal::GetCapturedStderr(),
            std::string("dvrecv: server 2: a note\n") + (lines ? "" : "dvrecv: server 2: SMTP Get Error\n"));
        ::close(events[1]);
        char buffer[256];
        const ssize_t n = ::read(events[0], buffer, sizeof buffer);
        ::close(events[0]);
        EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0),
                  "stored\t120\thi\t/m/new/x\n");
    }
}

TEST(ConsoleQuiet, ErrorsOnlyAndOnStandardError) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    TConsole console(TConsole::TMode::Quiet);
    console.NewService(1);
    console.Notice("Progress", "Waiting ..");
    console.Notice("Warn", "a warning");
    console.Note("a note");
    console.Notice("Error", "SMTP Get Error");
    console.Stored(1, 120, 99, "hi", "/m/new/x");
    console.Summary(1, 0, 120);
    console.Flush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "dvrecv: SMTP Get Error\n");
}

// On a terminal: a status line rewritten in place, a summary line per stored message, errors on
// standard error with the status line out of their way, and nothing left of the status line at the end.
TEST(ConsoleTerminal, OneStatusLineAndOneLinePerMessage) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    TConsole console(TConsole::TMode::Terminal);
    console.NewService(2);
    console.State("waiting on 127.0.0.1 port 2525");
    console.Notice("Progress", "Mess 1 (5 Bytes)");  // within the redraw pause: not drawn yet
    console.Stored(7, 120, 99, "", "/m/new/x");
    console.Notice("Error", "SMTP Get Error");
    console.End();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\r\033[Kservice 2 | message 0 | 0 bytes | waiting on 127.0.0.1 port 2525"
              "\r\033[K#7  120 bytes  (no subject)  -> /m/new/x\n"
              "\r\033[Kservice 2 | message 1 | 5 bytes | stored"
              "\r\033[K"
              "\r\033[Kservice 2 | message 1 | 5 bytes | stored"
              "\r\033[K");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "dvrecv: SMTP Get Error\n");
}

}  // namespace
