#include "client/password_file.h"

#include <iostream>
#include <istream>
#include <memory>

#include "platform/files.h"

bool ReadPasswordLine(const std::string& file, std::string& password, std::string& error) {
    password.clear();
    if (file == "-") {
        std::getline(std::cin, password);
    } else {
        std::unique_ptr<std::istream> in = platform::OpenInputFile(file);
        if (!in) {
            error = "cannot read the password file " + file + ": " + platform::LastFileErrorText();
            return false;
        }
        std::getline(*in, password);
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}
