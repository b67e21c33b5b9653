/*
 * Starts a server as a child process and reports how it ends. Start maps the paths and builds the
 * argument and environment arrays before it forks; the child then sets up its files and folder and
 * executes the program. A pipe tells the parent whether that worked. From then on pid_ marks a
 * server not yet seen to end, until Exited reaps it and keeps the result in how_; WaitExit polls
 * Exited.
 */
#include "client/server_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/files.h"

extern char** environ;

namespace {

// Absolute, so that a relative path still names the same file after the change of folder.
std::string Absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    // When the current folder can't be read, the path stays relative instead of failing.
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

bool MapPath(const std::string& path, const char* what, std::string& posix, std::string& error) {
    if (platform::DosToPosixPath(path, posix)) {
        posix = Absolute(posix);
        return true;
    }
    error = std::string("the ") + what + " cannot be mapped: " + path;
    return false;
}

// dvrecv's environment with the given settings replacing or adding their variables.
std::vector<std::string> ServerEnvironment(const std::vector<std::pair<std::string, std::string>>& settings) {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        // The "=" is part of the comparison, so a setting for PATH replaces "PATH=/bin" but leaves
        // "PATHEXT=x" alone.
        for (const auto& [name, value] : settings)
            if (text.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        if (!replaced) env.push_back(text);
    }
    for (const auto& [name, value] : settings) env.push_back(name + "=" + value);
    return env;
}

// The pointers lead into the strings' own buffers, so texts must outlive the result and stay
// unchanged. The closing null is the end mark execve needs.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Runs in the child: only async-signal-safe calls. On failure the errno goes back through the pipe.
[[noreturn]] void ExecServer(const char* program, char* const argv[], char* const envp[], const char* workDir,
                             const char* output, int reportFd) {
    ::setpgid(0, 0);
    ::umask(077);
    int err = 0;
    const int in = ::open("/dev/null", O_RDONLY);
    // The mode counts only when the file is created. It is opened before the change of folder, and
    // descriptor 1, made by dup2, stays open across execve while this one closes.
    const int out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) {
        err = errno;
    } else if (workDir[0] != '\0' && ::chdir(workDir) != 0) {
        err = errno;
    } else {
        ::execve(program, argv, envp);
        // Reached only if execve failed, since on success it does not return.
        err = errno;
    }
    const ssize_t ignored = ::write(reportFd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

std::string HowItEnded(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

bool TServerProcess::Start(const TServerStart& start, std::string& error) {
    std::string program, workDir, output = "/dev/null";
    if (!MapPath(start.program, "server program's path", program, error)) return false;
    if (!start.workDir.empty() && !MapPath(start.workDir, "working folder", workDir, error)) return false;
    if (!start.outputFile.empty() && !MapPath(start.outputFile, "server's output file", output, error))
        return false;
    struct stat info {};
    // Catches a missing file or a folder before any process is made; a file without execute
    // permission passes here and fails in execve.
    if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "server program not found: " + program;
        return false;
    }
    // By convention the first argument is the program itself. An empty command line adds no second
    // argument, not an empty one.
    std::vector<std::string> args{program};
    if (!start.commandLine.empty()) args.push_back(start.commandLine);
    // Everything that allocates memory is done before fork, because the child may not do so safely
    // if another thread held the allocator's lock.
    std::vector<std::string> env = ServerEnvironment(start.environment);
    std::vector<char*> argv = Pointers(args);
    std::vector<char*> envp = Pointers(env);

    int report[2];
    // Close-on-exec makes success visible: a working execve closes the child's write end, and the
    // parent reads end of file.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("cannot start the server: ") + std::strerror(errno);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
        ExecServer(program.c_str(), argv.data(), envp.data(), workDir.c_str(), output.c_str(), report[1]);
    ::close(report[1]);
    if (pid < 0) {
        error = std::string("cannot start the server: ") + std::strerror(errno);
        ::close(report[0]);
        return false;
    }
    int childErr = 0;
    ssize_t n;
    do {
        // Waits until the child has executed the program (0 bytes) or sent its errno (a whole
        // int). The parent closed its own write end first, or end of file would never come.
        n = ::read(report[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        int status = 0;
        // The failed child is exiting with 127; reaping it here leaves no zombie, and pid_ stays
        // untouched.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        error = "cannot start " + program + ": " + std::strerror(childErr);
        return false;
    }
    pid_ = pid;
    how_.clear();
    return true;
}

bool TServerProcess::Exited(std::string& how) {
    // A child can be reaped only once, so later calls repeat the kept text. Before any start how_
    // is empty and the answer is false.
    if (pid_ <= 0) {
        how = how_;
        return !how_.empty();
    }
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return false;
    // Any other waitpid error, such as no such child, also counts as ended, so callers don't wait
    // forever.
    how_ = r == pid_ ? HowItEnded(status) : "an unknown status";
    pid_ = -1;
    how = how_;
    return true;
}

bool TServerProcess::WaitExit(int timeoutMs, std::string& how) {
    constexpr int kStepMs = 20;
    // Counts sleep steps, not real time: with timeoutMs 50 it checks at 0, 20, 40 and 60, then
    // gives up. A timeout of 0 still checks once.
    for (int waited = 0;; waited += kStepMs) {
        if (Exited(how)) return true;
        if (waited >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    }
}
