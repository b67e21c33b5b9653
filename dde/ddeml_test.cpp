#include "dde/ddeml.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "dde/log_dde.h"

namespace {

struct ErrorTextCase {
    UINT error;
    const char* text;
};

const ErrorTextCase kErrorTexts[] = {
    {0x4000, "DDE Error 16384 (0x4000) :DMLERR_ADVACKTIMEOUT"},
    {0x4001, "DDE Error 16385 (0x4001) :DMLERR_BUSY"},
    {0x4002, "DDE Error 16386 (0x4002) :DMLERR_DATAACKTIMEOUT"},
    {0x4003, "DDE Error 16387 (0x4003) :DMLERR_DLL_NOT_INITIALIZED"},
    {0x4004, "DDE Error 16388 (0x4004) :DMLERR_DLL_USAGE"},
    {0x4005, "DDE Error 16389 (0x4005) :DMLERR_EXECACKTIMEOUT"},
    {0x4006, "DDE Error 16390 (0x4006) :DMLERR_INVALIDPARAMETER"},
    {0x4007, "DDE Error 16391 (0x4007) :DMLERR_LOW_MEMORY"},
    {0x4008, "DDE Error 16392 (0x4008) :DMLERR_MEMORY_ERROR"},
    {0x4009, "DDE Error 16393 (0x4009) :DMLERR_NOTPROCESSED"},
    {0x400A, "DDE Error 16394 (0x400a) :DMLERR_NO_CONV_ESTABLISHED"},
    {0x400B, "DDE Error 16395 (0x400b) :DMLERR_POKEACKTIMEOUT"},
    {0x400C, "DDE Error 16396 (0x400c) :DMLERR_POSTMSG_FAILED"},
    {0x400D, "DDE Error 16397 (0x400d) :DMLERR_REENTRANCY"},
    {0x400E, "DDE Error 16398 (0x400e) :DMLERR_SERVER_DIED"},
    {0x400F, "DDE Error 16399 (0x400f) :DMLERR_SYS_ERROR"},
    {0x4010, "DDE Error 16400 (0x4010) :DMLERR_UNADVACKTIMEOUT"},
    {0x4011, "DDE Error 16401 (0x4011) :DMLERR_UNFOUND_QUEUE_ID"},
    {0, "DDE Error 0 (0x0) :Unknown error"},
    {0x3FFF, "DDE Error 16383 (0x3fff) :Unknown error"},
    {0x4012, "DDE Error 16402 (0x4012) :Unknown error"},
    {0xFFFFFFFF, "DDE Error 4294967295 (0xffffffff) :Unknown error"},
};

TEST(DdeErrorText, EveryNameAndUnknownNumbers) {
    for (const ErrorTextCase& c : kErrorTexts)
        EXPECT_EQ(DdeErrorText(c.error), c.text) << "error " << c.error;
}

TEST(DdeErrorRecord, TwoLinesWithCrLf) {
    std::ostringstream out;
    WriteDdeErrorRecord(out, DMLERR_NO_CONV_ESTABLISHED, "DDe Connect");
    EXPECT_EQ(out.str(), "DDE Error 16394 (0x400a) :DMLERR_NO_CONV_ESTABLISHED\r\n  -- :DDe Connect\r\n");
}

TEST(DdeLogFileName, ExtensionReplacedOrFixedName) {
    struct {
        const char* module;
        const char* name;
    } cases[] = {
        {"C:\\MAIL\\SERVER.EXE", "C:\\MAIL\\SERVER.dde"},
        {"/opt/dorvane/bin/smtprv.exe", "/opt/dorvane/bin/smtprv.dde"},
        {"a.exe", "a.dde"},
        {"abcd", ".dde"},
        {"abc", "dde.dde"},
        {"", "dde.dde"},
    };
    for (const auto& c : cases) EXPECT_EQ(DdeLogFileName(c.module), c.name) << c.module;
}

// The program's trace is not opened during static start-up: a second instance that is refused never
// touches the running one's file. An explicit path opens at once, truncating what an earlier run left.
TEST(TLogDDE, OpenedOnlyWhenAskedAndThenStartedAfresh) {
    EXPECT_FALSE(DdeLog.is_open());
    EXPECT_FALSE(TLogDDE().is_open());

    char pattern[] = "/tmp/ddelink-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    { std::ofstream(dir + "/server.dde", std::ios::binary) << "Version 1.0\r\nan earlier run's record\r\n"; }
    {
        TLogDDE log(dir + "/server.exe");
        EXPECT_TRUE(log.is_open());
        EXPECT_EQ(log.FileName(), dir + "/server.dde");
        WriteDdeErrorRecord(log, DMLERR_NO_CONV_ESTABLISHED, "DDe Connect");
    }
    std::ifstream in(dir + "/server.dde", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text,
              "Version 1.0\r\nDDE Error 16394 (0x400a) :DMLERR_NO_CONV_ESTABLISHED\r\n  -- :DDe Connect\r\n");
    std::filesystem::remove_all(dir);
}

// Without an initialised instance every handle operation fails in DDEML; the empty cases must not even
// call it.
TEST(THSZ, FreeOfEmptyHandleSucceedsWithoutCall) {
    THSZ empty(true);
    EXPECT_TRUE(empty.Free());
    EXPECT_EQ(empty.Handle(), 0u);
    THDDEDATA data(static_cast<HDDEDATA>(0));
    EXPECT_TRUE(data.Free());
}

TEST(THSZ, CopiesBorrowTheHandle) {
    THSZ borrowed(static_cast<HSZ>(42), false);
    THSZ copy(borrowed);
    EXPECT_EQ(copy.Handle(), 42u);
    EXPECT_FALSE(copy.Owned());
}

TEST(THDDEDATA, EmptyTextCreatesNothing) {
    THDDEDATA data(static_cast<HDDEDATA>(0));
    EXPECT_EQ(data.CreateFromText("", 0, 0, CF_TEXT, 0), 0u);
    EXPECT_EQ(data.Handle(), 0u);
}

}  // namespace
