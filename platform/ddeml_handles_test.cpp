// Instances, string handles and data handles of the DDE management library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ddeml.h"
#include "platform/ddeml_testing.h"

namespace {

using ddeml::testing::PrivateRuntimeDir;

// DdeInitialize refuses a null callback, so the tests pass this one, which answers 0 to whatever
// it is called with.
HDDEDATA IgnoreAll(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD) {
    return 0;
}

class DdemlHandles : public ::testing::Test {
  protected:
    // instance_ is still 0 here, which asks for a new instance; a nonzero value would ask to
    // reinitialise an existing one.
    void SetUp() override { ASSERT_EQ(DdeInitialize(&instance_, IgnoreAll, 0, 0), DMLERR_NO_ERROR); }
    void TearDown() override {
        // A test that ends the instance itself sets instance_ to 0, which keeps it from being
        // ended twice.
        if (instance_ != 0) DdeUninitialize(instance_);
    }
    // As a member it is constructed before SetUp starts the instance and destroyed only after
    // TearDown has ended it.
    PrivateRuntimeDir runtime_;
    DWORD instance_ = 0;
};

TEST_F(DdemlHandles, InitializeRefusesBadArguments) {
    DWORD id = 0;
    EXPECT_EQ(DdeInitialize(nullptr, IgnoreAll, 0, 0), DMLERR_INVALIDPARAMETER);
    EXPECT_EQ(DdeInitialize(&id, nullptr, 0, 0), DMLERR_INVALIDPARAMETER);
    // The last argument has to be 0; the rest of this call is valid, so that argument alone causes
    // the refusal.
    EXPECT_EQ(DdeInitialize(&id, IgnoreAll, 0, 1), DMLERR_INVALIDPARAMETER);
    // A nonzero id must name a live instance. It is refused rather than treated like 0 and
    // replaced by a new one.
    id = 0x12345678;  // not a live instance
    EXPECT_EQ(DdeInitialize(&id, IgnoreAll, 0, 0), DMLERR_INVALIDPARAMETER);
}

TEST_F(DdemlHandles, ASecondInstanceAndReinitialisation) {
    DWORD second = 0;
    ASSERT_EQ(DdeInitialize(&second, IgnoreAll, APPCMD_CLIENTONLY, 0), DMLERR_NO_ERROR);
    EXPECT_NE(second, instance_);
    // The id goes in through a copy, so the comparison with second would reveal a reinitialisation
    // that handed out a new id.
    DWORD same = second;
    EXPECT_EQ(DdeInitialize(&same, IgnoreAll, 0, 0), DMLERR_NO_ERROR);
    EXPECT_EQ(same, second);
    EXPECT_TRUE(DdeUninitialize(second));
    EXPECT_FALSE(DdeUninitialize(second));
}

TEST_F(DdemlHandles, CallsOnAnEndedInstanceFail) {
    // The id is copied because instance_ has to become 0 for TearDown, while the calls below still
    // need the ended value.
    const DWORD ended = instance_;
    ASSERT_TRUE(DdeUninitialize(instance_));
    instance_ = 0;
    EXPECT_EQ(DdeGetLastError(ended), DMLERR_DLL_NOT_INITIALIZED);
    EXPECT_EQ(DdeCreateStringHandle(ended, "Name", CP_WINANSI), 0u);
    EXPECT_EQ(DdeNameService(ended, 0, 0, DNS_UNREGISTER), 0u);
    EXPECT_EQ(DdeGetLastError(0), DMLERR_DLL_NOT_INITIALIZED);
}

TEST_F(DdemlHandles, LastErrorIsClearedWhenRead) {
    // The null text is there to set an error; the first read returns it and resets it, so the
    // second read finds none.
    EXPECT_EQ(DdeCreateStringHandle(instance_, nullptr, CP_WINANSI), 0u);
    EXPECT_EQ(DdeGetLastError(instance_), DMLERR_INVALIDPARAMETER);
    EXPECT_EQ(DdeGetLastError(instance_), DMLERR_NO_ERROR);
}

TEST_F(DdemlHandles, OneHandlePerNameWithoutRegardToCase) {
    const HSZ a = DdeCreateStringHandle(instance_, "Dorvane_SMTP", CP_WINANSI);
    const HSZ b = DdeCreateStringHandle(instance_, "DORVANE_smtp", CP_WINANSI);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(DdeCmpStringHandles(a, b), 0);
    // The text is the one first given; the handle lives until its last reference is freed.
    EXPECT_EQ(ddeml::testing::HszText(instance_, a), "Dorvane_SMTP");
    // The two creations made two references. This free leaves one, the keep below makes it two
    // again, and the next two frees bring it to none, so the third in that row fails.
    EXPECT_TRUE(DdeFreeStringHandle(instance_, a));
    EXPECT_EQ(ddeml::testing::HszText(instance_, a), "Dorvane_SMTP");
    EXPECT_TRUE(DdeKeepStringHandle(instance_, a));
    EXPECT_TRUE(DdeFreeStringHandle(instance_, a));
    EXPECT_TRUE(DdeFreeStringHandle(instance_, a));
    EXPECT_FALSE(DdeFreeStringHandle(instance_, a));
    EXPECT_EQ(DdeGetLastError(instance_), DMLERR_INVALIDPARAMETER);
    EXPECT_FALSE(DdeKeepStringHandle(instance_, a));
}

TEST_F(DdemlHandles, ANameAddedAgainAndAgainKeepsItsCountsAndDiesWithItsLastReference) {
    // The same text many times in a row (as every frame of a stream adds its item), then a name that
    // differs in case, then the name again once it has died: each answer is the table's own.
    const HSZ a = DdeCreateStringHandle(instance_, "Dorvane_Progress", CP_WINANSI);
    ASSERT_NE(a, 0u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(DdeCreateStringHandle(instance_, "Dorvane_Progress", CP_WINANSI), a);
    EXPECT_EQ(DdeCreateStringHandle(instance_, "DORVANE_progress", CP_WINANSI), a);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(DdeFreeStringHandle(instance_, a)) << i;
    EXPECT_FALSE(DdeKeepStringHandle(instance_, a));  // five references, five frees: gone
    // The name is entered afresh, so this spelling becomes its text and the one from the first
    // life is forgotten. The new handle differs from a, so a caller still holding the dead handle
    // cannot reach the new entry by it.
    const HSZ again = DdeCreateStringHandle(instance_, "dorvane_PROGRESS", CP_WINANSI);
    EXPECT_NE(again, a);
    EXPECT_EQ(ddeml::testing::HszText(instance_, again), "dorvane_PROGRESS");
    EXPECT_EQ(DdeCreateStringHandle(instance_, "Dorvane_Progress", CP_WINANSI), again);
    EXPECT_EQ(ddeml::testing::HszText(instance_, again), "dorvane_PROGRESS");
}

TEST_F(DdemlHandles, ManyHandlesLookedUpInTurnEachKeepTheirOwnName) {
    // More handles than the table remembers, looked up in turn, some freed meanwhile and new ones
    // made: every handle answers with its own name, or not at all once it is gone.
    std::vector<HSZ> handles;
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        names.push_back("Name" + std::to_string(i));
        handles.push_back(DdeCreateStringHandle(instance_, names.back().c_str(), CP_WINANSI));
    }
    // The second round asks again for names that the later lookups of the first round may have
    // pushed out of what the table remembers.
    for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < handles.size(); ++i)
            EXPECT_EQ(ddeml::testing::HszText(instance_, handles[i]), names[i]) << i;
    // Frees indices 0, 3, 6 and so on up to 18. Each name was created once, so a single free ends
    // it.
    for (std::size_t i = 0; i < handles.size(); i += 3)
        EXPECT_TRUE(DdeFreeStringHandle(instance_, handles[i]));
    for (int i = 20; i < 30; ++i) {
        names.push_back("Name" + std::to_string(i));
        handles.push_back(DdeCreateStringHandle(instance_, names.back().c_str(), CP_WINANSI));
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
        // The bound matters because 21, 24 and 27 also divide by 3, but those handles were made
        // after the frees and must be alive.
        const bool freed = i < 20 && i % 3 == 0;
        // HszText gives an empty string for a handle that is gone.
        EXPECT_EQ(ddeml::testing::HszText(instance_, handles[i]), freed ? "" : names[i]) << i;
        EXPECT_EQ(DdeKeepStringHandle(instance_, handles[i]), freed ? FALSE : TRUE) << i;
    }
}

