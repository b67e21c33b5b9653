/*
 * Checks both mappings against fixed expectations: a table of errno pairs run through one loop,
 * and one assertion per resolver status. The functions hold no state, so the cases need no setup
 * and can run in any order.
 */
#include "winsock/ws_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "winsock/winsock.h"

namespace {

TEST(WinSockErrors, MapsErrnoValues) {
    // Two pairs of rows share a result: EPIPE joins ECONNRESET, and EINPROGRESS joins EAGAIN, so
    // the errno cannot be recovered from the WinSock number.
    const struct {
        int errnoValue;
        int winsock;
    } cases[] = {
        {EADDRINUSE, WSAEADDRINUSE},
        {ECONNRESET, WSAECONNRESET},
        {EPIPE, WSAECONNRESET},
        {EAGAIN, WSAEWOULDBLOCK},
        {EINPROGRESS, WSAEWOULDBLOCK},
        {ECONNREFUSED, WSAECONNREFUSED},
        {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
        {EACCES, WSAEACCES},
        {ENOTCONN, WSAENOTCONN},
        {EINVAL, WSAEINVAL},
        {EMFILE, WSAEMFILE},
        {ETIMEDOUT, WSAETIMEDOUT},
        {EISCONN, WSAEISCONN},
        {EALREADY, WSAEALREADY},
        {EINTR, WSAEINTR},
        {EIO, WSAENETDOWN},  // no WinSock counterpart
    };
    // EXPECT_EQ lets the loop go on after a mismatch; the streamed errno tells which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(wsock::WinSockErrorOfErrno(c.errnoValue), c.winsock) << "errno " << c.errnoValue;
}

TEST(WinSockErrors, MapsResolverFailures) {
    EXPECT_EQ(wsock::WinSockErrorOfLookup(wsock::LookupStatus::Found), 0);
    // Literal numbers pin the values themselves, so a wrong constant in the header could not hide
    // here.
    EXPECT_EQ(wsock::WinSockErrorOfLookup(wsock::LookupStatus::HostNotFound), 11001);
    EXPECT_EQ(wsock::WinSockErrorOfLookup(wsock::LookupStatus::TryAgain), 11002);
    EXPECT_EQ(wsock::WinSockErrorOfLookup(wsock::LookupStatus::NoRecovery), 11003);
    EXPECT_EQ(wsock::WinSockErrorOfLookup(wsock::LookupStatus::NoData), 11004);
    EXPECT_EQ(wsock::WinSockErrorOfLookup(wsock::LookupStatus::NoMemory), WSAENOBUFS);
}

}  // namespace
