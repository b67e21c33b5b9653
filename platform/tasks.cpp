#include "platform/tasks.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files.h"

namespace platform {
namespace {

// Runs in the grandchild: set up the directory and the standard files, then execute. Only
// async-signal-safe calls here. On failure the errno goes back through the report pipe.
[[noreturn]] void ExecTask(const char* program, char* const argv[], const char* workDir, const char* output,
                           int reportFd) {
    int err = 0;
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // dup2 clears close-on-exec on its copies, so descriptors 0 and 1 survive execv although out
    // itself is closed by it.
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) {
        err = errno;
    } else if (workDir[0] != '\0' && ::chdir(workDir) != 0) {
        err = errno;
    } else {
        ::execv(program, argv);
        err = errno;
    }
    ssize_t ignored = ::write(reportFd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

}  // namespace

bool StartTask(const std::string& program, const std::string& commandLine, const std::string& workDir,
               const std::string& outputFile, std::string& error) {
    std::string programPath, workPath, outputPath = "/dev/null";
    if (!DosToPosixPath(program, programPath)) {
        error = "the program path cannot be mapped: " + program;
        return false;
    }
    if (!workDir.empty() && !DosToPosixPath(workDir, workPath)) {
        error = "the working directory cannot be mapped: " + workDir;
        return false;
    }
    if (!outputFile.empty() && !DosToPosixPath(outputFile, outputPath)) {
        error = "the output file cannot be mapped: " + outputFile;
        return false;
    }
    programPath = AbsolutePosixPath(programPath);
    outputPath = AbsolutePosixPath(outputPath);
    workPath = workPath.empty() ? std::string() : AbsolutePosixPath(workPath);

    std::vector<std::string> args{programPath};
    if (!commandLine.empty()) args.push_back(commandLine);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("cannot start the program: ") + std::strerror(errno);
        return false;
    }
    // Two forks: the task is not our child, so it runs on its own and nobody has to reap it.
    const pid_t middle = ::fork();
    if (middle < 0) {
        error = std::string("cannot start the program: ") + std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (middle == 0) {
        ::close(report[0]);
        const pid_t task = ::fork();
        if (task == 0)
            ExecTask(programPath.c_str(), argv.data(), workPath.c_str(), outputPath.c_str(), report[1]);
        ::_exit(task < 0 ? 1 : 0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int childErr = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "cannot start the program: fork failed";
        return false;
    }
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        error = "cannot start " + programPath + ": " + std::strerror(childErr);
        return false;
    }
    return true;
}

}  // namespace platform
