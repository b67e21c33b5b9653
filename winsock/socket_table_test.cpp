/*
 * Checks how the table gives out, reuses and refuses numbers, and that the blocking mode is stored
 * per entry. The descriptors are made-up integers, which works because the table only stores them
 * and makes no system call on them.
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
    // Slot 1 is free again while 2 is taken, so the lowest free number comes back.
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
    EXPECT_EQ(table.Add(e), 0u);
    // No valid number can be mistaken for INVALID_SOCKET.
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
    // 99 is within range but its slot is free, so this tests the empty slot rather than the
    // bounds.
    EXPECT_FALSE(table.SetNonBlocking(99, true));
}

}  // namespace
