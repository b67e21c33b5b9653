/*
 * Translates errno values and name lookup results into the error numbers of winsock.h. Each
 * function scans its own constant table from the top and returns the number of the first matching
 * row, or a fixed fallback when no row matches. Neither keeps state nor reads errno itself; the
 * caller passes the value in.
 */
#include "winsock/ws_errors.h"

#include <cerrno>

#include "winsock/winsock.h"

namespace wsock {
namespace {

struct ErrnoRow {
    int errnoValue;
    int winsock;
};

// EINPROGRESS must not map to the like-named WSAEINPROGRESS, which tells the caller that another
// blocking call is running on the thread. EBADF and ENOTSOCK share WSAENOTSOCK, so WSAEBADF never
// results.
constexpr ErrnoRow kErrnoRows[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},  // a connection under way on a non-blocking socket
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},  // sending on a connection the peer has closed or reset
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
    {ENOSYS, WSASYSNOTREADY},
};

struct LookupRow {
    LookupStatus status;
    int winsock;
};

// Found gives 0, so a lookup status can be translated without testing for success first.
constexpr LookupRow kLookupRows[] = {
    {LookupStatus::Found, 0},
    {LookupStatus::HostNotFound, WSAHOST_NOT_FOUND},
    {LookupStatus::TryAgain, WSATRY_AGAIN},
    {LookupStatus::NoRecovery, WSANO_RECOVERY},
    {LookupStatus::NoData, WSANO_DATA},
    {LookupStatus::NoMemory, WSAENOBUFS},
};

}  // namespace

int WinSockErrorOfErrno(int errnoValue) {
    for (const auto& row : kErrnoRows)
        if (row.errnoValue == errnoValue) return row.winsock;
    // An errno without a row ends here, and so does 0: translate only after a failure, since
    // success would read as 10050.
    return WSAENETDOWN;
}

int WinSockErrorOfLookup(LookupStatus status) {
    for (const auto& row : kLookupRows)
        if (row.status == status) return row.winsock;
    // Reached only by a status without a row, such as a newly added enumerator.
    return WSANO_RECOVERY;
}

}  // namespace wsock
