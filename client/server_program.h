// PlaceServerProgram: the server's executable as dvrecv starts it, in the server's own working folder.
// The server writes its DDE trace beside its executable (the platform finds that through
// /proc/self/exe, which resolves symbolic links), so each server dvrecv starts runs from a hard link
// of the program in its working folder, or from a copy where no link can be made (another file
// system, another user's file under fs.protected_hardlinks): its trace lies beside its log, and a
// shared installed program never gets one written beside it.
//
// A link or copy already there is kept when it is the program itself or a copy of the same size and
// modification time; otherwise the new one is made under a temporary name and renamed into place, so a
// server that runs from the old one is not disturbed. A program that lies in the folder already is
// used as it is. Results: true with the path to start; false with a message in error. Nothing here
// pumps messages.
#pragma once

#include <string>

bool PlaceServerProgram(const std::string& program, const std::string& folder, std::string& placed,
                        std::string& error);
