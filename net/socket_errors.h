// Socket error texts: the English text of a WinSock error number, for the error lines that the socket
// channel and the SMTP session report ("recv " + text, "bind::" + text, ...). The callers put the name
// of the failing operation in front; the wording of the texts is the program's own.
//
// A fixed table lookup on the whole number; a number that is not in the table (WSAEINTR, 0, negative
// numbers) gives "Not a WinSock error". No state, no side effects, never pumps messages. The result is
// a new string owned by the caller.
#pragma once

#include <string>

std::string SocketErrorText(int error);
