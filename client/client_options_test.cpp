/*
 * Checks the command line through ParseClientOptions, the same entry the program uses, with
 * argument lists written out in the tests. The cases cover plain values, the prefixing of items,
 * refused input, the grouping of the help text and the number of servers. Most tests are tables,
 * with a fresh TClientOptions for each row so that no setting carries over to the next.
 */
#include "client/client_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Puts a program name in front, because argv[0] is not read as an option. The list is taken by
// value, so the insertion does not change the caller's table; the const_cast only fits the type of
// main's argv.
bool Parse(std::vector<const char*> args, TClientOptions& options, std::string& error) {
    args.insert(args.begin(), "dvrecv");
    return ParseClientOptions(static_cast<int>(args.size()), const_cast<char**>(args.data()), options, error);
}

// Values must arrive unchanged: " y " keeps its spaces, and "-m -i" is taken as the value of
// --server-options although it begins with a dash.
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
    // Options that were not given keep their initial values, here -1 for never and, below, the
    // default folder.
    EXPECT_EQ(options.shutdownAfter, -1);
    EXPECT_FALSE(options.startService);
    EXPECT_TRUE(options.printRequests);
    EXPECT_EQ(options.downloadDir, "DL");
}

// Items are given both with and without the prefix, and each must end up with exactly one. The
// value "a=b" shows that only the first '=' separates item from text.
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
    // Only the item is prefixed; the command after '=' is stored as typed.
    EXPECT_EQ(options.executeWhen[0].first, "Dorvane_Alive");
}

// Some rows fail inside CLI11: an unknown option, a missing value, a stray word, or a number that
// is malformed or out of range. The others parse and fail in the checks afterwards, such as
// "=text" with its empty item or --verbose together with --quiet. Both ways must leave a message
// in error.
TEST(ClientOptions, BadCommandLinesAreRefused) {
    const std::vector<std::vector<const char*>> bad = {
        {"--password"},
        {"--mail-host"},
        {"--cancel-after", "soon"},
        {"--cancel-after", "-1"},
        {"--delay-request", "x"},
        {"--answer", "=text"},
        {"extra"},
        {"--port", "0"},
        {"--port", "65536"},
        {"--port", "smtp"},
        {"--verbose", "--quiet"},
        {"--execute-when", "Alive"},
        {"--delay-request", "REQ_TimeZone=soon"},
    };
    for (const auto& args : bad) {
        TClientOptions options;
        std::string error;
        EXPECT_FALSE(Parse(args, options, error)) << args[0];
        EXPECT_FALSE(error.empty());
    }
}

// The options of receiving and showing, each with the field it must set.
struct FieldCase {
    std::vector<const char*> args;
    // A plain function pointer, so the lambdas in the table can capture nothing and judge the
    // options by their argument alone.
    bool (*check)(const TClientOptions&);
};

// The first row has no arguments and pins the defaults, without which a row like --keep-serving
// could pass for a field that was true from the start.
TEST(ClientOptions, ReceivingOptionsSetTheirFields) {
    const std::vector<FieldCase> cases = {
        {{},
         [](const TClientOptions& o) {
             return !o.keepServing && o.port == 0 && o.sync && !o.keepDownloads && !o.refuseMessages &&
                    o.output == TOutputMode::Auto && o.rawDir.empty() && o.dumpFile.empty();
         }},
        {{"--keep-serving"}, [](const TClientOptions& o) { return o.keepServing; }},
        {{"--port", "2526"}, [](const TClientOptions& o) { return o.port == 2526; }},
        {{"--port=65535"}, [](const TClientOptions& o) { return o.port == 65535; }},
        {{"--no-fsync"}, [](const TClientOptions& o) { return !o.sync; }},
        {{"--keep-downloads"}, [](const TClientOptions& o) { return o.keepDownloads; }},
        {{"--refuse-messages"}, [](const TClientOptions& o) { return o.refuseMessages; }},
        {{"--raw-dir", "raw dir"}, [](const TClientOptions& o) { return o.rawDir == "raw dir"; }},
        {{"--dump", "a.dvm"}, [](const TClientOptions& o) { return o.dumpFile == "a.dvm"; }},
        {{"--verbose"}, [](const TClientOptions& o) { return o.output == TOutputMode::Verbose; }},
        {{"--quiet"}, [](const TClientOptions& o) { return o.output == TOutputMode::Quiet; }},
        // A later value overrides an earlier one, as the test fixtures rely on.
        {{"--winsock-dir", "a", "--winsock-dir", "b"},
         [](const TClientOptions& o) { return o.winsockDir == "b"; }},
        {{"--start-timeout", "0"}, [](const TClientOptions& o) { return o.startTimeout == 1; }},
        {{"--execute", "A", "--execute", "B"},
         [](const TClientOptions& o) {
             return o.commands == std::vector<std::string>{"A", "B"};
         }},
    };
    for (const FieldCase& c : cases) {
        TClientOptions options;
        std::string error;
        std::string line;
        // The arguments are joined only to name the failing row in the test output.
        for (const char* arg : c.args) line += std::string(arg) + " ";
        ASSERT_TRUE(Parse(c.args, options, error)) << line << error;
        EXPECT_TRUE(c.check(options)) << line;
    }
}

