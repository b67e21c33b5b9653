// The checks dvrecv makes before it starts the server, so that a fault the server would meet much
// later (or only report as "Load WinSock Failed") is told at once in words a user can act on:
// folders that must exist and take files, the WinSock library, and the port map the server gets.
//
// Folders: a path given to dvrecv in DOS or POSIX form; a relative one means relative to dvrecv's
// current folder. ResolvePath gives the POSIX form that dvrecv uses and the text to answer the server
// with (the path as given when it was absolute, else its absolute POSIX form). EnsureFolder makes
// the missing folders of a path with mode 0700 and proves that a file can be created in it.
//
// Results: false with a message in error; nothing here pumps messages.
#pragma once

#include <string>

struct TResolvedPath {
    std::string posix;   // absolute POSIX path
    std::string answer;  // what the server is told
};

bool ResolvePath(const std::string& given, TResolvedPath& path, std::string& error);
// made is set when the folder did not exist and was made.
bool EnsureFolder(const std::string& posix, bool& made, std::string& error);
// Loads DIR/winsock.dll with the platform's LoadLibrary and frees it again; error says why it failed.
bool ProbeWinSock(const std::string& posixDir, std::string& error);

// The port map the server runs with, and the port it really listens on for its port 25.
struct TPortPlan {
    bool set = false;     // DORVANE_WINSOCK_PORTMAP is to be set in the server's environment
    std::string mapText;  // its value
    int realPort = 25;
    bool chosen = false;  // dvrecv chose the port itself (not root, nothing asked for)
};

// port: --port (0 when not given); current: DORVANE_WINSOCK_PORTMAP of dvrecv (null when unset);
// root: dvrecv may bind port 25 itself. --port replaces the pair of port 25 in the current map and
// keeps the others; without --port the current map stays, and without either a user who is not root
// gets 25=2525. False, with the bad pair named, when the map is malformed.
bool PlanPorts(int port, const char* current, bool root, TPortPlan& plan, std::string& error);
