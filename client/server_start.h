// TServerProcess: the server program that dvrecv starts and watches. The program runs in the given
// working folder with one command-line text (one argument, so the server sees the text unchanged), its
// standard input empty, its standard output kept in a file or discarded, standard error shared with
// dvrecv. It is started with a umask of 077 (the server's files are the user's only), with the given
// environment settings added to dvrecv's, and in a process group of its own, so that a Ctrl-C on the
// terminal reaches dvrecv alone, which then ends the server in order.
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

  private:
    pid_t pid_ = -1;
    std::string how_;
};