TEST_F(DdemlHandles, CaseFoldingCoversTheAnsiLetters) {
    // In the ANSI code page 0xC4 and 0xE4 are one letter in two cases, as are 0xDE and 0xFE; the
    // ASCII letters are swapped in case as well, so both ranges have to fold.
    const HSZ upper = DdeCreateStringHandle(instance_, "\xC4rger\xDE", CP_WINANSI);
    const HSZ lower = DdeCreateStringHandle(instance_, "\xE4RGER\xFE", CP_WINANSI);
    EXPECT_EQ(upper, lower);
    // 0xD7 and 0xF7 lie 0x20 apart, just like the letter pairs around them, so folding the whole
    // range by adding 0x20 would wrongly merge them.
    const HSZ times = DdeCreateStringHandle(instance_, "\xD7", CP_WINANSI);
    const HSZ divide = DdeCreateStringHandle(instance_, "\xF7", CP_WINANSI);
    EXPECT_NE(times, divide);  // the multiplication and division signs are no letters
}

TEST_F(DdemlHandles, StringHandleArgumentsAreChecked) {
    struct Case {
        const char* what;
        const char* text;
        int codePage;
    };
    const std::string tooLong(DDE_MAX_NAME_CHARS + 1, 'x');
    const Case cases[] = {
        {"null text", nullptr, CP_WINANSI},
        {"empty text", "", CP_WINANSI},
        {"too long", tooLong.c_str(), CP_WINANSI},
        {"other code page", "Name", 1200},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DdeCreateStringHandle(instance_, c.text, c.codePage), 0u) << c.what;
        // Reading the error also clears it, so each row has to set its own and cannot pass on the
        // one left by the row before.
        EXPECT_EQ(DdeGetLastError(instance_), DMLERR_INVALIDPARAMETER) << c.what;
    }
    // The limit is inclusive: DDE_MAX_NAME_CHARS characters are accepted, one more was refused
    // above.
    const std::string longest(DDE_MAX_NAME_CHARS, 'y');
    EXPECT_NE(DdeCreateStringHandle(instance_, longest.c_str(), CP_WINANSI), 0u);
}

