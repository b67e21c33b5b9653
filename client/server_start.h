// Starting the server program for the client: in the given working directory, with the given command
// line (one argument, so the server sees the text unchanged), its standard input empty and its standard
// output kept in a file or discarded. Standard error stays with the client.
//
// The start is detached (the platform starts it as a task of its own): the server runs on its own and
// announces itself with its ready broadcast.
// False with a message when the program does not exist or could not be started.
#pragma once

#include <string>

bool StartServerProgram(const std::string& program, const std::string& commandLine,
                        const std::string& workDir, const std::string& outputFile, std::string& error);
