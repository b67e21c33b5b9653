#include "client/server_start.h"

#include "platform/files.h"
#include "platform/tasks.h"

bool StartServerProgram(const std::string& program, const std::string& commandLine,
                        const std::string& workDir, const std::string& outputFile, std::string& error) {
    unsigned long long size = 0;
    if (!platform::FileSize(program, size)) {
        error = "server program not found: " + program;
        return false;
    }
    return platform::StartTask(program, commandLine, workDir, outputFile, error);
}
