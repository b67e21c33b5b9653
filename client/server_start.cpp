/*
 * Starts a child program and reports how it ended. Start maps the paths and builds the arguments,
 * environment and TChildPlan before the fork, so that ExecChild only has to make system calls and
 * fill in digits. A close-on-exec pipe joins the two sides: an errno read from it means the start
 * failed, while end of file lets Start record the pid. From then on Exited polls that pid and
 * reaps it once, and WaitExit repeats Exited until a time limit.
 */
#include "client/server_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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

bool MapPath(const std::string& path, const char* what, std::string& posix, std::string& error) {
    if (platform::DosToPosixPath(path, posix)) {
        // The child changes folder before execve, where a relative program path would be looked up
        // from the new folder.
        posix = platform::AbsolutePosixPath(posix);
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
        // The "=" is part of the comparison, so a setting for PATH leaves a variable such as
        // PATHEXT alone.
        for (const auto& [name, value] : settings)
            if (text.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        if (!replaced) env.push_back(text);
    }
    // Settings go last and in their order; Start relies on this to find LISTEN_PID in the final
    // entry.
    for (const auto& [name, value] : settings) env.push_back(name + "=" + value);
    return env;
}

// The pointers lead into the strings themselves, so texts must outlive them and stay unchanged in
// size. The null at the end is what execve needs to find the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// What the child does between fork and exec, prepared before the fork.
struct TChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* workDir;
    const char* output;  // null: keep dvrecv's standard output
    const int* inherit;
    std::size_t inheritCount;
    char* listenPid;  // the digits' room of the LISTEN_PID entry in envp, or null
    pid_t parent;
};

constexpr int kFirstInherited = 3;
// Also the size of the moved array in PlaceDescriptors; Start refuses longer lists before the
// fork.
constexpr std::size_t kMaxInherited = 16;
constexpr int kOutOfTheWay = 64;  // descriptors are first moved above this, then into place

// The decimal digits of value into room (which has space for 20), zero-terminated.
void WriteDecimal(char* room, long value) {
    char digits[21];
    int n = 0;
    // Digits come out lowest first, 4072 as 2, 7, 0, 4, and are reversed below. The loop runs at
    // least once, so 0 gives "0".
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 20);
    for (int i = 0; i < n; ++i) room[i] = digits[n - 1 - i];
    room[n] = '\0';
}

// Moves the descriptors to hand on to 3, 4, ... (first all out of the way, so none overwrites
// another); the report pipe is moved out of the way too when it sits where one goes.
int PlaceDescriptors(const TChildPlan& plan, int& reportFd) {
    // One past the last target: with two descriptors the targets are 3 and 4 and last is 5, so a
    // report pipe at 4 has to move. Its duplicate stays close-on-exec, or the parent would not see
    // end of file after a successful execve.
    const int last = kFirstInherited + static_cast<int>(plan.inheritCount);
    if (reportFd < last && (reportFd = ::fcntl(reportFd, F_DUPFD_CLOEXEC, kOutOfTheWay)) < 0) return errno;
    int moved[16];
    for (std::size_t i = 0; i < plan.inheritCount; ++i)
        if ((moved[i] = ::fcntl(plan.inherit[i], F_DUPFD_CLOEXEC, kOutOfTheWay)) < 0) return errno;
    // dup2 clears close-on-exec on the target, so 3, 4, ... survive execve while the copies from
    // 64 up are closed by it.
    for (std::size_t i = 0; i < plan.inheritCount; ++i)
        if (::dup2(moved[i], kFirstInherited + static_cast<int>(i)) < 0) return errno;
    return 0;
}

