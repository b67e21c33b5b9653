// The password answer of dvrecv comes from a file named with --password-file, or "-" for standard
// input, never from the command line. ReadPasswordLine reads its first line (a trailing CR removed).
// Results: false with a message in error when the file cannot be read. Nothing here pumps messages.
#pragma once

#include <string>

bool ReadPasswordLine(const std::string& file, std::string& password, std::string& error);
