/*
 * Drives the table with made-up descriptor numbers, which works because the table stores them and
 * makes no system call on them. Each test starts with a table of its own, so numbering begins at
 * 1, and reads entries back through Find to see what a call really stored.
 */
#include "winsock/socket_table.h"

#include <gtest/gtest.h>

#include "winsock/winsock.h"

namespace {

TEST(SocketTable, NumbersAreSmallAndReused) {
    wsock::TSocketTable table;
    wsock::TSocketTable::Entry e;
    e.fd = 7;
    const unsigned a = table.Add(e);
    e.fd = 8;
    const unsigned b = table.Add(e);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(table.Remove(a), 7);
    EXPECT_EQ(table.Remove(a), -1);
    wsock::TSocketTable::Entry found;
    EXPECT_FALSE(table.Find(a, found));
    e.fd = 9;
    // Slot 2 is still taken, so getting number 1 back shows that the search starts from the lowest
    // slot.
    EXPECT_EQ(table.Add(e), a);
    ASSERT_TRUE(table.Find(b, found));
    EXPECT_EQ(found.fd, 8);
    EXPECT_FALSE(table.Find(0, found));
    EXPECT_FALSE(table.Find(INVALID_SOCKET, found));
}

TEST(SocketTable, FullTableRefuses) {
    wsock::TSocketTable table;
    wsock::TSocketTable::Entry e;
    for (unsigned i = 0; i < wsock::TSocketTable::kMaxSockets; ++i) {
        e.fd = static_cast<int>(100 + i);
        ASSERT_NE(table.Add(e), 0u);
    }
    // The descriptor is still 1123 from the last round, 100 + 1023; the refusal comes from the
    // lack of a free slot, not from the repeated number.
    EXPECT_EQ(table.Add(e), 0u);
    // Keeps the error value outside the range of valid socket numbers.
    EXPECT_LT(wsock::TSocketTable::kMaxSockets, INVALID_SOCKET);
    EXPECT_EQ(table.RemoveAll().size(), wsock::TSocketTable::kMaxSockets);
    EXPECT_EQ(table.Add(e), 1u);
}

TEST(SocketTable, ModeIsKept) {
    wsock::TSocketTable table;
    wsock::TSocketTable::Entry e;
    e.fd = 3;
    const unsigned s = table.Add(e);
    wsock::TSocketTable::Entry found;
    ASSERT_TRUE(table.Find(s, found));
    EXPECT_FALSE(found.nonBlocking);
    EXPECT_TRUE(table.SetNonBlocking(s, true));
    ASSERT_TRUE(table.Find(s, found));
    EXPECT_TRUE(found.nonBlocking);
    // 99 lies within 1 to kMaxSockets, so this reaches the check for a free slot, not the range
    // check.
    EXPECT_FALSE(table.SetNonBlocking(99, true));
}

// One entry at a time is a handle on an inherited socket; once it is removed another may be.
TEST(SocketTable, AnInheritedSocketHasOneHandleAtATime) {
    using Adoption = wsock::TSocketTable::Adoption;
    wsock::TSocketTable table;
    wsock::TSocketTable::Entry e;
    e.fd = 10;
    const unsigned a = table.Add(e);
    e.fd = 11;
    const unsigned b = table.Add(e);

    wsock::TSocketTable::AdoptResult r = table.Adopt(a, 20, 3);
    EXPECT_EQ(r.adoption, Adoption::Adopted);
    EXPECT_EQ(r.oldFd, 10);
    wsock::TSocketTable::Entry found;
    ASSERT_TRUE(table.Find(a, found));
    EXPECT_EQ(found.fd, 20);
    EXPECT_EQ(found.inherited, 3);

    // A refused adoption must leave b as it was, with descriptor 11 and no inherited socket.
    r = table.Adopt(b, 21, 3);
    EXPECT_EQ(r.adoption, Adoption::InUse);
    EXPECT_EQ(r.oldFd, -1);
    ASSERT_TRUE(table.Find(b, found));
    EXPECT_EQ(found.fd, 11);
    EXPECT_EQ(found.inherited, -1);
    EXPECT_EQ(table.Adopt(b, 22, 4).adoption, Adoption::Adopted);  // another inherited socket
    EXPECT_EQ(table.Adopt(99, 23, 5).adoption, Adoption::NoSocket);

    EXPECT_EQ(table.Remove(a), 20);
    e.fd = 12;
    const unsigned c = table.Add(e);
    ASSERT_TRUE(table.Find(c, found));
    EXPECT_EQ(found.inherited, -1);  // a number used again starts as a socket of its own
    EXPECT_EQ(table.Adopt(c, 24, 3).adoption, Adoption::Adopted);
}

}  // namespace