TEST_F(DdemlHandles, QueryStringGivesLengthAndCutsToTheBuffer) {
    const HSZ hsz = DdeCreateStringHandle(instance_, "Dorvane_Progress", CP_WINANSI);
    // A null buffer asks for the length, which leaves out the terminator: 7 letters, the
    // underscore and 8 letters make 16.
    EXPECT_EQ(DdeQueryString(instance_, hsz, nullptr, 0, CP_WINANSI), 16u);
    char buffer[8];
    // The filler ensures that the terminator EXPECT_STREQ relies on was written by the call. Of
    // the 8 bytes, 7 take text and the last takes the terminator.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(DdeQueryString(instance_, hsz, buffer, sizeof buffer, CP_WINANSI), 7u);
    EXPECT_STREQ(buffer, "Dorvane");
    // A real buffer of size 0 is no length query: the answer is 0, not 16.
    EXPECT_EQ(DdeQueryString(instance_, hsz, buffer, 0, CP_WINANSI), 0u);
    EXPECT_EQ(DdeQueryString(instance_, hsz + 1000, buffer, sizeof buffer, CP_WINANSI), 0u);
    EXPECT_EQ(DdeGetLastError(instance_), DMLERR_INVALIDPARAMETER);
}

TEST_F(DdemlHandles, CompareOrdersByTextWithoutRegardToCase) {
    const HSZ apple = DdeCreateStringHandle(instance_, "apple", CP_WINANSI);
    const HSZ banana = DdeCreateStringHandle(instance_, "BANANA", CP_WINANSI);
    EXPECT_EQ(DdeCmpStringHandles(apple, banana), -1);
    EXPECT_EQ(DdeCmpStringHandles(banana, apple), 1);
    // Handle 0 sorts before a real name and equals itself.
    EXPECT_EQ(DdeCmpStringHandles(0, apple), -1);
    EXPECT_EQ(DdeCmpStringHandles(0, 0), 0);
    // Handles of two instances compare by their names.
    DWORD other = 0;
    ASSERT_EQ(DdeInitialize(&other, IgnoreAll, 0, 0), DMLERR_NO_ERROR);
    const HSZ otherApple = DdeCreateStringHandle(other, "APPLE", CP_WINANSI);
    // Handles carry their instance's slot in the top byte, so the same name has different handles
    // in two instances, and the 0 below can only come from comparing the texts.
    EXPECT_NE(otherApple, apple);
    EXPECT_EQ(DdeCmpStringHandles(apple, otherApple), 0);
    DdeUninitialize(other);
}

