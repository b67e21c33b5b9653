/*
 * Runs the mail server and its client as real processes in a throwaway directory, and lets the
 * tests wait for them and search their output. SetUp has to come first, as it makes the paths, the
 * environment and the loopback address that the start methods use. Those methods all go through
 * Spawn, which records each pid for TearDown; servers orphaned by the client are found through
 * /proc instead. Waiting is polling against a timeout, for exits as well as for text in files. An
 * exit status can be collected only once, so the order of the waiting calls matters.
 */
#include "tests/server/process_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string TestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

void ServerProcessTest::SetUp() {
    // Orphaned descendants now get this process as their parent instead of init. Without it, a
    // server that outlives the dvrecv that started it could be neither reaped here nor found by
    // its parent pid.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char pattern[] = "/tmp/smtprv-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    work_ = root_ + "/work";
    emptyDir_ = root_ + "/nowinsock";
    std::string runtime = root_ + "/run";
    for (const std::string& dir : {work_, emptyDir_, runtime, root_ + "/bin"}) fs::create_directories(dir);
    // The XDG rules want a runtime directory that only its owner can enter. Spawned processes
    // inherit the variable set below.
    chmod(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    serverExe_ = root_ + "/bin/smtprv.exe";
    serverDde_ = root_ + "/bin/smtprv.dde";
    fs::copy_file(std::string(SMTPRV_BIN_DIR) + "/smtprv.exe", serverExe_);
    clientExe_ = std::string(SMTPRV_BIN_DIR) + "/dvrecv";
    logPath_ = work_ + "/smtprv.log";

    unsigned h = static_cast<unsigned>(std::hash<std::string>{}(TestName()));
    unsigned pid = static_cast<unsigned>(getpid());
    // Pid and test name pick the address, so that tests running side by side rarely meet on one
    // port. Pid 4660 is 18 * 256 + 52 and gives 127.19.52.x, with x from 1 to 254 taken from the
    // name's hash.
    mailHost_ = "127." + std::to_string(1 + (pid >> 8) % 254) + "." + std::to_string(pid % 256) + "." +
                std::to_string(1 + h % 254);
}

std::vector<pid_t> ServerProcessTest::ChildrenOfThisProcess() {
    std::vector<pid_t> children;
    pid_t self = getpid();
    DIR* proc = opendir("/proc");
    if (!proc) return children;
    while (dirent* entry = readdir(proc)) {
        // Names that are no number, such as "self", become 0 and are skipped.
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The program name stands in parentheses and may hold spaces or ")" itself, so the last
        // one counts: "12 (a) b) S 7" leaves "S 7", the state and the parent pid.
        std::string::size_type paren = line.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream rest(line.substr(paren + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == self) children.push_back(pid);
    }
    closedir(proc);
    return children;
}

void ServerProcessTest::TearDown() {
    // Ends what is left: the processes started here and the servers adopted from dvrecv.
    for (int round = 0; round < 2; ++round) {
        // Listed anew in each round, since a process ended by SIGTERM may leave children that are
        // adopted here only then.
        std::vector<pid_t> left = ChildrenOfThisProcess();
        for (pid_t pid : started_)
            if (Alive(pid)) left.push_back(pid);
        for (pid_t pid : left) kill(pid, round == 0 ? SIGTERM : SIGKILL);
        for (pid_t pid : left) WaitExit(pid, round == 0 ? 5000 : 2000);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // root_ is still empty when SetUp stopped before making the directory. After a failure the
    // directory stays for inspection.
    if (!root_.empty() && !HasFailure()) fs::remove_all(root_);
    if (HasFailure()) std::fprintf(stderr, "kept the test directory %s\n", root_.c_str());
}

pid_t ServerProcessTest::Spawn(const std::vector<std::string>& argv, const std::string& cwd,
                               const std::string& outFile, const std::string& errFile) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Comes before the opens, so relative output paths are resolved against cwd.
        if (chdir(cwd.c_str()) != 0) _exit(127);
        int in = open("/dev/null", O_RDONLY);
        int out = outFile.empty() ? open("/dev/null", O_WRONLY)
                                  : open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = errFile.empty() ? 2 : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit keeps the forked copy from running the test
        // program's exit handlers and flushing its buffers a second time.
        _exit(127);
    }
    if (pid > 0) started_.push_back(pid);
    return pid;
}

pid_t ServerProcessTest::StartServer(const std::string& commandLine, const std::string& outFile) {
    std::vector<std::string> argv = {serverExe_};
    // The whole command line is passed as one argument, not split at spaces.
    if (!commandLine.empty()) argv.push_back(commandLine);
    pid_t pid = Spawn(argv, work_, outFile);
    // Ready once the window exists: the second ready line comes right before the broadcast.
    EXPECT_TRUE(WaitForText(logPath_, "-- DDE Started, waiting for connections\r\n")) << ReadFile(logPath_);
    return pid;
}

std::vector<std::string> ServerProcessTest::ClientCommandLine(const std::vector<std::string>& args,
                                                              const std::string& winsockDir) const {
    std::vector<std::string> argv = {clientExe_,
                                     "--server",
                                     serverExe_,
                                     "--work-dir",
                                     work_,
                                     "--mail-host",
                                     mailHost_,
                                     "--winsock-dir",
                                     winsockDir,
                                     "--server-log",
                                     root_ + "/server.out",
                                     "--verbose"};
    // The caller's arguments come last, so a --winsock-dir among them follows the one set above.
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

pid_t ServerProcessTest::StartClient(std::vector<std::string> args, const std::string& outFile) {
    return Spawn(ClientCommandLine(args, emptyDir_), root_, outFile);
}

// Gives the exit code, or 128 plus the signal number (SIGKILL, 9, gives 137). -1 means there is no
// such child to wait for, for instance because it was already reaped; -1000 means the time ran out
// and the process still runs.
int ServerProcessTest::WaitExit(pid_t pid, int timeoutMs) {
    for (int waited = 0;; waited += 20) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        if (waited >= timeoutMs) return -1000;
        SleepMs(20);
    }
}

bool ServerProcessTest::WaitForText(const std::string& path, const std::string& text, int timeoutMs) {
    for (int waited = 0;; waited += 20) {
        // A file that does not exist yet reads as empty text, so waiting may begin before it is
        // created.
        if (ReadFile(path).find(text) != std::string::npos) return true;
        if (waited >= timeoutMs) return false;
        SleepMs(20);
    }
}

bool ServerProcessTest::WaitNoChildren(int timeoutMs) {
    for (int waited = 0;; waited += 20) {
        // Zombies still show up in /proc with this parent, so they are reaped before the scan.
        // Their statuses are lost: call WaitExit first for a process whose status matters.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (ChildrenOfThisProcess().empty()) return true;
        if (waited >= timeoutMs) return false;
        SleepMs(20);
    }
}

bool ServerProcessTest::Alive(pid_t pid) {
    int status = 0;
    // Reaps the process if it has ended, after which WaitExit returns -1 for it.
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    return kill(pid, 0) == 0;
}

std::string ServerProcessTest::ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A final line end adds no empty line: "a\n\nb\n" gives "a", "" and "b". A CR before the LF stays
// in the line.
std::vector<std::string> ServerProcessTest::Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool InOrder(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const std::string& part : parts) {
        at = text.find(part, at);
        if (at == std::string::npos) return false;
        // The next search starts behind this match, so parts cannot overlap: "ab" then "bc" is not
        // found in "abc".
        at += part.size();
    }
    return true;
}

// Counts matches that do not overlap: "aa" occurs once in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> files;
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception. The order of the entries is unspecified.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        files.push_back(entry.path().string());
    return files;
}