// Compares positions in the text: a user's option must first appear before the word "Testing", and
// a testing option after it. A help text in the user's groups that mentions a testing option by
// name would therefore fail here.
TEST(ClientOptions, HelpGroupsTheUsersOptionsApartFromTheTestingOnes) {
    TClientOptions options;
    std::string error;
    ASSERT_TRUE(Parse({"--help"}, options, error)) << error;
    EXPECT_TRUE(options.help);
    const std::string usage = ClientUsage();
    const std::size_t testing = usage.find("Testing");
    ASSERT_NE(testing, std::string::npos) << usage;
    // A missing option fails too, because find then returns npos, the largest value.
    for (const char* user : {"--keep-serving", "--port", "--maildir", "--quiet", "--dump"})
        EXPECT_LT(usage.find(user), testing) << user;
    for (const char* test : {"--answer", "--delay-request", "--execute-when", "--advise", "--cancel-after",
                             "--drop-sink-after", "--shutdown-after", "--print-requests"})
        EXPECT_GT(usage.find(test), testing) << test;
    for (const char* part : {"DORVANE_WINSOCK_PORTMAP", "XDG_RUNTIME_DIR", "Exit status", "  3  "})
        EXPECT_NE(usage.find(part), std::string::npos) << part;
    // The user's part speaks the user's words, not the server's item names; the options dvrecv gives
    // its own workers are not listed at all.
    const std::string users = usage.substr(0, testing);
    for (const char* word : {"Dorvane_REQ", "option letters", "--logon"})
        EXPECT_EQ(users.find(word), std::string::npos) << word;
    for (const char* hidden : {"--worker", "--journal-name"})
        EXPECT_EQ(usage.find(hidden), std::string::npos);
}

// The number given with --servers counts only if services are both started and repeated, so 8
// without --keep-serving gives 1, and so does 3 with --no-start. The rows with 64 and 65 stand on
// either side of the upper limit.
TEST(ClientOptions, ServersCountOnlyWhenServingOn) {
    struct Case {
        std::vector<const char*> args;
        bool ok;
        int servers;
    } cases[] = {
        {{}, true, 1},
        {{"--servers", "8"}, true, 1},
        {{"--keep-serving"}, true, TClientOptions::kDefaultServers},
        {{"--keep-serving", "--servers", "1"}, true, 1},
        {{"--keep-serving", "--servers", "64"}, true, 64},
        {{"--keep-serving", "--servers", "65"}, false, 0},
        {{"--keep-serving", "--servers", "0"}, false, 0},
        {{"--keep-serving", "--no-start", "--servers", "3"}, true, 1},
    };
    for (const Case& c : cases) {
        TClientOptions options;
        std::string error;
        std::string line;
        for (const char* arg : c.args) line += std::string(arg) + " ";
        ASSERT_EQ(Parse(c.args, options, error), c.ok) << line << error;
        // After a refused command line the options mean nothing, so the servers value of such a
        // row is just a filler.
        if (c.ok) {
            EXPECT_EQ(ServerCount(options), c.servers) << line;
        }
    }
    // A worker number above 0 is what makes LocksHeld true; the hidden options parse like the
    // listed ones.
    TClientOptions worker;
    std::string error;
    ASSERT_TRUE(Parse({"--worker", "3", "--journal-name", ".dvrecv-journal.3"}, worker, error)) << error;
    EXPECT_EQ(worker.worker, 3);
    EXPECT_EQ(worker.journalName, ".dvrecv-journal.3");
    EXPECT_TRUE(LocksHeld(worker));
}

}  // namespace
