/*
 * Checks the mapping between DOS path texts and POSIX paths in both directions, against drive
 * roots the tests set themselves. Before each test the fixture gives D: a root through the
 * environment and F: one through SetDriveRoot, and leaves C: and E: without a variable. Both kinds
 * of setting belong to the whole process, so a root changed inside a test outlives it unless it is
 * put back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/files.h"

namespace {

class DosPathsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("DORVANE_DRIVE_C");
        ::unsetenv("DORVANE_DRIVE_E");
        ::setenv("DORVANE_DRIVE_D", "/srv/mail", 1);
        // The slash at the end shows that joining does not double the separator: F:\x gives
        // /data/f/x.
        platform::SetDriveRoot('F', "/data/f/");
    }
    void TearDown() override {
        ::unsetenv("DORVANE_DRIVE_D");
        // An empty root marks the drive as removed; it does not bring back a lookup in the
        // environment.
        platform::SetDriveRoot('F', "");
    }
};

struct PathCase {
    const char* dos;
    const char* posix;  // null: the text cannot be mapped
};

TEST_F(DosPathsTest, MapsTheFormsTheSystemUses) {
    const PathCase cases[] = {
        {"C:\\MAIL", "/MAIL"},
        {"C:\\", "/"},
        {"C:", "/"},
        {"c:\\net\\winsock.dll", "/net/winsock.dll"},
        {"D:", "/srv/mail"},
        {"D:\\", "/srv/mail"},
        {"D:report.txt", "/srv/mail/report.txt"},
        {"D:\\SPOOL\\~dvprecv.dat", "/srv/mail/SPOOL/~dvprecv.dat"},
        {"d:\\spool", "/srv/mail/spool"},
        {"F:\\x", "/data/f/x"},
        {"DL\\x.bin", "DL/x.bin"},
        {"\\SPOOL\\x.dat", "/SPOOL/x.dat"},
        {"\\\\server\\share", nullptr},
        {"smtprv.log", "smtprv.log"},
        {"/tmp/a\\b", "/tmp/a/b"},  // a name joined to a POSIX directory by the system
        {"/var/spool/mail", "/var/spool/mail"},
        {"E:\\x", nullptr},
        {"", nullptr},
    };
    for (const PathCase& c : cases) {
        // A refused text must leave the caller's string as it was, which this marker makes
        // visible.
        std::string out = "untouched";
        const bool ok = platform::DosToPosixPath(c.dos, out);
        if (c.posix == nullptr) {
            EXPECT_FALSE(ok) << c.dos;
            EXPECT_EQ(out, "untouched") << c.dos;
        } else {
            EXPECT_TRUE(ok) << c.dos;
            EXPECT_EQ(out, c.posix) << "got " << out << ", want " << c.posix << " for " << c.dos;
        }
    }
}

TEST_F(DosPathsTest, DriveRootsAreSettings) {
    std::string out;
    ::setenv("DORVANE_DRIVE_C", "/chroot", 1);
    ASSERT_TRUE(platform::DosToPosixPath("C:\\MAIL", out));
    EXPECT_EQ(out, "/chroot/MAIL");
    ASSERT_TRUE(platform::DosToPosixPath("\\NET\\winsock.dll", out));  // rooted on the current drive, C:
    EXPECT_EQ(out, "/chroot/NET/winsock.dll");
    ::unsetenv("DORVANE_DRIVE_C");
    // The entry is found before the environment and the built-in "/" for C: are tried, so its
    // empty root refuses the drive.
    platform::SetDriveRoot('C', "");  // removed for this process: C: no longer maps
    EXPECT_FALSE(platform::DosToPosixPath("C:\\MAIL", out));
    platform::SetDriveRoot('C', "/");
    ASSERT_TRUE(platform::DosToPosixPath("C:\\MAIL", out));
    EXPECT_EQ(out, "/MAIL");
}

TEST_F(DosPathsTest, RefusesTextsNoFileCanHave) {
    std::string out;
    // The explicit length 3 keeps the zero byte in the string; built from the literal alone, it
    // would end at "a".
    EXPECT_FALSE(platform::DosToPosixPath(std::string("a\0b", 3), out));
    EXPECT_FALSE(platform::DosToPosixPath(std::string(5000, 'a'), out));
}

TEST_F(DosPathsTest, PosixPathsGetTheDriveWithTheLongestRoot) {
    std::string dos;
    ASSERT_TRUE(platform::PosixToDosPath("/srv/mail/bin/smtprv.exe", dos));
    EXPECT_EQ(dos, "D:\\bin\\smtprv.exe");
    // /srv/mail is a prefix of this text too, but the next character is "b" and not a slash, so D:
    // is passed over and C: with root "/" names it.
    ASSERT_TRUE(platform::PosixToDosPath("/srv/mailbox/x", dos));
    EXPECT_EQ(dos, "C:\\srv\\mailbox\\x");
    EXPECT_FALSE(platform::PosixToDosPath("relative/x", dos));
    EXPECT_FALSE(platform::PosixToDosPath("/a\\b", dos));
    std::string back;
    ASSERT_TRUE(platform::PosixToDosPath("/srv/mail/x.dde", dos));
    ASSERT_TRUE(platform::DosToPosixPath(dos, back));
    EXPECT_EQ(back, "/srv/mail/x.dde");
}

}  // namespace
