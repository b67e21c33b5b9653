// TServerProcess: the server program (or a worker of dvrecv) that dvrecv starts and watches. The program runs
// in the given working folder with one command-line text (one argument, so the server sees the text
// unchanged), its standard input empty, its standard output kept in a file or discarded, standard error
// shared with dvrecv. It is started with a umask of 077 (the server's files are the user's only), with the
// given environment settings added to dvrecv's, and in a process group of its own, so that a Ctrl-C on the
// terminal reaches dvrecv alone, which then ends the server in order.
//
// A child never outlives dvrecv: it is killed (SIGKILL) when the thread that started it ends, and one
// whose parent ended before that was arranged ends at once (so call Start from the main thread).
// Descriptors to hand on are placed at 3, 4, ... in the child (inherit); with socketActivation the
// first of them is announced by systemd's convention (LISTEN_FDS=1, LISTEN_PID the child's own id,
// LISTEN_FDNAMES=smtp), as winsock.dll adopts it.
//
// The server is dvrecv's child: Exited tells, without waiting, whether it has ended and how (its exit
// status or the signal), so dvrecv notices at once a server that ends early. Paths in DOS form are
// mapped as everywhere on the platform.
//
// Results: Start is false with a message in error when the program does not exist or could not be
// executed. Nothing here pumps messages.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct TServerStart {
    std::string program;
    std::string commandLine;
    std::string workDir;                                           // empty: dvrecv's current folder
    std::string outputFile;                                        // empty: discarded
    std::vector<std::pair<std::string, std::string>> environment;  // set in the server's environment
    std::vector<int> inherit;            // descriptors placed at 3, 4, ... in the child
    bool socketActivation = false;       // announce the one at 3 as a socket passed by systemd's convention
    bool keepOutput = false;             // standard output stays dvrecv's (outputFile is not used)
    std::vector<std::string> arguments;  // further arguments after commandLine (for dvrecv's workers)
};

class TServerProcess {
  public:
    TServerProcess() = default;
    TServerProcess(const TServerProcess&) = delete;
    TServerProcess& operator=(const TServerProcess&) = delete;

    bool Start(const TServerStart& start, std::string& error);
    // True once the started server has ended (reaped); how says "exit status N" or "signal N".
    bool Exited(std::string& how);
    // Waits up to timeoutMs for the server to end; true when it has.
    bool WaitExit(int timeoutMs, std::string& how);
    // True while a started server has not been seen to end.
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // The exit status of a program seen to end by exiting, else -1 (a signal, or not ended).
    int ExitCode() const { return exitCode_; }

  private:
    pid_t pid_ = -1;
    int exitCode_ = -1;
    std::string how_;
};