TEST_F(DdemlHandles, CompareTakesLowerCaseLettersAndUnsignedBytes) {
    // The order of the lower-case forms, byte by byte as unsigned values, the shorter first on a
    // common prefix; the second name of each pair lives in another instance.
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    // In the first row '_' is 0x5F, between 'A' at 0x41 and 'a' at 0x61, so folding to capitals
    // would turn the result round. In the third, 0xE4 read as a signed char would be negative and
    // sort before 'z'.
    const Case cases[] = {
        {"a_", "AA", -1},             // '_' sorts before the lower-case 'a', not after 'A'
        {"Item", "ITEMS", -1},        // a prefix first
        {"z", "\xE4", -1},            // bytes above 0x7F after ASCII
        {"\xC4rger", "\xE4RGER", 0},  // Latin-1 capitals fold too
        {"\xD7", "\xF7", -1},         // the multiplication sign is no capital of the division sign
        {"Dorvane_Progress", "DORVANE_PROGRESS", 0},
    };
    DWORD other = 0;
    ASSERT_EQ(DdeInitialize(&other, IgnoreAll, 0, 0), DMLERR_NO_ERROR);
    for (const Case& c : cases) {
        // Within one instance names that differ only in case share a handle, so the rows expecting
        // 0 would pass without a look at the text; the second instance prevents that.
        const HSZ a = DdeCreateStringHandle(instance_, c.a, CP_WINANSI);
        const HSZ b = DdeCreateStringHandle(other, c.b, CP_WINANSI);
        EXPECT_EQ(DdeCmpStringHandles(a, b), c.want) << c.a << " " << c.b;
        // Swapping the arguments must flip the sign and leave 0 as it is.
        EXPECT_EQ(DdeCmpStringHandles(b, a), -c.want) << c.a << " " << c.b;
    }
    DdeUninitialize(other);
}

TEST_F(DdemlHandles, DataHandleSizeQueryOffsetAndCopy) {
    const char text[] = "0123456789";
    const HSZ item = DdeCreateStringHandle(instance_, "Item", CP_WINANSI);
    // The size is 10 although the array has 11 bytes, so the terminator stays out of the data.
    const HDDEDATA data = DdeCreateDataHandle(instance_, text, 10, 0, item, CF_TEXT, 0);
    // 0 means failure, and 1 is not accepted as a data handle either, so a real one lies above
    // both.
    ASSERT_GT(data, 1u);
    EXPECT_EQ(DdeGetData(data, nullptr, 0, 0), 10u);
    char out[16] = {};
    EXPECT_EQ(DdeGetData(data, out, 4, 3), 4u);
    EXPECT_EQ(std::string(out, 4), "3456");
    // Only 2 bytes are left from offset 8, so the copy is cut to those although 16 were asked for.
    EXPECT_EQ(DdeGetData(data, out, sizeof out, 8), 2u);
    // Offset 10 is the very end and offset 11 lies past it. Both copy 0 bytes, so the return value
    // cannot tell them apart; after the second the last error reports an invalid parameter.
    EXPECT_EQ(DdeGetData(data, out, sizeof out, 10), 0u);
    EXPECT_EQ(DdeGetData(data, out, sizeof out, 11), 0u);
    EXPECT_EQ(DdeGetLastError(instance_), DMLERR_INVALIDPARAMETER);
    DWORD size = 0;
    BYTE* bytes = DdeAccessData(data, &size);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(size, 10u);
    // The pointer leads to the handle's own bytes and not to a copy, so the change is seen by the
    // later DdeGetData.
    bytes[0] = 'X';
    EXPECT_TRUE(DdeUnaccessData(data));
    EXPECT_EQ(DdeGetData(data, out, 1, 0), 1u);
    EXPECT_EQ(out[0], 'X');
    EXPECT_TRUE(DdeFreeDataHandle(data));
    EXPECT_FALSE(DdeFreeDataHandle(data));
    EXPECT_EQ(DdeGetData(data, nullptr, 0, 0), 0u);
}

