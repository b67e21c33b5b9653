#include "client/server_start.h"

#include <cstdlib>

#include "platform/files.h"
#include "platform/win16.h"

namespace {

// Paths relative to the client's directory stay valid after the server's change of directory.
std::string Absolute(const std::string& posixPath) {
    if (posixPath.empty() || posixPath[0] == '/') return posixPath;
    char cwd[4096];
    if (_getcwd(cwd, sizeof cwd) == nullptr) return posixPath;
    return std::string(cwd) + "/" + posixPath;
}

}  // namespace

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// The platform has no call that starts another task, so the start goes through the command processor,
// every text quoted so that none of it is read as shell syntax.
bool StartServerProgram(const std::string& program, const std::string& commandLine,
                        const std::string& workDir, const std::string& outputFile, std::string& error) {
    std::string programPath, workPath, outputPath = "/dev/null";
    unsigned long long size = 0;
    if (!platform::DosToPosixPath(program, programPath) || !platform::FileSize(program, size)) {
        error = "server program not found: " + program;
        return false;
    }
    if (!workDir.empty() && !platform::DosToPosixPath(workDir, workPath)) {
        error = "bad working directory: " + workDir;
        return false;
    }
    if (!outputFile.empty() && !platform::DosToPosixPath(outputFile, outputPath)) {
        error = "bad server log file: " + outputFile;
        return false;
    }
    programPath = Absolute(programPath);
    outputPath = Absolute(outputPath);
    std::string command;
    if (!workPath.empty()) command += "cd " + ShellQuote(workPath) + " && ";
    command += "exec " + ShellQuote(programPath);
    if (!commandLine.empty()) command += " " + ShellQuote(commandLine);
    command += " </dev/null >" + ShellQuote(outputPath);
    // The whole list runs in the background; the shell returns at once.
    command = "{ " + command + " ; } &";
    int status = std::system(command.c_str());
    if (status != 0) {
        error = "the server could not be started (" + programPath + ")";
        return false;
    }
    return true;
}
