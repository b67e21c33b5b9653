/*
 * Checks the number-to-text lookup from two sides. One test walks a hand-written list and compares
 * each text word for word, including numbers next to the gaps in the table, where the "Not a
 * WinSock error" answer must come back. The other sweeps a whole range and counts the numbers that
 * get any other text. The list alone cannot notice an extra entry, and the count alone cannot
 * notice a wrong wording, so a change to the table has to be carried into both.
 */
#include "net/socket_errors.h"

#include <gtest/gtest.h>

namespace {

// One expected pair: the number passed in and the exact text that must come back.
struct ErrorCase {
    int number;
    const char* text;
};

// Every number of the table, and the numbers that have no text of their own.
const ErrorCase kCases[] = {
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references: can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network sub-system is unusable"},
    {10092, "WinSock DLL cannot support this application"},
    {10093, "WinSock not initialized"},
    {11001, "Host not found"},
    {11002, "Non-authoritative host not found"},
    {11003, "Non-recoverable error"},
    {11004, "Valid name, no data record of requested type"},
    // No text of their own: the cancelled blocking call, no error, negative and neighbouring numbers.
    {10004, "Not a WinSock error"},
    {0, "Not a WinSock error"},
    {-1, "Not a WinSock error"},
    {10000, "Not a WinSock error"},
    {10072, "Not a WinSock error"},
    {10090, "Not a WinSock error"},
    {10094, "Not a WinSock error"},
    {11000, "Not a WinSock error"},
    {11005, "Not a WinSock error"},
};

TEST(SocketErrorText, EveryNumberOfTheTable) {
    for (const ErrorCase& c : kCases) {
        // The result is a std::string, so this compares characters and not pointers. The number is
        // added to the message because all cases share this one line.
        EXPECT_EQ(SocketErrorText(c.number), c.text) << "number " << c.number;
    }
}

TEST(SocketErrorText, FortyNineNumbersHaveATextOfTheirOwn) {
    int own = 0;
    // Runs over 12,100 numbers, from -100 to 11999, which takes in both blocks of the table, 10009
    // to 10093 and 11001 to 11004. Giving 10004 a text, for example, would raise the count to 50.
    for (int number = -100; number < 12000; ++number) {
        if (SocketErrorText(number) != "Not a WinSock error") ++own;
    }
    EXPECT_EQ(own, 49);
}

}  // namespace
