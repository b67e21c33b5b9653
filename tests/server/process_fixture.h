// A fixture for tests that run the server and its client as real processes: a private temporary
// directory (removed afterwards), a private DDE rendezvous (XDG_RUNTIME_DIR), a copy of smtprv.exe of
// its own (so its trace file smtprv.dde is the test's alone), a loopback mail host derived from the pid
// and the test name, and clean-up of every process the test started, also of servers that dvrecv
// started (the test process adopts orphaned descendants and ends them by pid).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// True when text holds part; true when it holds the parts in this order.
bool Contains(const std::string& text, const std::string& part);
bool InOrder(const std::string& text, const std::vector<std::string>& parts);
// How often part stands in text (occurrences that do not overlap).
std::size_t Count(const std::string& text, const std::string& part);
// The paths of the entries of dir; none when it cannot be read.
std::vector<std::string> Files(const std::string& dir);

class ServerProcessTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts a program with cwd as its working directory, stdout to outFile ("" for /dev/null) and
    // stderr to errFile ("" to keep the test's own).
    pid_t Spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& outFile,
                const std::string& errFile = "");
    pid_t StartServer(const std::string& commandLine, const std::string& outFile = "");
    // dvrecv's command line for the test's server, work folder and mail host, the given winsock.dll
    // folder, the server's output in server.out and --verbose, followed by args.
    std::vector<std::string> ClientCommandLine(const std::vector<std::string>& args,
                                               const std::string& winsockDir) const;
    // dvrecv started with that command line and a winsock folder without the library.
    pid_t StartClient(std::vector<std::string> args, const std::string& outFile);
    // Exit status of a process, or -1000 when it did not end within timeoutMs (it is left running).
    int WaitExit(pid_t pid, int timeoutMs = 30000);
    bool WaitForText(const std::string& path, const std::string& text, int timeoutMs = 30000);
    // Waits until every adopted or started process has ended.
    bool WaitNoChildren(int timeoutMs = 30000);
    bool Alive(pid_t pid);

    static std::string ReadFile(const std::string& path);
    static std::vector<std::string> Lines(const std::string& text);  // split at LF, CR kept

    std::string root_;       // the test's directory
    std::string work_;       // the server's working directory
    std::string serverExe_;  // the test's copy of smtprv.exe
    std::string serverDde_;  // its trace file
    std::string clientExe_;  // dvrecv in the build
    std::string emptyDir_;   // a directory without winsock.dll
    std::string mailHost_;
    std::string logPath_;  // work_/smtprv.log

  private:
    std::vector<pid_t> ChildrenOfThisProcess();
    std::vector<pid_t> started_;
};
