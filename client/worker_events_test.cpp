#include "client/worker_events.h"

#include <gtest/gtest.h>

#include "client/console.h"

namespace {

TEST(WorkerEvents, FieldsComeBackAsSentWithoutTabsOrLineEnds) {
    const std::string line = EncodeEvent("stored", {"2048", "a\tsubject\r\nwith breaks", "/m/new/x"});
    EXPECT_EQ(line, "stored\t2048\ta subject  with breaks\t/m/new/x\n");
    TWorkerEvent event;
    ASSERT_TRUE(DecodeEvent(std::string_view(line).substr(0, line.size() - 1), event));
    EXPECT_EQ(event.kind, "stored");
    ASSERT_EQ(event.fields.size(), 3u);
    EXPECT_EQ(event.fields[1], "a subject  with breaks");
    EXPECT_EQ(event.fields[2], "/m/new/x");

    ASSERT_TRUE(DecodeEvent("refused", event));
    EXPECT_EQ(event.kind, "refused");
    EXPECT_TRUE(event.fields.empty());
    ASSERT_TRUE(DecodeEvent("status\t\t\t", event));
    EXPECT_EQ(event.fields.size(), 3u);
    EXPECT_FALSE(DecodeEvent("", event));
    // A long field is cut so that the line stays one atomic write.
    EXPECT_EQ(EncodeEvent("note", {std::string(10000, 'x')}).size(), kMaxEventLine);
}

TEST(HumanBytes, SizesAsAPersonReadsThem) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},         {1, "1 byte"},         {999, "999 bytes"}, {1000, "1.0 kB"},
        {2048, "2.0 kB"},       {999949, "999.9 kB"},  {999950, "1.0 MB"}, {52695685, "52.7 MB"},
        {1300000000, "1.3 GB"}, {~0ULL, "18446.7 PB"},
    };
    for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