// Runs in the child: only async-signal-safe calls. On failure the errno goes back through the pipe.
[[noreturn]] void ExecChild(const TChildPlan& plan, int reportFd) {
    ::setpgid(0, 0);
    // dvrecv's blocked signals and ignored SIGPIPE are not the program's.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across execve, as does the signal mask, so both are reset
    // here.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &fallback, nullptr);
    // Ends with dvrecv; a dvrecv that ended before this was set is seen as a new parent.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != plan.parent) ::_exit(127);
    ::umask(077);
    int err = 0;
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // With output kept, out is 1 and the dup2 onto itself below changes nothing.
    const int out = plan.output ? ::open(plan.output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : 1;
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) {
        err = errno;
    } else if ((err = PlaceDescriptors(plan, reportFd)) != 0) {
    } else if (plan.workDir[0] != '\0' && ::chdir(plan.workDir) != 0) {
        err = errno;
    } else {
        // The id is known only after the fork. The child writes it into its own copy of the
        // environment, and the terminating zero cuts off the unused part of the room.
        if (plan.listenPid) WriteDecimal(plan.listenPid, ::getpid());
        ::execve(plan.program, plan.argv, plan.envp);
        err = errno;
    }
    // An int is far below the pipe's atomic size, so the parent reads it whole or not at all.
    // _exit then leaves without running exit handlers or flushing buffers inherited from the
    // parent.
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
    if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "server program not found: " + program;
        return false;
    }
    if (start.inherit.size() > kMaxInherited) {
        error = "cannot start the server: too many descriptors to hand on";
        return false;
    }
    std::vector<std::string> args{program};
    if (!start.commandLine.empty()) args.push_back(start.commandLine);
    args.insert(args.end(), start.arguments.begin(), start.arguments.end());
    std::vector<std::pair<std::string, std::string>> settings = start.environment;
    if (start.socketActivation) {
        settings.emplace_back("LISTEN_FDS", "1");
        settings.emplace_back("LISTEN_FDNAMES", "smtp");
        // Must stay the last setting added, since the plan below takes the last entry of env. The
        // 20 zeros reserve room for the digits.
        settings.emplace_back("LISTEN_PID", std::string(20, '0'));  // the child writes its id here
    }
    std::vector<std::string> env = ServerEnvironment(settings);
    // From here on args and env must not change, as argv and envp point into their strings.
    std::vector<char*> argv = Pointers(args);
    std::vector<char*> envp = Pointers(env);

    int report[2];
    // Close-on-exec makes a successful execve close the child's write end, which ends the read
    // below with 0 bytes.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("cannot start the server: ") + std::strerror(errno);
        return false;
    }
    const TChildPlan plan{
        program.c_str(),
        argv.data(),
        envp.data(),
        workDir.c_str(),
        start.keepOutput ? nullptr : output.c_str(),
        start.inherit.data(),
        start.inherit.size(),
        start.socketActivation ? envp[env.size() - 1] + std::strlen("LISTEN_PID=") : nullptr,
        ::getpid()};
    const pid_t pid = ::fork();
    if (pid == 0) ExecChild(plan, report[1]);
    ::close(report[1]);
    if (pid < 0) {
        error = std::string("cannot start the server: ") + std::strerror(errno);
        ::close(report[0]);
        return false;
    }
    int childErr = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // No bytes means execve succeeded or the child ended without a report, as when its parent was
    // already gone; Exited finds the latter.
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        int status = 0;
        // Reaps the failed child, which would otherwise stay as a zombie because pid_ never
        // receives its id.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        error = "cannot start " + program + ": " + std::strerror(childErr);
        return false;
    }
    pid_ = pid;
    how_.clear();
    exitCode_ = -1;
    return true;
}

bool TServerProcess::Exited(std::string& how) {
    // After the end was seen, every call repeats the remembered text. Before a first successful
    // Start how_ is empty and the answer is false.
    if (pid_ <= 0) {
        how = how_;
        return !how_.empty();
    }
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return false;
    // If waitpid fails for a reason other than an interruption, the child counts as ended, with
    // exit code -1.
    how_ = r == pid_ ? HowItEnded(status) : "an unknown status";
    exitCode_ = r == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A reaped id may be given to another process, so it is dropped at once.
    pid_ = -1;
    how = how_;
    return true;
}

bool TServerProcess::WaitExit(int timeoutMs, std::string& how) {
    constexpr int kStepMs = 20;
    // The check comes before the limit: a timeout of 0 checks once, and 50 checks at 0, 20, 40 and
    // 60 ms. Only the sleep steps are counted, so the real wait can be somewhat longer.
    for (int waited = 0;; waited += kStepMs) {
        if (Exited(how)) return true;
        if (waited >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    }
}
