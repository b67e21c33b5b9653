// The WinSock error number of a failure: errno values of the BSD socket calls and the resolver's
// classes of failure, each mapped by one table. Pure functions, no state.
#pragma once

#include "winsock/host_lookup.h"

namespace wsock {

// The WSAE... number for an errno value (positive). An errno without a WinSock counterpart gives
// WSAENETDOWN, the number WinSock uses for a failure of the network subsystem itself.
int WinSockErrorOfErrno(int errnoValue);

// WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA or WSAENOBUFS; 0 for Found.
int WinSockErrorOfLookup(LookupStatus status);

}  // namespace wsock
