/*
 * Starts real programs through StartTask and judges it by the files they write and the error text
 * it returns. Output is polled for, since StartTask returns once the program runs, not when it
 * ends.
 */
#include "platform/tasks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string MakeTempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/tasks_test.XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    return dir ? dir : "";
}

// The started task is not our child: wait for its output to be complete (the file ends in a line feed).
std::string WaitForLine(const std::string& path) {
    // 500 tries 10 ms apart give the program about five seconds; after that the empty result fails
    // the caller's comparison.
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        if (!s.empty() && s.back() == '\n') return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

TEST(StartTask, TheCommandLineReachesTheProgramAsOneUnreadText) {
    const std::string dir = MakeTempDir();
    ASSERT_FALSE(dir.empty());
    // A shell would run the touch and create x, and would also strip the quotes and split at the
    // semicolon.
    const std::string text = "it's $(touch " + dir + "/x) `y` \"z\"; -m -i";
    std::string error;
    ASSERT_TRUE(platform::StartTask("/bin/echo", text, dir, dir + "/out.txt", error)) << error;
    EXPECT_EQ(WaitForLine(dir + "/out.txt"), text + "\n");
    EXPECT_NE(::access((dir + "/x").c_str(), F_OK), 0) << "the text was read by a shell";
}

TEST(StartTask, RunsInTheWorkingDirectory) {
    const std::string dir = MakeTempDir();
    ASSERT_FALSE(dir.empty());
    std::string error;
    ASSERT_TRUE(platform::StartTask("/bin/pwd", "", dir, "out.txt", error)) << error;
    EXPECT_EQ(WaitForLine("out.txt"), dir + "\n");  // relative output: the starter's directory
    ::unlink("out.txt");
}

TEST(StartTask, AProgramThatCannotRunIsReported) {
    std::string error;
    EXPECT_FALSE(platform::StartTask("/nonexistent/program", "", "", "", error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    error.clear();
    // The program exists here, so the failure comes from chdir in the grandchild and travels back
    // through the pipe.
    EXPECT_FALSE(platform::StartTask("/bin/echo", "", "/nonexistent/dir", "", error));
    EXPECT_FALSE(error.empty());
    error.clear();
    // Asks only for some message, whether the mapping or the execution refuses the path.
    EXPECT_FALSE(platform::StartTask("Q:\\NOWHERE\\X.EXE", "", "", "", error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
