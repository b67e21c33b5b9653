// Starting another task: a program of this user's, run on its own (detached, like a program started
// from the shell of the desktop), in a working directory, with one command-line text.
//
// The program receives the command line as one argument, so RunWinMain hands the task exactly that
// text; nothing of it is ever read by a command interpreter. Standard input is empty, standard output
// goes to a file (or is discarded), standard error is inherited.
//
// False, with a message in error, when a path cannot be mapped or the program cannot be executed.
// StartTask returns once the program runs (or failed to start); it does not pump messages.
#pragma once

#include <string>

namespace platform {

bool StartTask(const std::string& program, const std::string& commandLine, const std::string& workDir,
               const std::string& outputFile, std::string& error);

}  // namespace platform