TEST_F(DdemlHandles, DataHandleFromOffsetAndWithoutSource) {
    const char text[] = "abcdef";
    // The offset applies to the source: 3 bytes from index 2 are "cde", and they start at offset 0
    // of the new handle.
    const HDDEDATA tail = DdeCreateDataHandle(instance_, text, 3, 2, 0, CF_TEXT, 0);
    char out[4] = {};
    EXPECT_EQ(DdeGetData(tail, out, 3, 0), 3u);
    EXPECT_EQ(std::string(out, 3), "cde");
    // Without a source the bytes are zeroed. The buffer still holds "cde" from the read above, so
    // the zeros found below must have been copied.
    const HDDEDATA blank = DdeCreateDataHandle(instance_, nullptr, 5, 0, 0, CF_TEXT, HDATA_APPOWNED);
    EXPECT_EQ(DdeGetData(blank, out, 4, 0), 4u);
    EXPECT_EQ(std::string(out, 4), std::string(4, '\0'));
    const HDDEDATA empty = DdeCreateDataHandle(instance_, nullptr, 0, 0, 0, CF_TEXT, 0);
    // The size starts at 7 so that the 0 has to come from the call. An empty handle still yields a
    // pointer, which leaves null to mean failure.
    DWORD size = 7;
    EXPECT_NE(DdeAccessData(empty, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(DdemlHandles, DataHandleArgumentsAreChecked) {
    // Item 0 is allowed, as the other tests show, but a nonzero item has to be a live string
    // handle.
    EXPECT_EQ(DdeCreateDataHandle(instance_, "x", 1, 0, 0xDEAD, CF_TEXT, 0), 0u);
    EXPECT_EQ(DdeGetLastError(instance_), DMLERR_INVALIDPARAMETER);
    EXPECT_EQ(DdeCreateDataHandle(instance_, "x", 1, 0, 0, CF_TEXT, 0x80), 0u);
    EXPECT_EQ(DdeGetLastError(instance_), DMLERR_INVALIDPARAMETER);
    // One byte above the limit is reported as a memory error, unlike the bad item and flags above.
    EXPECT_EQ(DdeCreateDataHandle(instance_, nullptr, DDE_MAX_DATA_BYTES + 1, 0, 0, CF_TEXT, 0), 0u);
    EXPECT_EQ(DdeGetLastError(instance_), DMLERR_MEMORY_ERROR);
    EXPECT_FALSE(DdeFreeDataHandle(0));
    EXPECT_FALSE(DdeFreeDataHandle(1));
    EXPECT_EQ(DdeAccessData(0, nullptr), nullptr);
}

TEST_F(DdemlHandles, FreedSlotsAreReusedWithANewHandle) {
    const HDDEDATA first = DdeCreateDataHandle(instance_, "a", 1, 0, 0, CF_TEXT, 0);
    ASSERT_TRUE(DdeFreeDataHandle(first));
    const HDDEDATA second = DdeCreateDataHandle(instance_, "b", 1, 0, 0, CF_TEXT, 0);
    // Were the two values equal, a caller still holding the freed handle would read the new data
    // through it.
    EXPECT_NE(first, second);
    EXPECT_EQ(DdeGetData(first, nullptr, 0, 0), 0u);  // the old handle stays dead
    EXPECT_EQ(DdeGetData(second, nullptr, 0, 0), 1u);
}

TEST_F(DdemlHandles, NameServiceArguments) {
    DWORD client = 0;
    ASSERT_EQ(DdeInitialize(&client, IgnoreAll, APPCMD_CLIENTONLY, 0), DMLERR_NO_ERROR);
    const HSZ name = DdeCreateStringHandle(client, "ClientName", CP_WINANSI);
    // The name is valid, so the refusal comes from the instance being client-only, and it is
    // reported as a usage error rather than a bad parameter.
    EXPECT_EQ(DdeNameService(client, name, 0, DNS_REGISTER), 0u);
    EXPECT_EQ(DdeGetLastError(client), DMLERR_DLL_USAGE);
    DdeUninitialize(client);

    // Registering needs a name, whereas unregistering with 0 is accepted and means every name.
    EXPECT_EQ(DdeNameService(instance_, 0, 0, DNS_REGISTER), 0u);
    EXPECT_EQ(DdeGetLastError(instance_), DMLERR_INVALIDPARAMETER);
    const HSZ service = DdeCreateStringHandle(instance_, "Service", CP_WINANSI);
    EXPECT_NE(DdeNameService(instance_, service, 0, DNS_REGISTER), 0u);
    EXPECT_NE(DdeNameService(instance_, service, 0, DNS_REGISTER), 0u);  // twice is once
    // Registrations are not counted the way string references are: after two registrations one
    // removal is enough, and the next fails.
    EXPECT_NE(DdeNameService(instance_, service, 0, DNS_UNREGISTER), 0u);
    EXPECT_EQ(DdeNameService(instance_, service, 0, DNS_UNREGISTER), 0u);
    EXPECT_EQ(DdeGetLastError(instance_), DMLERR_INVALIDPARAMETER);
    EXPECT_NE(DdeNameService(instance_, 0, 0, DNS_UNREGISTER), 0u);  // all names (here none)
    // The command has to ask for registering or unregistering; 0 does neither.
    EXPECT_EQ(DdeNameService(instance_, service, 0, 0), 0u);
}

}  // namespace
