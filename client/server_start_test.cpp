/*
 * Tests starting a server with real shell scripts in a temporary folder. One test lets a script
 * print its own surroundings into the output file and compares them line by line after it ends;
 * the other checks the exact error texts for programs that can't be started.
 */
#include "client/server_start.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class ServerStart : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/dvrecv-start-XXXXXX";
        // mkdtemp writes the chosen name over the X's in pattern, so pattern is the folder's path
        // afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string Script(const std::string& body) {
        const std::string path = root_ + "/server.sh";
        // The temporary stream closes at the end of this statement; Linux refuses to execute a
        // file still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string root_;
};

// The server runs in its folder with its command line as one argument, a umask of 077, the settings
// added to the environment, standard output in the file, and a process group of its own.
TEST_F(ServerStart, TheServerGetsItsFolderUmaskEnvironmentAndGroup) {
    // One variable should pass through unchanged; the other is set here to a value the start
    // settings must replace.
    setenv("DVRECV_START_TEST", "inherited", 1);
    setenv("DORVANE_WINSOCK_PORTMAP", "25=1", 1);
    TServerStart start;
    // The script prints one line per check, in the order read back below, and ends with 7 to give
    // a recognisable exit status.
    start.program = Script(
        "echo \"$#:$1\"; pwd; umask; echo \"$DVRECV_START_TEST $DORVANE_WINSOCK_PORTMAP\"\n"
        "ps -o pgid= -p $$ | tr -d ' '; echo $$\nexit 7\n");
    start.commandLine = "-m -i";
    start.workDir = root_;
    start.outputFile = root_ + "/server.out";
    start.environment = {{"DORVANE_WINSOCK_PORTMAP", "25=2525"}};
    TServerProcess server;
    std::string error;
    ASSERT_TRUE(server.Start(start, error)) << error;
    EXPECT_TRUE(server.Running());
    std::string how;
    ASSERT_TRUE(server.WaitExit(30000, how));
    EXPECT_EQ(how, "exit status 7");
    EXPECT_FALSE(server.Running());
    std::istringstream out(Read(start.outputFile));
    std::string args, folder, mask, env, group, pid;
    std::getline(out, args);
    std::getline(out, folder);
    std::getline(out, mask);
    std::getline(out, env);
    std::getline(out, group);
    std::getline(out, pid);
    // The count before the colon shows that "-m -i" arrived as one argument, not split at the
    // space.
    EXPECT_EQ(args, "1:-m -i");
    // Both sides are resolved, as pwd may print a path that differs through symbolic links.
    EXPECT_EQ(fs::canonical(folder), fs::canonical(root_));
    EXPECT_EQ(mask, "0077");
    EXPECT_EQ(env, "inherited 25=2525");
    // A process group whose id equals the process id is led by that process, so the server left
    // the test's group.
    EXPECT_EQ(group, pid);
    EXPECT_EQ(fs::status(start.outputFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    unsetenv("DVRECV_START_TEST");
    unsetenv("DORVANE_WINSOCK_PORTMAP");
}

TEST_F(ServerStart, AProgramThatCannotRunIsRefusedWithItsName) {
    // Created without execute permission, it passes the regular-file check, so its error has to
    // travel from the child through the pipe. The other two cases fail before the fork.
    std::ofstream(root_ + "/not-executable") << "x";
    struct {
        std::string program;
        std::string says;
    } cases[] = {
        {root_ + "/missing", "server program not found: " + root_ + "/missing"},
        {root_, "server program not found: " + root_},
        {root_ + "/not-executable", "cannot start " + root_ + "/not-executable: Permission denied"},
    };
    for (const auto& c : cases) {
        TServerStart start;
        start.program = c.program;
        TServerProcess server;
        std::string error;
        EXPECT_FALSE(server.Start(start, error)) << c.program;
        EXPECT_EQ(error, c.says);
        EXPECT_FALSE(server.Running());
    }
}

}  // namespace
