#include "ddelink/client_link.h"

#include <gtest/gtest.h>

namespace {

TEST(SplitWinSockDir, FirstSemicolonSplits) {
    struct {
        const char* answer;
        const char* dir;
        const char* work;
    } cases[] = {
        {"C:\\NET;C:\\TMP", "C:\\NET", "C:\\TMP"},
        {"C:\\NET", "C:\\NET", ""},
        {"", "", ""},
        {";C:\\TMP", "", "C:\\TMP"},
        {"C:\\NET;", "C:\\NET", ""},
        {"a;b;c", "a", "b;c"},
        {" C:\\NET ; C:\\TMP ", " C:\\NET ", " C:\\TMP "},  // kept as sent; the loader trims
    };
    for (const auto& c : cases) {
        std::string dir = "old", work = "old";
        SplitWinSockDir(c.answer, dir, work);
        EXPECT_EQ(dir, c.dir) << c.answer;
        EXPECT_EQ(work, c.work) << c.answer;
    }
}

TEST(SocketLoggingAnswer, FirstLetterYAfterTrimming) {
    struct {
        const char* answer;
        bool on;
    } cases[] = {
        {"Y", true},   {" y ", true}, {"yes", true},  {"YES", true},      {"N", false},
        {"ok", false}, {"", false},   {"   ", false}, {"no, yes", false}, {"\ty", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SocketLoggingAnswer(c.answer), c.on) << "'" << c.answer << "'";
}

TEST(HandOverFileName, BackslashOnlyWhenNeeded) {
    struct {
        const char* spool;
        const char* file;
    } cases[] = {
        {"D:", "D:\\~dvprecv.dat"},
        {"D:\\SPOOL\\", "D:\\SPOOL\\~dvprecv.dat"},
        {"D:\\SPOOL", "D:\\SPOOL\\~dvprecv.dat"},
        {"", "~dvprecv.dat"},
        {"/var/spool/dv", "/var/spool/dv\\~dvprecv.dat"},
    };
    for (const auto& c : cases) EXPECT_EQ(HandOverFileName(c.spool), c.file) << c.spool;
}

TEST(CombineMailHosts, EachFallsBackOnTheOther) {
    struct {
        const char* mail;
        const char* send;
        const char* mailAfter;
        const char* sendAfter;
    } cases[] = {
        {"mx", "", "mx", "mx"},
        {"", "out", "out", "out"},
        {"mx", "out", "mx", "out"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        std::string mail = c.mail, send = c.send;
        CombineMailHosts(mail, send);
        EXPECT_EQ(mail, c.mailAfter);
        EXPECT_EQ(send, c.sendAfter);
    }
}

}  // namespace
