#include "client/client_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

bool Parse(std::vector<const char*> args, TClientOptions& options, std::string& error) {
    args.insert(args.begin(), "dvrecv");
    return ParseClientOptions(static_cast<int>(args.size()), const_cast<char**>(args.data()), options, error);
}

TEST(ClientOptions, DefaultsAndValues) {
    TClientOptions options;
    std::string error;
    ASSERT_TRUE(Parse({"--mail-host", "127.1.2.3", "--socket-logging= y ", "--server-options", "-m -i",
                       "--cancel-after", "5", "--no-start", "--print-requests"},
                      options, error))
        << error;
    EXPECT_EQ(options.mailHost, "127.1.2.3");
    EXPECT_EQ(options.socketLogging, " y ");
    EXPECT_EQ(options.serverOptions, "-m -i");
    EXPECT_EQ(options.cancelAfter, 5);
    EXPECT_EQ(options.shutdownAfter, -1);
    EXPECT_FALSE(options.startService);
    EXPECT_TRUE(options.printRequests);
    EXPECT_EQ(options.downloadDir, "DL");
}

TEST(ClientOptions, ItemAssignmentsTakeThePrefix) {
    TClientOptions options;
    std::string error;
    ASSERT_TRUE(Parse({"--delay-request", "REQ_TimeZone=3", "--answer", "Dorvane_REQ_UserName=a=b",
                       "--advise", "RecvMessage", "--execute-when", "Alive=Dorvane_ServiceStart"},
                      options, error))
        << error;
    ASSERT_EQ(options.delays.size(), 1u);
    EXPECT_EQ(options.delays[0].first, "Dorvane_REQ_TimeZone");
    EXPECT_EQ(options.delays[0].second, 3);
    ASSERT_EQ(options.answers.size(), 1u);
    EXPECT_EQ(options.answers[0].first, "Dorvane_REQ_UserName");
    EXPECT_EQ(options.answers[0].second, "a=b");
    EXPECT_EQ(options.adviseItems, std::vector<std::string>{"Dorvane_RecvMessage"});
    ASSERT_EQ(options.executeWhen.size(), 1u);
    EXPECT_EQ(options.executeWhen[0].first, "Dorvane_Alive");
}

TEST(ClientOptions, BadCommandLinesAreRefused) {
    const std::vector<std::vector<const char*>> bad = {
        {"--password"},
        {"--mail-host"},
        {"--cancel-after", "soon"},
        {"--cancel-after", "-1"},
        {"--delay-request", "x"},
        {"--answer", "=text"},
        {"extra"},
    };
    for (const auto& args : bad) {
        TClientOptions options;
        std::string error;
        EXPECT_FALSE(Parse(args, options, error)) << args[0];
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
