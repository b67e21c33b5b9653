// Conversations between two instances of one task, and with a partner driven by hand over a raw
// socket (silent, late, hostile or vanishing partners).
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <strings.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/ddeml.h"
#include "platform/ddeml_frame.h"
#include "platform/ddeml_internal.h"
#include "platform/ddeml_testing.h"
#include "platform/task_sources.h"

namespace {

using ddeml::testing::DataText;
using ddeml::testing::PrivateRuntimeDir;
using ddeml::testing::PumpUntil;
using ddeml::testing::Seen;
using ddeml::testing::Side;

// Exercises the DDE library from both ends inside one process, with a Side per instance that holds
// its id, the callbacks it saw and an optional reply function. The callbacks only forward to
// Record, so a test steers an instance through reply and reads the outcome from seen, Count and
// Last. Both partners share one thread: nothing arrives until something pumps, either a
// synchronous call or PumpUntil. Later tests replace one partner with FakePartner or RawClient,
// which speak the frame protocol on a socket, to produce timing and bytes the library itself would
// not send.
Side g_server;
Side g_client;
Side g_third;

// PFNCALLBACK has no parameter for user data, so each instance gets a plain function of its own
// that names the Side its calls are recorded in.
HDDEDATA ServerCallback(UINT t, UINT f, HCONV c, HSZ a, HSZ b, HDDEDATA d, DWORD x, DWORD y) {
    return ddeml::testing::Record(g_server, t, f, c, a, b, d, x, y);
}
HDDEDATA ClientCallback(UINT t, UINT f, HCONV c, HSZ a, HSZ b, HDDEDATA d, DWORD x, DWORD y) {
    return ddeml::testing::Record(g_client, t, f, c, a, b, d, x, y);
}
HDDEDATA ThirdCallback(UINT t, UINT f, HCONV c, HSZ a, HSZ b, HDDEDATA d, DWORD x, DWORD y) {
    return ddeml::testing::Record(g_third, t, f, c, a, b, d, x, y);
}

// The size counts the terminating zero, which is why tests compare answers with lengths one above
// the visible text: "The answer" has 10 characters and arrives as 11 bytes. Without HDATA_APPOWNED
// in flags the handle belongs to DDEML once it is returned from a callback or passed to a
// transaction.
HDDEDATA TextData(DWORD instance, const std::string& text, HSZ item = 0, UINT flags = 0) {
    return DdeCreateDataHandle(instance, text.c_str(), static_cast<DWORD>(text.size() + 1), 0, item, CF_TEXT,
                               flags);
}

// The server's default answers: accepts the topic "Topic", acknowledges pokes and the command
// "Cmd", answers the request "Text", is busy for the item "Busy", accepts advise loops.
bool Is(const std::string& name, const char* expected) {
    // Letter case must not matter here: a handle carries the text it was first created with, so
    // the server may see "TEXT" where the script says "Text".
    return ::strcasecmp(name.c_str(), expected) == 0;
}

// The item name chooses the outcome, so a client test picks a result by naming "Busy", "Refuse",
// "Never" or "Text". On XTYP_CONNECT hsz1 is the topic and hsz2 the service; for the transactions
// hsz1 is the topic and hsz2 the item. Notifications fall to the default, where the result does
// not matter.
HDDEDATA DefaultServerReply(const Seen& s) {
    switch (s.type) {
        case XTYP_CONNECT:
            return Is(s.hsz1, "Topic") ? TRUE : FALSE;
        case XTYP_POKE:
            return Is(s.hsz2, "Busy") ? DDE_FBUSY : (Is(s.hsz2, "Refuse") ? DDE_FNOTPROCESSED : DDE_FACK);
        case XTYP_EXECUTE:
            // Four bytes, so the terminating zero is part of the command: "Cmd" sent with size 3
            // would be refused, as "Other" is.
            return s.data == std::string("Cmd", 4) ? DDE_FACK : DDE_FNOTPROCESSED;
        case XTYP_REQUEST:
            if (Is(s.hsz2, "Text")) return TextData(g_server.instance, "The answer", s.rawHsz2);
            // The result of a request is normally a data handle. DDE_FBUSY in its place makes the
            // client's call fail with DMLERR_BUSY, while the 0 below gives DMLERR_NOTPROCESSED.
            if (Is(s.hsz2, "Busy")) return DDE_FBUSY;
            return 0;
        case XTYP_ADVSTART:
            return Is(s.hsz2, "Never") ? FALSE : TRUE;
        case XTYP_ADVREQ:
            // Echoes the item under the name its handle carries. For "Dorvane_Progress" that is 24
            // characters, 25 bytes with the zero.
            return TextData(g_server.instance, "Advised " + s.hsz2, s.rawHsz2);
        default:
            return 0;
    }
}

// The client hears nothing of registrations unless a test asks for them.
constexpr DWORD kClientFlags = APPCMD_CLIENTONLY | CBF_SKIP_REGISTRATIONS | CBF_SKIP_UNREGISTRATIONS;

// Gives each test a server with "Service" registered and a client without names, in a rendezvous
// directory of its own. The directory object is a member, so it exists before SetUp and outlives
// TearDown, and the instances start and end while it is there.
class DdemlConversation : public ::testing::Test {
  protected:
    void SetUp() override {
        // The Sides are globals, so they are emptied here; otherwise calls and reply functions of
        // the previous test would leak into this one's counts.
        g_server = Side{};
        g_client = Side{};
        g_third = Side{};
        g_server.reply = DefaultServerReply;
        ASSERT_EQ(DdeInitialize(&g_server.instance, ServerCallback, 0, 0), DMLERR_NO_ERROR);
        ASSERT_EQ(DdeInitialize(&g_client.instance, ClientCallback, kClientFlags, 0), DMLERR_NO_ERROR);
        serverService_ = Hsz(g_server.instance, "Service");
        // The client must exist before this registration: its notice is announced to the other
        // instances, and RegistrationsAreAnnouncedToTheOtherInstances waits for it after changing
        // the client's flags.
        ASSERT_NE(DdeNameService(g_server.instance, serverService_, 0, DNS_REGISTER), 0u);
        service_ = Hsz(g_client.instance, "service");  // names compare without regard to case
        topic_ = Hsz(g_client.instance, "Topic");
    }
    void TearDown() override {
        for (DWORD* id : {&g_server.instance, &g_client.instance, &g_third.instance}) {
            // An id of 0 means that the test ended this instance itself or never started it.
            // DdeUninitialize also ends the conversations and string handles that tests leave
            // open, so they need not clean up each one.
            if (*id != 0) DdeUninitialize(*id);
            *id = 0;
        }
    }
    // Each call adds a reference that the tests do not give back; DdeUninitialize in TearDown ends
    // them. Repeated calls with the same name yield the same handle.
    static HSZ Hsz(DWORD instance, const char* text) {
        return DdeCreateStringHandle(instance, text, CP_WINANSI);
    }
    // The server runs on this same thread, so its XTYP_CONNECT and confirmation callbacks are
    // called from inside this call while it pumps. Returns 0 when the connection fails; the reason
    // is then in the client's last error.
    HCONV Connect() { return DdeConnect(g_client.instance, service_, topic_, nullptr); }
    // Sends exactly data.size() bytes: a zero at the end travels only when the string contains it,
    // as in std::string("hello", 6). With TIMEOUT_ASYNC the call returns at once and *result
    // receives the transaction id instead of the status flags.
    HDDEDATA Poke(HCONV conv, const char* item, const std::string& data, DWORD timeout = 5000,
                  DWORD* result = nullptr) {
        return DdeClientTransaction(data.data(), static_cast<DWORD>(data.size()), conv,
                                    Hsz(g_client.instance, item), CF_TEXT, XTYP_POKE, timeout, result);
    }

    PrivateRuntimeDir runtime_;
    HSZ serverService_ = 0;
    HSZ service_ = 0;
    HSZ topic_ = 0;
};

TEST_F(DdemlConversation, ConnectSeesTopicServiceAndConfirms) {
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    const Seen* connect = g_server.Last(XTYP_CONNECT);
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->hsz1, "Topic");
    EXPECT_EQ(connect->hsz2, "Service");
    EXPECT_EQ(connect->rawHsz2, serverService_);  // the server's own handle of its name
    EXPECT_EQ(connect->data2, 0u);                // another instance
    const Seen* confirm = g_server.Last(XTYP_CONNECT_CONFIRM);
    ASSERT_NE(confirm, nullptr);
    EXPECT_NE(confirm->conv, 0u);
    EXPECT_EQ(confirm->hsz1, "Topic");
    // The connecting side learns the outcome from the return value of DdeConnect, so its callback
    // stays silent.
    EXPECT_EQ(g_client.seen.size(), 0u);
}

// An instance may connect to its own service. The callback can tell by data2, which is 1 here and
// 0 in the test above, where the client is another instance.
TEST_F(DdemlConversation, SameInstanceIsFlaggedInTheSecondDataWord) {
    const HSZ topic = Hsz(g_server.instance, "Topic");
    const HCONV conv = DdeConnect(g_server.instance, serverService_, topic, nullptr);
    ASSERT_NE(conv, 0u);
    EXPECT_EQ(g_server.Last(XTYP_CONNECT)->data2, 1u);
    EXPECT_EQ(g_server.Last(XTYP_CONNECT_CONFIRM)->data2, 1u);
    // And CBF_FAIL_SELFCONNECTIONS refuses it without asking the callback.
    DWORD id = g_server.instance;
    // DdeInitialize with the id of a live instance replaces its callback and flags and makes no
    // new instance, so the service registered by the fixture stays reachable.
    ASSERT_EQ(DdeInitialize(&id, ServerCallback, CBF_FAIL_SELFCONNECTIONS, 0), DMLERR_NO_ERROR);
    // Taken before the refused attempt and compared after it: an unchanged count proves that the
    // flag decided and not the callback.
    const int asked = g_server.Count(XTYP_CONNECT);
    EXPECT_EQ(DdeConnect(g_server.instance, serverService_, topic, nullptr), 0u);
    EXPECT_EQ(DdeGetLastError(g_server.instance), DMLERR_NO_CONV_ESTABLISHED);
    EXPECT_EQ(g_server.Count(XTYP_CONNECT), asked);
}

TEST_F(DdemlConversation, ConnectFailures) {
    EXPECT_EQ(DdeConnect(g_client.instance, Hsz(g_client.instance, "Nobody"), topic_, nullptr), 0u);
    EXPECT_EQ(DdeGetLastError(g_client.instance), DMLERR_NO_CONV_ESTABLISHED);
    // The service exists but its callback refuses the topic. The caller sees the same error as for
    // a service nobody registered, and the server gets no confirmation.
    EXPECT_EQ(DdeConnect(g_client.instance, service_, Hsz(g_client.instance, "OtherTopic"), nullptr), 0u);
    EXPECT_EQ(DdeGetLastError(g_client.instance), DMLERR_NO_CONV_ESTABLISHED);
    EXPECT_EQ(g_server.Count(XTYP_CONNECT_CONFIRM), 0);
    // A null handle is an error of the caller and is reported as such, apart from a name that is
    // well formed but has no server.
    EXPECT_EQ(DdeConnect(g_client.instance, 0, topic_, nullptr), 0u);
    EXPECT_EQ(DdeGetLastError(g_client.instance), DMLERR_INVALIDPARAMETER);
    // After unregistering, the name is no longer reachable.
    DdeNameService(g_server.instance, 0, 0, DNS_UNREGISTER);
    EXPECT_EQ(Connect(), 0u);
    EXPECT_EQ(DdeGetLastError(g_client.instance), DMLERR_NO_CONV_ESTABLISHED);
}

// Two instances hold the same name in different letter case. The fixture's server registered first
// and accepts nothing but "Topic", so for "Elsewhere" DdeConnect has to go on to the third
// instance. Each confirmation count shows which one got the conversation.
TEST_F(DdemlConversation, TheSecondRegistrantIsTriedWhenTheFirstRefuses) {
    g_third.reply = [](const Seen& s) -> HDDEDATA { return s.type == XTYP_CONNECT ? TRUE : 0; };
    ASSERT_EQ(DdeInitialize(&g_third.instance, ThirdCallback, 0, 0), DMLERR_NO_ERROR);
    ASSERT_NE(DdeNameService(g_third.instance, Hsz(g_third.instance, "SERVICE"), 0, DNS_REGISTER), 0u);
    const HCONV conv = DdeConnect(g_client.instance, service_, Hsz(g_client.instance, "Elsewhere"), nullptr);
    ASSERT_NE(conv, 0u);
    EXPECT_EQ(g_third.Count(XTYP_CONNECT_CONFIRM), 1);
    EXPECT_EQ(g_server.Count(XTYP_CONNECT_CONFIRM), 0);
}

TEST_F(DdemlConversation, PokeExecuteRequestAndTheirResults) {
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    DWORD status = 0;
    // The six bytes include the zero. A poke returns plain TRUE and leaves the partner's flags in
    // status.
    EXPECT_EQ(Poke(conv, "Item", std::string("hello", 6), 5000, &status), static_cast<HDDEDATA>(TRUE));
    EXPECT_EQ(status, DDE_FACK);
    const Seen* poke = g_server.Last(XTYP_POKE);
    ASSERT_NE(poke, nullptr);
    EXPECT_EQ(poke->hsz1, "Topic");
    EXPECT_EQ(poke->hsz2, "Item");
    EXPECT_EQ(poke->format, CF_TEXT);
    EXPECT_EQ(poke->data, std::string("hello", 6));
    // The server knows the conversation by one handle throughout: the one announced in
    // XTYP_CONNECT_CONFIRM comes back with each transaction.
    EXPECT_EQ(poke->conv, g_server.Last(XTYP_CONNECT_CONFIRM)->conv);

    // An execute has neither item nor format; the command travels as the data, with its zero.
    EXPECT_EQ(DdeClientTransaction("Cmd", 4, conv, 0, 0, XTYP_EXECUTE, 5000, nullptr),
              static_cast<HDDEDATA>(TRUE));
    EXPECT_EQ(g_server.Last(XTYP_EXECUTE)->data, std::string("Cmd", 4));
    EXPECT_EQ(g_server.Last(XTYP_EXECUTE)->hsz1, "Topic");

    const HDDEDATA answer = DdeClientTransaction(nullptr, 0, conv, Hsz(g_client.instance, "TEXT"), CF_TEXT,
                                                 XTYP_REQUEST, 5000, &status);
    // A request gives a data handle and not the TRUE of the other kinds, hence a value above 1.
    ASSERT_GT(answer, 1u);
    EXPECT_EQ(DataText(answer), std::string("The answer", 11));
    EXPECT_EQ(status, DDE_FACK);
    EXPECT_TRUE(DdeFreeDataHandle(answer));  // the requester owns it
    // A handle dies with its first free, so the second call finds nothing and returns FALSE.
    EXPECT_FALSE(DdeFreeDataHandle(answer));
}

// Each row provokes one failure and checks the error code it leaves. The first six go to the
// server and are turned down there; the last three are errors in the arguments.
TEST_F(DdemlConversation, EachRefusalGivesItsError) {
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    struct Case {
        const char* what;
        const void* data;
        DWORD size;
        const char* item;
        UINT type;
        UINT error;
    };
    // A null item becomes handle 0. The "no data" row announces 5 bytes with a null pointer, which
    // has to fail before anything is read from it.
    const Case cases[] = {
        {"poke refused", "x", 1, "Refuse", XTYP_POKE, DMLERR_NOTPROCESSED},
        {"poke while busy", "x", 1, "Busy", XTYP_POKE, DMLERR_BUSY},
        {"unknown command", "Other", 6, nullptr, XTYP_EXECUTE, DMLERR_NOTPROCESSED},
        {"unknown item", nullptr, 0, "Unknown", XTYP_REQUEST, DMLERR_NOTPROCESSED},
        {"request while busy", nullptr, 0, "Busy", XTYP_REQUEST, DMLERR_BUSY},
        {"advise refused", nullptr, 0, "Never", XTYP_ADVSTART, DMLERR_NOTPROCESSED},
        {"no item", nullptr, 0, nullptr, XTYP_REQUEST, DMLERR_INVALIDPARAMETER},
        {"unknown type", nullptr, 0, "Item", XTYP_CONNECT, DMLERR_INVALIDPARAMETER},
        {"no data", nullptr, 5, "Item", XTYP_POKE, DMLERR_INVALIDPARAMETER},
    };
    for (const Case& c : cases) {
        const HSZ item = c.item != nullptr ? Hsz(g_client.instance, c.item) : 0;
        DWORD status = 0xFFFF;
        EXPECT_EQ(DdeClientTransaction(c.data, c.size, conv, item, CF_TEXT, c.type, 5000, &status), 0u)
            << c.what;
        // DdeGetLastError also clears the error, so each row starts clean and cannot pass on the
        // code left by the row before.
        EXPECT_EQ(DdeGetLastError(g_client.instance), c.error) << c.what;
    }
    EXPECT_EQ(DdeClientTransaction("x", 1, 0, 0, CF_TEXT, XTYP_POKE, 5000, nullptr), 0u);
    // Conversation 0 names no instance, and such a failure is set on every instance of the task.
    // That is why the client can read it.
    EXPECT_EQ(DdeGetLastError(g_client.instance), DMLERR_INVALIDPARAMETER);
    // A server conversation cannot carry client transactions.
    const HCONV serverSide = g_server.Last(XTYP_CONNECT_CONFIRM)->conv;
    EXPECT_EQ(DdeClientTransaction("x", 1, serverSide, serverService_, CF_TEXT, XTYP_POKE, 5000, nullptr),
              0u);
    // This handle belongs to the server's instance, so the error is recorded there and not on the
    // client.
    EXPECT_EQ(DdeGetLastError(g_server.instance), DMLERR_INVALIDPARAMETER);
}

// The flags are replaced before the connection is made. Poke and request would both succeed with
// the default replies, so the refusals and the zero callback count can only come from the flags.
TEST_F(DdemlConversation, ServerFailFlagsRefuseWithoutTheCallback) {
    DWORD id = g_server.instance;
    ASSERT_EQ(DdeInitialize(&id, ServerCallback, CBF_FAIL_POKES | CBF_FAIL_REQUESTS, 0), DMLERR_NO_ERROR);
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    EXPECT_EQ(Poke(conv, "Item", "x"), 0u);
    EXPECT_EQ(DdeGetLastError(g_client.instance), DMLERR_NOTPROCESSED);
    EXPECT_EQ(DdeClientTransaction(nullptr, 0, conv, Hsz(g_client.instance, "Text"), CF_TEXT, XTYP_REQUEST,
                                   5000, nullptr),
              0u);
    EXPECT_EQ(g_server.Count(XTYP_POKE) + g_server.Count(XTYP_REQUEST), 0);
}

// Follows the two kinds of ownership: an ordinary handle can be sent once, an application-owned
// one again and again until its owner frees it.
TEST_F(DdemlConversation, DataHandlesPassedToTransactions) {
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    const HSZ item = Hsz(g_client.instance, "Item");
    // An ordinary handle passes to DDEML and is freed once sent; an application-owned one stays.
    const HDDEDATA once = TextData(g_client.instance, "once", item);
    // The size 0xFFFFFFFF says that the pointer argument is really a data handle. The handle has
    // 32 bits, so it is widened through uintptr_t before the cast to a pointer.
    EXPECT_EQ(DdeClientTransaction(reinterpret_cast<void*>(static_cast<std::uintptr_t>(once)), 0xFFFFFFFF,
                                   conv, item, CF_TEXT, XTYP_POKE, 5000, nullptr),
              static_cast<HDDEDATA>(TRUE));
    EXPECT_EQ(g_server.Last(XTYP_POKE)->data, std::string("once", 5));
    EXPECT_FALSE(DdeFreeDataHandle(once));
    const HDDEDATA kept = TextData(g_client.instance, "kept", item, HDATA_APPOWNED);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(DdeClientTransaction(reinterpret_cast<void*>(static_cast<std::uintptr_t>(kept)), 0xFFFFFFFF,
                                       conv, item, CF_TEXT, XTYP_POKE, 5000, nullptr),
                  static_cast<HDDEDATA>(TRUE));
    // One poke of "once" and two of "kept" reached the server.
    EXPECT_EQ(g_server.Count(XTYP_POKE), 3);
    EXPECT_TRUE(DdeFreeDataHandle(kept));
    // After its free the handle names nothing, and the transaction fails as an invalid argument
    // instead of sending stale bytes.
    EXPECT_EQ(DdeClientTransaction(reinterpret_cast<void*>(static_cast<std::uintptr_t>(kept)), 0xFFFFFFFF,
                                   conv, item, CF_TEXT, XTYP_POKE, 5000, nullptr),
              0u);
    EXPECT_EQ(DdeGetLastError(g_client.instance), DMLERR_INVALIDPARAMETER);
}

TEST_F(DdemlConversation, CallbackDataIsFreedAfterTheCallbackAndAppOwnedResultsStay) {
    HDDEDATA passed = 0;
    static HDDEDATA s_answer = 0;
    // HDATA_APPOWNED lets the callback return this one handle for each of the three requests
    // below. Without the flag DDEML would free it after the first answer and the second request
    // would get nothing.
    s_answer = TextData(g_server.instance, "kept answer", 0, HDATA_APPOWNED);
    g_server.reply = [&passed](const Seen& s) -> HDDEDATA {
        if (s.type == XTYP_POKE) {
            passed = 1;  // marker: the handle below is read back after the callback
            return DDE_FACK;
        }
        if (s.type == XTYP_REQUEST) return s_answer;
        return DefaultServerReply(s);
    };
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    ASSERT_EQ(Poke(conv, "Item", "data"), static_cast<HDDEDATA>(TRUE));
    ASSERT_EQ(passed, 1u);
    // The poke's handle was the only data handle the server had besides the answer: it is gone.
    for (int i = 0; i < 3; ++i) {
        const HDDEDATA got = DdeClientTransaction(nullptr, 0, conv, Hsz(g_client.instance, "Any"), CF_TEXT,
                                                  XTYP_REQUEST, 5000, nullptr);
        EXPECT_EQ(DataText(got), std::string("kept answer", 12));
        DdeFreeDataHandle(got);
    }
    // Readable after three answers, and freed successfully by its owner: the library left the
    // handle alone.
    EXPECT_EQ(DataText(s_answer), std::string("kept answer", 12));
    EXPECT_TRUE(DdeFreeDataHandle(s_answer));
}

TEST_F(DdemlConversation, DisconnectIsSeenByThePartnerOnly) {
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    EXPECT_TRUE(DdeDisconnect(conv));
    // The server hears of the end only when the task pumps, so the count is waited for. The side
    // that called DdeDisconnect gets no notification of its own.
    ASSERT_TRUE(PumpUntil([] { return g_server.Count(XTYP_DISCONNECT) == 1; }));
    EXPECT_EQ(g_server.Last(XTYP_DISCONNECT)->conv, g_server.Last(XTYP_CONNECT_CONFIRM)->conv);
    EXPECT_EQ(g_client.Count(XTYP_DISCONNECT), 0);
    // The handle was valid until the first DdeDisconnect, so a repeated call and a later poke both
    // fail with DMLERR_NO_CONV_ESTABLISHED.
    EXPECT_FALSE(DdeDisconnect(conv));
    EXPECT_EQ(DdeGetLastError(g_client.instance), DMLERR_NO_CONV_ESTABLISHED);
    EXPECT_EQ(Poke(conv, "Item", "x"), 0u);
    EXPECT_EQ(DdeGetLastError(g_client.instance), DMLERR_NO_CONV_ESTABLISHED);
}

TEST_F(DdemlConversation, TheServerEndingIsSeenByTheClient) {
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    DdeUninitialize(g_server.instance);
    // Cleared so that TearDown does not uninitialize the instance a second time.
    g_server.instance = 0;
    ASSERT_TRUE(PumpUntil([] { return g_client.Count(XTYP_DISCONNECT) == 1; }));
    EXPECT_EQ(g_client.Last(XTYP_DISCONNECT)->conv, conv);
    EXPECT_EQ(Poke(conv, "Item", "x"), 0u);
    EXPECT_EQ(DdeGetLastError(g_client.instance), DMLERR_NO_CONV_ESTABLISHED);
}

// Starts 100 pokes and a request without pumping, then checks that completions come in the order
// of the calls, each with the id that its call handed out.
TEST_F(DdemlConversation, AsynchronousTransactionsCompleteInOrder) {
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    std::vector<DWORD> ids;
    for (int i = 0; i < 100; ++i) {
        DWORD id = 0;
        ASSERT_EQ(Poke(conv, "Item", "n" + std::to_string(i), TIMEOUT_ASYNC, &id),
                  static_cast<HDDEDATA>(TRUE));
        ids.push_back(id);
    }
    DWORD requestId = 0;
    ASSERT_NE(DdeClientTransaction(nullptr, 0, conv, Hsz(g_client.instance, "Text"), CF_TEXT, XTYP_REQUEST,
                                   TIMEOUT_ASYNC, &requestId),
              0u);
    // Nothing runs before the task retrieves its messages.
    EXPECT_EQ(g_server.Count(XTYP_POKE), 0);
    // 100 pokes and one request.
    ASSERT_TRUE(PumpUntil([] { return g_client.Count(XTYP_XACT_COMPLETE) == 101; }));
    for (int i = 0; i < 100; ++i) {
        // The index works because the client's callback sees nothing but completions here:
        // registrations are switched off by its flags and its own connect is not reported.
        const Seen& done = g_client.seen[static_cast<std::size_t>(i)];
        EXPECT_EQ(done.type, XTYP_XACT_COMPLETE);
        EXPECT_EQ(done.data1, ids[static_cast<std::size_t>(i)]);
        EXPECT_EQ(done.data2, DDE_FACK);
        EXPECT_EQ(done.hsz2, "Item");
        EXPECT_EQ(done.hsz1, "Topic");
        // The server's first two records are XTYP_CONNECT and XTYP_CONNECT_CONFIRM, so poke number
        // i is at i + 2: "n0" at index 2, "n99" at 101.
        EXPECT_EQ(g_server.seen[static_cast<std::size_t>(i + 2)].data, "n" + std::to_string(i));
    }
    const Seen& request = g_client.seen.back();
    EXPECT_EQ(request.data1, requestId);
    EXPECT_EQ(request.data, std::string("The answer", 11));
}

TEST_F(DdemlConversation, AsynchronousBoundGivesPostFailedAndAbandonDropsCompletions) {
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    DWORD last = 0;
    // Nothing pumps in this loop, so no transaction can complete and the count of open ones climbs
    // straight to the bound of 4096.
    for (DWORD i = 0; i < DDE_MAX_ASYNC_IN_FLIGHT; ++i)
        ASSERT_EQ(Poke(conv, "Item", "x", TIMEOUT_ASYNC, &last), static_cast<HDDEDATA>(TRUE)) << i;
    DWORD id = 0;
    EXPECT_EQ(Poke(conv, "Item", "x", TIMEOUT_ASYNC, &id), 0u);
    EXPECT_EQ(DdeGetLastError(g_client.instance), DMLERR_POSTMSG_FAILED);
    EXPECT_TRUE(DdeAbandonTransaction(g_client.instance, conv, last));
    // An id that was not handed out gives DMLERR_UNFOUND_QUEUE_ID, so a caller can tell it from
    // one that was really abandoned.
    EXPECT_FALSE(DdeAbandonTransaction(g_client.instance, conv, 0x7FFFFFFF));
    EXPECT_EQ(DdeGetLastError(g_client.instance), DMLERR_UNFOUND_QUEUE_ID);
    // The abandoned one waits for nothing, so it makes room at once.
    EXPECT_EQ(Poke(conv, "Item", "x", TIMEOUT_ASYNC, &id), static_cast<HDDEDATA>(TRUE));
    // Abandoning drops the completion, not the transaction: the server still executes all of the
    // first 4096 pokes and the one started afterwards, 4097 together. The client sees one
    // completion fewer, 4096.
    ASSERT_TRUE(
        PumpUntil([] { return g_server.Count(XTYP_POKE) == static_cast<int>(DDE_MAX_ASYNC_IN_FLIGHT) + 1; }));
    ASSERT_TRUE(PumpUntil(
        [] { return g_client.Count(XTYP_XACT_COMPLETE) == static_cast<int>(DDE_MAX_ASYNC_IN_FLIGHT); }));
    for (const Seen& s : g_client.seen) EXPECT_NE(s.data1, last);  // its completion was dropped
    // Once the completions are in, there is room again.
    EXPECT_EQ(Poke(conv, "Item", "x", TIMEOUT_ASYNC, &id), static_cast<HDDEDATA>(TRUE));
}

TEST_F(DdemlConversation, OneMegabyteBothWays) {
    std::string block(1 << 20, '\0');
    // The first term repeats every 256 bytes; the second adds one for each block of 4096, so
    // blocks differ from each other. Byte 0 is 0 and byte 4096 is 1, so a block that is lost,
    // doubled or moved shows in the comparison.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    static std::string s_block;
    // The reply function stays installed until the next SetUp, longer than this body runs, so the
    // bytes it hands out are kept in a static.
    s_block = block;
    g_server.reply = [](const Seen& s) -> HDDEDATA {
        if (s.type == XTYP_REQUEST)
            return DdeCreateDataHandle(g_server.instance, s_block.data(), static_cast<DWORD>(s_block.size()),
                                       0, s.rawHsz2, 0xC123, 0);
        return DefaultServerReply(s);
    };
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    ASSERT_EQ(Poke(conv, "Big", block), static_cast<HDDEDATA>(TRUE));
    // EXPECT_TRUE on the comparison keeps a mismatch from printing two strings of a megabyte each.
    EXPECT_TRUE(g_server.Last(XTYP_POKE)->data == block);
    const HDDEDATA got = DdeClientTransaction(nullptr, 0, conv, Hsz(g_client.instance, "Big"), 0xC123,
                                              XTYP_REQUEST, 5000, nullptr);
    ASSERT_GT(got, 1u);
    EXPECT_TRUE(DataText(got) == block);
    DdeFreeDataHandle(got);
    // The same block once more, now through the queue of asynchronous transactions instead of a
    // wait.
    EXPECT_EQ(Poke(conv, "Big", block, TIMEOUT_ASYNC), static_cast<HDDEDATA>(TRUE));
    ASSERT_TRUE(PumpUntil([] { return g_client.Count(XTYP_XACT_COMPLETE) == 1; }));
}

TEST_F(DdemlConversation, AdviseLoopDeliversDataAndStops) {
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    const HSZ item = Hsz(g_client.instance, "Dorvane_Progress");
    EXPECT_EQ(DdeClientTransaction(nullptr, 0, conv, item, CF_TEXT, XTYP_ADVSTART, 5000, nullptr),
              static_cast<HDDEDATA>(TRUE));
    EXPECT_EQ(g_server.Last(XTYP_ADVSTART)->hsz2, "Dorvane_Progress");
    const HSZ serverTopic = Hsz(g_server.instance, "Topic");
    // Written in capitals on purpose: names fold to one handle per instance, so this is the handle
    // that the advise loop was started with.
    const HSZ serverItem = Hsz(g_server.instance, "DORVANE_PROGRESS");
    EXPECT_TRUE(DdePostAdvise(g_server.instance, serverTopic, serverItem));
    EXPECT_EQ(g_server.Count(XTYP_ADVREQ), 0);  // asked from message retrieval, not from inside the call
    ASSERT_TRUE(PumpUntil([] { return g_client.Count(XTYP_ADVDATA) == 1; }));
    EXPECT_EQ(g_server.Count(XTYP_ADVREQ), 1);
    const Seen* data = g_client.Last(XTYP_ADVDATA);
    EXPECT_EQ(data->hsz2, "Dorvane_Progress");
    EXPECT_EQ(data->conv, conv);
    // The text comes from the item name as the client gave it, although the change was posted
    // under another spelling.
    EXPECT_EQ(data->data, std::string("Advised Dorvane_Progress", 25));

    EXPECT_EQ(DdeClientTransaction(nullptr, 0, conv, item, CF_TEXT, XTYP_ADVSTOP, 5000, nullptr),
              static_cast<HDDEDATA>(TRUE));
    EXPECT_EQ(g_server.Count(XTYP_ADVSTOP), 1);
    // Posting for an item that nobody listens to any more still succeeds; there is just nothing to
    // send.
    EXPECT_TRUE(DdePostAdvise(g_server.instance, serverTopic, serverItem));
    // A condition that never holds turns PumpUntil into a plain pump of 200 ms, time enough for an
    // unwanted notice to show up before the count is checked.
    PumpUntil([] { return false; }, 200);
    EXPECT_EQ(g_client.Count(XTYP_ADVDATA), 1);

    // A notice loop (XTYPF_NODATA) brings the item without data and without asking the server.
    EXPECT_EQ(
        DdeClientTransaction(nullptr, 0, conv, item, CF_TEXT, XTYP_ADVSTART | XTYPF_NODATA, 5000, nullptr),
        static_cast<HDDEDATA>(TRUE));
    EXPECT_TRUE(DdePostAdvise(g_server.instance, serverTopic, serverItem));
    ASSERT_TRUE(PumpUntil([] { return g_client.Count(XTYP_ADVDATA) == 2; }));
    EXPECT_FALSE(g_client.Last(XTYP_ADVDATA)->hasData);
    // Still the one query of the first loop: a notice without data gives the server nothing to be
    // asked for.
    EXPECT_EQ(g_server.Count(XTYP_ADVREQ), 1);
}

TEST_F(DdemlConversation, RegistrationsAreAnnouncedToTheOtherInstances) {
    DWORD id = g_client.instance;
    // Drops the two skip flags that the fixture set. The notice of the fixture's registration has
    // not been delivered yet, as nothing pumped since, so it now reaches the callback.
    ASSERT_EQ(DdeInitialize(&id, ClientCallback, APPCMD_CLIENTONLY, 0), DMLERR_NO_ERROR);
    // Skips registrations only. The third instance must therefore see the later XTYP_UNREGISTER
    // and no XTYP_REGISTER, which shows that the two flags work separately.
    ASSERT_EQ(DdeInitialize(&g_third.instance, ThirdCallback, CBF_SKIP_REGISTRATIONS, 0), DMLERR_NO_ERROR);
    // The fixture's registration reached the client before this test looked.
    ASSERT_TRUE(PumpUntil([] { return g_client.Count(XTYP_REGISTER) == 1; }));
    // The name comes as the client's own handle of it (the client made "service" first).
    EXPECT_EQ(g_client.Last(XTYP_REGISTER)->rawHsz1, service_);
    DdeNameService(g_server.instance, serverService_, 0, DNS_UNREGISTER);
    EXPECT_EQ(g_client.Count(XTYP_UNREGISTER), 0);  // delivered from message retrieval
    ASSERT_TRUE(PumpUntil(
        [] { return g_client.Count(XTYP_UNREGISTER) == 1 && g_third.Count(XTYP_UNREGISTER) == 1; }));
    EXPECT_EQ(g_third.Count(XTYP_REGISTER), 0);
    // The instance that registers or unregisters a name is not told about its own change.
    EXPECT_EQ(g_server.Count(XTYP_REGISTER) + g_server.Count(XTYP_UNREGISTER), 0);
}

TEST_F(DdemlConversation, DataReturnedByACallbackThatEndedItsConversationIsFreed) {
    // The server's callback disconnects while it answers a request or an advise loop, and still
    // returns the data: nobody will send it, so DDEML frees it.
    ddeml::Instance* server = ddeml::FindInstance(g_server.instance);
    ASSERT_NE(server, nullptr);
    g_server.reply = [](const Seen& s) -> HDDEDATA {
        if (s.type == XTYP_REQUEST || s.type == XTYP_ADVREQ) {
            // Ends the conversation from inside its own callback. The handle returned next has no
            // receiver left, yet it was passed to DDEML by the return.
            DdeDisconnect(s.conv);
            return TextData(g_server.instance, "unsent", s.rawHsz2);
        }
        return DefaultServerReply(s);
    };
    for (const UINT type : {XTYP_REQUEST, XTYP_ADVREQ}) {
        // Emptied each round, so the wait for one XTYP_DISCONNECT cannot be satisfied by the round
        // before.
        g_client.seen.clear();
        const HCONV conv = Connect();
        ASSERT_NE(conv, 0u);
        const HSZ item = Hsz(g_client.instance, "Loop");
        if (type == XTYP_REQUEST) {
            // The client's wait ends with 0 because the conversation went away before an answer
            // was sent.
            EXPECT_EQ(DdeClientTransaction(nullptr, 0, conv, item, CF_TEXT, XTYP_REQUEST, 5000, nullptr), 0u);
        } else {
            ASSERT_NE(DdeClientTransaction(nullptr, 0, conv, item, CF_TEXT, XTYP_ADVSTART, 5000, nullptr),
                      0u);
            EXPECT_TRUE(DdePostAdvise(g_server.instance, Hsz(g_server.instance, "Topic"),
                                      Hsz(g_server.instance, "Loop")));
        }
        ASSERT_TRUE(PumpUntil([] { return g_client.Count(XTYP_DISCONNECT) == 1; })) << type;
        EXPECT_EQ(g_client.Count(XTYP_ADVDATA), 0) << type;
        EXPECT_EQ(server->data.Live(), 0u) << type;
    }
}

// ---- re-entrancy ----

constexpr UINT kTestMessage = WM_USER + 7;
// Set by the test itself around the synchronous call. The window procedure cannot see which loop
// dispatches to it, so this flag tells messages handled inside the wait from those handled
// outside.
bool g_inWait = false;
int g_messagesInWait = 0;
int g_messagesOutsideWait = 0;

LRESULT TestWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kTestMessage) {
        (g_inWait ? g_messagesInWait : g_messagesOutsideWait) += 1;
        return 0;
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

constexpr UINT kRepostMessage = WM_USER + 8;
// While this is true the window procedure posts its message again each time it handles it, so the
// queue never runs empty. Clearing it lets the chain end with the message that is still queued.
bool g_reposting = false;
int g_reposts = 0;

LRESULT RepostingWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != kRepostMessage) return DefWindowProc(hwnd, message, wParam, lParam);
    ++g_reposts;
    if (g_reposting) PostMessage(hwnd, kRepostMessage, 0, 0);  // as the close handling does until unwound
    return 0;
}

// The windows of the tests, made once in a runtime directory of the whole run: the platform keeps the
// registry of window classes where it first found it, while each test has a rendezvous of its own.
class TestWindows : public ::testing::Environment {
  public:
    // Runs once before the first test, so the window classes are registered in a directory that
    // lasts for the whole run. The tests' own PrivateRuntimeDir objects come and go after it.
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", runtime_.Path().c_str(), 1);
        plain = Make("DdemlTestWindow", TestWindowProc);
        reposting = Make("DdemlRepostingWindow", RepostingWindowProc);
    }
    static HWND Make(const char* className, WNDPROC procedure) {
        WNDCLASS wc{};
        wc.lpfnWndProc = procedure;
        wc.lpszClassName = className;
        RegisterClass(&wc);
        return CreateWindow(className, className, WS_OVERLAPPED, 0, 0, 10, 10, 0, 0, 0, nullptr);
    }
    // Static so that tests reach the windows without the environment object, which googletest owns
    // and deletes. Both are 0 until SetUp has run, which is why the tests check them before use.
    static HWND plain;
    static HWND reposting;

  private:
    PrivateRuntimeDir runtime_;
};

HWND TestWindows::plain = 0;
HWND TestWindows::reposting = 0;
::testing::Environment* const g_windows = ::testing::AddGlobalTestEnvironment(new TestWindows);

HWND TestWindow() {
    return TestWindows::plain;
}

// Three waits are nested on one thread. The client waits for "PokeBack"; its loop runs the
// server's callback, which connects and pokes "Back"; the loops in there run the callback of
// clientServer. The acknowledgement then frees the server's poke, the server returns its data and
// the client's request ends. Each wait has to keep dispatching for the others, or all of them
// would time out.
TEST_F(DdemlConversation, NestedCallbacksAndPostedMessagesRunDuringASynchronousWait) {
    // The third instance plays the partner that, while it answers a request of the client, pokes
    // back to a service of the client's task; the client's callback runs inside its own wait.
    DWORD clientServer = 0;
    // The callback below is a lambda turned into a plain function pointer, so it cannot capture
    // and has to reach its Side through a static. It is reset because statics outlast the test.
    static Side s_back;
    s_back = Side{};
    s_back.reply = [](const Seen& s) -> HDDEDATA {
        if (s.type == XTYP_CONNECT) return TRUE;
        return s.type == XTYP_POKE ? DDE_FACK : 0;
    };
    ASSERT_EQ(DdeInitialize(
                  &clientServer,
                  [](UINT t, UINT f, HCONV c, HSZ a, HSZ b, HDDEDATA d, DWORD x, DWORD y) {
                      if (t == XTYP_POKE) {
                          // Proves that the nested poke was delivered while the client's request
                          // was still waiting, not by some later pump.
                          EXPECT_TRUE(g_inWait);
                      }
                      return ddeml::testing::Record(s_back, t, f, c, a, b, d, x, y);
                  },
                  0, 0),
              DMLERR_NO_ERROR);
    s_back.instance = clientServer;
    ASSERT_NE(DdeNameService(clientServer, Hsz(clientServer, "Back"), 0, DNS_REGISTER), 0u);
    static HCONV s_backConv = 0;
    static UINT s_nestedError = 0;
    g_server.reply = [](const Seen& s) -> HDDEDATA {
        if (s.type == XTYP_REQUEST && s.hsz2 == "PokeBack") {
            if (s_backConv == 0)
                s_backConv = DdeConnect(g_server.instance, Hsz(g_server.instance, "Back"),
                                        Hsz(g_server.instance, "T"), nullptr);
            const char nested[] = "nested";
            // sizeof counts the zero, so 7 bytes are sent. The error is stored and checked in the
            // test body, after the waits have unwound.
            if (DdeClientTransaction(nested, sizeof nested, s_backConv, Hsz(g_server.instance, "FromB"),
                                     CF_TEXT, XTYP_POKE, 5000, nullptr) == 0)
                s_nestedError = DdeGetLastError(g_server.instance);
            return TextData(g_server.instance, "after the poke", s.rawHsz2);
        }
        return DefaultServerReply(s);
    };
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    const HWND window = TestWindow();
    ASSERT_NE(window, 0u);
    g_messagesInWait = g_messagesOutsideWait = 0;
    // Posted after the connection was made and before the request, so the request's own modal loop
    // is the first to find it.
    ASSERT_TRUE(PostMessage(window, kTestMessage, 0, 0));
    g_inWait = true;
    const HDDEDATA answer = DdeClientTransaction(nullptr, 0, conv, Hsz(g_client.instance, "PokeBack"),
                                                 CF_TEXT, XTYP_REQUEST, 5000, nullptr);
    g_inWait = false;
    EXPECT_EQ(s_nestedError, 0u);
    ASSERT_GT(answer, 1u);
    EXPECT_EQ(DataText(answer), std::string("after the poke", 15));
    EXPECT_EQ(s_back.Count(XTYP_POKE), 1);
    EXPECT_EQ(s_back.Last(XTYP_POKE)->data, std::string("nested", 7));
    EXPECT_EQ(g_messagesInWait, 1);
    EXPECT_EQ(g_messagesOutsideWait, 0);
    // The conversation ends with the instances, so the static must not keep a handle that a
    // repeated run would take for a live one.
    s_backConv = 0;
    DdeUninitialize(clientServer);
}

// The advise data is delivered to the client's callback while its request for "Slowly" waits. From
// there a second synchronous transaction on the same conversation must fail with
// DMLERR_REENTRANCY, whereas an asynchronous one, which needs no wait, is accepted.
TEST_F(DdemlConversation, ASecondSynchronousTransactionInsideTheWaitIsReentrancy) {
    static HCONV s_conv = 0;
    static UINT s_error = 0;
    static HDDEDATA s_asyncResult = 0;
    // The client's own callback, run inside its wait (an advise data notice), tries a synchronous
    // poke on its conversation: refused; an asynchronous one is fine.
    g_client.reply = [](const Seen& s) -> HDDEDATA {
        if (s.type == XTYP_ADVDATA) {
            // Stores the code at once, because the asynchronous call that follows uses the same
            // instance and its last error.
            if (DdeClientTransaction("x", 1, s_conv, Hsz(g_client.instance, "Item"), CF_TEXT, XTYP_POKE, 1000,
                                     nullptr) == 0)
                s_error = DdeGetLastError(g_client.instance);
            DWORD id = 0;
            s_asyncResult = DdeClientTransaction("y", 1, s_conv, Hsz(g_client.instance, "Item"), CF_TEXT,
                                                 XTYP_POKE, TIMEOUT_ASYNC, &id);
        }
        return DDE_FACK;
    };
    g_server.reply = [](const Seen& s) -> HDDEDATA {
        if (s.type == XTYP_REQUEST && s.hsz2 == "Slowly") {
            // Data for the client's advise loop goes out before the answer.
            DdePostAdvise(g_server.instance, Hsz(g_server.instance, "Topic"), Hsz(g_server.instance, "Loop"));
            // DdePostAdvise only marks the item. This pump, still inside the server's callback,
            // lets the library ask for the data and deliver it to the client before the answer to
            // "Slowly" is returned.
            PumpUntil([] { return false; }, 50);
            return TextData(g_server.instance, "done", s.rawHsz2);
        }
        return DefaultServerReply(s);
    };
    s_conv = Connect();
    ASSERT_NE(s_conv, 0u);
    ASSERT_NE(DdeClientTransaction(nullptr, 0, s_conv, Hsz(g_client.instance, "Loop"), CF_TEXT, XTYP_ADVSTART,
                                   5000, nullptr),
              0u);
    const HDDEDATA answer = DdeClientTransaction(nullptr, 0, s_conv, Hsz(g_client.instance, "Slowly"),
                                                 CF_TEXT, XTYP_REQUEST, 5000, nullptr);
    EXPECT_GT(answer, 1u);
    EXPECT_EQ(g_client.Count(XTYP_ADVDATA), 1);
    EXPECT_EQ(s_error, DMLERR_REENTRANCY);
    EXPECT_EQ(s_asyncResult, static_cast<HDDEDATA>(TRUE));
}

// The wait has to look at its sockets even though there is always another message to dispatch. A
// loop that turned to the socket only with an empty queue would not see the reply and would run
// into the 5 second time-out.
TEST_F(DdemlConversation, AMessageThatRepostsItselfDoesNotStarveTheReply) {
    const HWND window = TestWindows::reposting;
    ASSERT_NE(window, 0u);
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    g_reposts = 0;
    g_reposting = true;
    ASSERT_TRUE(PostMessage(window, kRepostMessage, 0, 0));
    const HDDEDATA answer = DdeClientTransaction(nullptr, 0, conv, Hsz(g_client.instance, "Text"), CF_TEXT,
                                                 XTYP_REQUEST, 5000, nullptr);
    // Cleared before the checks, so that a failed assertion cannot leave the window reposting into
    // the next test.
    g_reposting = false;
    ASSERT_GT(answer, 1u);
    EXPECT_EQ(DataText(answer), std::string("The answer", 11));
    EXPECT_GE(g_reposts, 1);
    // Takes the last reposted message out of the queue, which the following tests share.
    PumpUntil([] { return false; }, 20);
}

TEST_F(DdemlConversation, QuitTakenDuringTheWaitIsPostedAgain) {
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    // Posted before the poke, so the modal loop of the poke is the one that takes WM_QUIT. The
    // transaction must still finish, and the message must come back with its exit code 3, or the
    // application's own loop would never learn that it should end.
    PostQuitMessage(3);
    EXPECT_EQ(Poke(conv, "Item", "x"), static_cast<HDDEDATA>(TRUE));
    MSG msg;
    ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
}

// The queue is cut to a single place and filled. If DDE traffic used places in it, the 500 pokes
// and their completions could not get through.
TEST_F(DdemlConversation, DdeTrafficDoesNotCountAgainstTheMessageQueue) {
    PumpUntil([] { return false; }, 20);  // an empty queue to start from
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    ASSERT_TRUE(SetMessageQueue(1));
    const HWND window = TestWindow();
    ASSERT_TRUE(PostMessage(window, kTestMessage, 0, 0));
    EXPECT_FALSE(PostMessage(window, kTestMessage, 0, 0));  // the queue is full
    for (int i = 0; i < 500; ++i) ASSERT_NE(Poke(conv, "Item", "x", TIMEOUT_ASYNC), 0u);
    // Retrieve without taking the posted message: the DDE traffic still flows.
    MSG msg;
    // PM_NOREMOVE lets the library work during message retrieval while the posted message keeps
    // its place. The bound of 1000 rounds ends the loop if the traffic stalls.
    for (int i = 0; i < 1000 && g_client.Count(XTYP_XACT_COMPLETE) < 500; ++i) {
        PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE);
        platform::ServiceTaskSources(20);
    }
    EXPECT_EQ(g_client.Count(XTYP_XACT_COMPLETE), 500);
    EXPECT_EQ(g_server.Count(XTYP_POKE), 500);
    EXPECT_FALSE(PostMessage(window, kTestMessage, 0, 0));  // still full with the one message
    ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, kTestMessage);
    // The queue size belongs to the task, so it is raised again for the tests that follow, after
    // the one message has been taken out.
    SetMessageQueue(8);
}

// ---- a partner driven by hand ----

// Registers a raw listening socket under a service name in the rendezvous and answers the hello
// itself; then the test writes what it wants on the accepted socket.
class FakePartner {
  public:
    // Plays the role of a registered service: a listening socket in the rendezvous directory is
    // all that DdeConnect needs to find it. Accepting and reading run as task sources on the
    // test's own thread, so the partner acts only while the test pumps.
    explicit FakePartner(const std::string& rendezvous) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The part before the @ is the service name in lower case; ConnectFake asks for "Fake" and
        // arrives here. The path is the same for each partner of this process, so a file left at
        // it is unlinked first, since bind fails on a path that exists.
        path_ = rendezvous + "/fake@" + std::to_string(::getpid()) + ".0000abcd";
        const std::string& path = path_;
        ::unlink(path.c_str());
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        platform::AddTaskSource(listener_, &FakePartner::OnListener, this);
    }
    ~FakePartner() {
        // The descriptors leave the task's sources before they are closed. A closed number can be
        // given out again, and the task would then call this object for a socket that is not its
        // own.
        platform::RemoveTaskSource(listener_);
        if (peer_ >= 0) {
            platform::RemoveTaskSource(peer_);
            ::close(peer_);
        }
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    void Send(const ddeml::FrameHeader& header, const std::string& name = "", const std::string& data = "") {
        ddeml::FrameHeader h = header;
        h.nameLength = static_cast<std::uint16_t>(name.size());
        // A length already set in the header is kept, so a caller can announce more bytes than it
        // passes. The name length, in contrast, is always taken from name.
        if (h.dataLength == 0) h.dataLength = static_cast<std::uint32_t>(data.size());
        SendRaw(Encode(h) + name + data);
    }
    void SendRaw(const std::string& bytes) {
        // The peer socket does not block, so the whole text has to fit at once or the check fails.
        // MSG_NOSIGNAL turns a connection closed by the other side into an error instead of a
        // SIGPIPE that would end the test program.
        ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Shuts both directions, so the library reads the end of the stream, but keeps the descriptor
    // open until the destructor.
    void Hang() { ::shutdown(peer_, SHUT_RDWR); }
    // A partner that stops reading lets the client's socket fill up.
    void PauseReading(bool paused) { platform::SetTaskSourcePaused(peer_, paused); }
    // The transaction frames received so far, and what to do on each.
    std::vector<ddeml::FrameHeader> transactions;
    std::vector<std::string> names;  // the item name each transaction frame carried
    std::vector<bool> shortFrames;   // whether each came in a short frame (kXactNext)
    // A plain function pointer, so handlers cannot capture; tests that answer from here reach the
    // partner through a static pointer. It is called from OnPeer once per transaction frame, and
    // null means that the partner stays silent.
    void (*onTransaction)(const ddeml::FrameHeader&) = nullptr;
    bool answerHello = true;

  private:
    static std::string Encode(const ddeml::FrameHeader& h) {
        std::uint8_t bytes[ddeml::kHeaderSize];
        ddeml::EncodeHeader(h, bytes);
        return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
    }
    static void OnListener(int fd, void* self) {
        auto* partner = static_cast<FakePartner*>(self);
        const int peer = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
        if (peer < 0) return;
        // Only the newest connection is remembered, and Send goes to that one. A test that
        // connects again makes a new FakePartner first.
        partner->peer_ = peer;
        platform::AddTaskSource(peer, &FakePartner::OnPeer, self);
    }
    static void OnPeer(int fd, void* self) {
        auto* partner = static_cast<FakePartner*>(self);
        char buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // The end of the stream or an error takes the socket out of the sources; otherwise it
        // would be reported as readable again and again.
        if (got <= 0) {
            platform::RemoveTaskSource(fd);
            return;
        }
        partner->input_.append(buffer, static_cast<std::size_t>(got));
        // One read may bring several frames or only part of one. Whole frames are handled in turn,
        // and the remainder stays in input_ for the next call.
        for (;;) {
            ddeml::FrameView frame;
            std::size_t needed = 0;
            const auto result =
                ddeml::DecodeFrame(reinterpret_cast<const std::uint8_t*>(partner->input_.data()),
                                   partner->input_.size(), &frame, &needed);
            if (result != ddeml::DecodeResult::kFrame) return;
            if (frame.header.kind == ddeml::FrameKind::kHello && !partner->answerHello) {
                partner->Hang();
            } else if (frame.header.kind == ddeml::FrameKind::kHello) {
                // Answers the hello at once, so DdeConnect, which is pumping at this moment, comes
                // back with a conversation.
                ddeml::FrameHeader ack;
                ack.kind = ddeml::FrameKind::kHelloAck;
                ack.arg1 = 1;
                partner->SendRaw(Encode(ack));
            } else if (frame.header.kind == ddeml::FrameKind::kXact ||
                       (frame.header.kind == ddeml::FrameKind::kXactNext && !partner->transactions.empty())) {
                // A short frame is the transaction after the last one, on its item.
                const bool next = frame.header.kind == ddeml::FrameKind::kXactNext;
                ddeml::FrameHeader header = frame.header;
                // Rebuilds a full header, so tests need not care in which form a transaction came.
                // After transaction 7, a poke, a short frame is recorded as poke 8 with the same
                // format, the same-item flag, no name and its own data length.
                if (next) {
                    header = partner->transactions.back();
                    header.kind = ddeml::FrameKind::kXact;
                    header.flags = ddeml::kFlagSameItem;
                    header.nameLength = 0;
                    header.dataLength = frame.header.dataLength;
                    ++header.transaction;
                }
                partner->transactions.push_back(header);
                partner->shortFrames.push_back(next);
                partner->names.emplace_back(frame.name);
                if (partner->onTransaction != nullptr) partner->onTransaction(header);
            }
            // Removes exactly the frame just handled, after its last use, so that the next turn
            // starts at the header of the following one.
            partner->input_.erase(0, frame.size);
        }
    }
    std::string path_;
    int listener_ = -1;
    int peer_ = -1;
    std::string input_;
};

// Adds a scripted partner beside the fixture's real server. Both live in the same rendezvous
// directory, so a test can break the conversation with one and check that the other still answers.
class DdemlFakePartner : public DdemlConversation {
  protected:
    void SetUp() override {
        DdemlConversation::SetUp();
        fake_ = std::make_unique<FakePartner>(runtime_.Rendezvous());
    }
    void TearDown() override {
        // The partner goes first, while the directory of its socket file and the instances it
        // talks to are still there.
        fake_.reset();
        DdemlConversation::TearDown();
    }
    HCONV ConnectFake() {
        return DdeConnect(g_client.instance, Hsz(g_client.instance, "Fake"), topic_, nullptr);
    }
    // Leaves arg2 at its default, so the reply answers the one transaction. Tests that want a
    // reply for a whole run set arg2 to the number of transactions, counted from this id.
    ddeml::FrameHeader ReplyTo(DWORD transaction, DWORD status = DDE_FACK) {
        ddeml::FrameHeader h;
        h.kind = ddeml::FrameKind::kReply;
        h.transaction = transaction;
        h.arg1 = status;
        return h;
    }
    std::unique_ptr<FakePartner> fake_;
};

// The library's own state of a conversation of this task.
const ddeml::Conversation* Internal(HCONV handle) {
    const std::shared_ptr<ddeml::Instance>& instance = ddeml::DdemlState().slots[handle >> 24];
    if (!instance) return nullptr;
    auto found = instance->conversations.find(handle);
    return found == instance->conversations.end() ? nullptr : found->second.get();
}

TEST_F(DdemlConversation, ItemsAnsweredLateAreWaitedForAsleepAndStillAnswered) {
    // The partner works 2 ms on every poke of an item whose name begins with "Late", far past the
    // time a wait looks for its answer before it sleeps.
    g_server.reply = [](const Seen& s) -> HDDEDATA {
        // rfind with position 0 can match only at the start, so this is a test for the prefix. The
        // loop below spins without pumping and holds up the one thread on which both sides run.
        if (s.type == XTYP_POKE && s.hsz2.rfind("Late", 0) == 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        return DefaultServerReply(s);
    };
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    const ddeml::Conversation* c = Internal(conv);
    ASSERT_NE(c, nullptr);
    // Lists the remembered slow items in their stored order, so the checks below cover both which
    // ones are kept and which were dropped.
    auto slowNames = [&] {
        std::vector<std::string> names;
        for (const ddeml::AnswerPace& pace : c->answerPaces)
            names.push_back(ddeml::testing::HszText(g_client.instance, pace.item));
        return names;
    };
    ASSERT_EQ(Poke(conv, "Late", "1"), static_cast<HDDEDATA>(TRUE));
    EXPECT_EQ(slowNames(), std::vector<std::string>{"Late"});
    // The next wait for it sleeps at once and still gets the answer.
    ASSERT_EQ(Poke(conv, "Late", "2"), static_cast<HDDEDATA>(TRUE));
    EXPECT_EQ(slowNames(), std::vector<std::string>{"Late"});
    EXPECT_EQ(g_server.Count(XTYP_POKE), 2);
    // Only the last few slow items are remembered.
    EXPECT_EQ(Poke(conv, "Refuse", "x"), 0u);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(Poke(conv, ("Late" + std::to_string(i)).c_str(), "x"), static_cast<HDDEDATA>(TRUE));
    // "Late" and "Late0" to "Late9" are eleven slow items for eight places. The three oldest,
    // "Late", "Late0" and "Late1", have been dropped, so "Late2" is now in front.
    const std::vector<std::string> names = slowNames();
    ASSERT_EQ(names.size(), 8u);
    EXPECT_EQ(names.front(), "Late2");
    EXPECT_EQ(names.back(), "Late9");
}

// Asynchronous frames are collected and written together. Waiting for EPOLLOUT is needed only when
// the socket refuses bytes, so for these few small frames the event mask has to stay at EPOLLIN
// before and after the write.
TEST_F(DdemlFakePartner, QueuedFramesGoOutBeforeTheTaskPollsWithoutAskingForWritability) {
    const HCONV conv = ConnectFake();
    ASSERT_NE(conv, 0u);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Poke(conv, "Item", "n" + std::to_string(i), TIMEOUT_ASYNC), static_cast<HDDEDATA>(TRUE));
    const ddeml::Conversation* c = Internal(conv);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->out.Empty());  // batched, not written yet
    EXPECT_EQ(c->events, static_cast<std::uint32_t>(EPOLLIN));
    // A task that only waits on its sources (no message retrieval) writes them before it sleeps.
    for (int i = 0; i < 100 && fake_->transactions.size() < 3; ++i) platform::ServiceTaskSources(20);
    ASSERT_EQ(fake_->transactions.size(), 3u);
    EXPECT_TRUE(c->out.Empty());
    EXPECT_EQ(c->events, static_cast<std::uint32_t>(EPOLLIN));
}

TEST_F(DdemlFakePartner, APartnerThatStopsReadingGetsEveryPokeOnceItReadsAgain) {
    const HCONV conv = ConnectFake();
    ASSERT_NE(conv, 0u);
    static FakePartner* s_fake;
    // The handler is a function pointer without captures and reaches the partner through this
    // static.
    s_fake = fake_.get();
    fake_->onTransaction = [](const ddeml::FrameHeader& request) {
        ddeml::FrameHeader reply;
        reply.kind = ddeml::FrameKind::kReply;
        reply.transaction = request.transaction;
        reply.arg1 = DDE_FACK;
        s_fake->Send(reply);
    };
    fake_->PauseReading(true);
    const ddeml::Conversation* c = Internal(conv);
    ASSERT_NE(c, nullptr);
    // Pokes of 1 MiB until the bound of queued bytes refuses one: the socket takes the first, the
    // rest wait in the queue, and only now does the conversation ask for writability.
    const std::string block(1 << 20, 'b');
    std::vector<DWORD> ids;
    // Stops at the first refusal. DDE_MAX_ASYNC_BYTES is 64 MiB, so with blocks of 1 MiB it must
    // come well before 200; the upper limit only keeps the loop finite if no bound applied.
    for (int i = 0; i < 200; ++i) {
        DWORD id = 0;
        if (Poke(conv, "Item", block, TIMEOUT_ASYNC, &id) == 0) break;
        ids.push_back(id);
        // Lets the library write between the pokes, so that the socket is really full and the
        // queue holds what it did not take.
        platform::ServiceTaskSources(0);
    }
    EXPECT_EQ(DdeGetLastError(g_client.instance), DMLERR_POSTMSG_FAILED);
    ASSERT_GT(ids.size(), 1u);
    ASSERT_LT(ids.size(), 200u);
    EXPECT_FALSE(c->out.Empty());
    // With bytes left in the queue the conversation has to watch for writability. Without EPOLLOUT
    // nothing would wake the task to send the rest once the partner reads again.
    EXPECT_NE(c->events & EPOLLOUT, 0u);
    fake_->PauseReading(false);
    ASSERT_TRUE(
        PumpUntil([&] { return g_client.Count(XTYP_XACT_COMPLETE) == static_cast<int>(ids.size()); }, 60000));
    ASSERT_EQ(fake_->transactions.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Each accepted block arrived once, whole and in the order of the calls; the refused one
        // did not arrive at all.
        EXPECT_EQ(fake_->transactions[i].transaction, ids[i]) << i;
        EXPECT_EQ(fake_->transactions[i].dataLength, block.size()) << i;
    }
    EXPECT_TRUE(c->out.Empty());
    EXPECT_EQ(c->events, static_cast<std::uint32_t>(EPOLLIN));  // drained: writability no longer asked
}

// No handler is set, so the partner receives each transaction and stays silent. Each type has a
// time-out code of its own, which tells the caller what was left unanswered.
TEST_F(DdemlFakePartner, EachKindOfTransactionTimesOutWithItsError) {
    const HCONV conv = ConnectFake();
    ASSERT_NE(conv, 0u);
    struct Case {
        UINT type;
        UINT error;
    };
    const Case cases[] = {
        {XTYP_POKE, DMLERR_POKEACKTIMEOUT},     {XTYP_REQUEST, DMLERR_DATAACKTIMEOUT},
        {XTYP_EXECUTE, DMLERR_EXECACKTIMEOUT},  {XTYP_ADVSTART, DMLERR_ADVACKTIMEOUT},
        {XTYP_ADVSTOP, DMLERR_UNADVACKTIMEOUT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            DdeClientTransaction("x", 1, conv, Hsz(g_client.instance, "Item"), CF_TEXT, c.type, 100, nullptr),
            0u);
        EXPECT_EQ(DdeGetLastError(g_client.instance), c.error) << std::hex << c.type;
    }
    // All five were really sent: the errors come from missing answers and not from a refusal
    // before sending.
    EXPECT_EQ(fake_->transactions.size(), 5u);
}

TEST_F(DdemlFakePartner, AReplyAfterTheTimeOutIsDropped) {
    const HCONV conv = ConnectFake();
    ASSERT_NE(conv, 0u);
    EXPECT_EQ(Poke(conv, "Item", "late", 100), 0u);
    ASSERT_EQ(fake_->transactions.size(), 1u);
    const DWORD late = fake_->transactions[0].transaction;
    // The late answer arrives while the next poke waits; only the next poke's own answer counts.
    DWORD status = 0;
    // Sent before the second poke, so it is the first thing that poke reads while it waits. Taking
    // just any reply as its own would make it succeed; it has to compare the id, drop the frame
    // and time out.
    fake_->Send(ReplyTo(late, DDE_FACK));
    EXPECT_EQ(Poke(conv, "Item", "second", 300, &status), 0u);
    EXPECT_EQ(DdeGetLastError(g_client.instance), DMLERR_POKEACKTIMEOUT);
    ASSERT_EQ(fake_->transactions.size(), 2u);
    fake_->Send(ReplyTo(fake_->transactions[1].transaction + 1, DDE_FACK));  // an id never used: dropped too
    PumpUntil([] { return false; }, 50);
    // A synchronous transaction has no XTYP_XACT_COMPLETE, so a late or unknown reply must not
    // produce one. Nor is it a reason to end the conversation.
    EXPECT_EQ(g_client.Count(XTYP_XACT_COMPLETE), 0);
    EXPECT_EQ(g_client.Count(XTYP_DISCONNECT), 0);
}

TEST_F(DdemlFakePartner, AsynchronousRepliesInAnyOrderFindTheirTransactions) {
    // The records of transactions in flight are reused: some are completed in order, one is
    // abandoned, the partner answers the rest backwards and refuses one, and more are started while
    // the oldest are still open, so the records wrap and grow. Every completion names its own
    // transaction, item and status, once; the abandoned one completes never.
    const HCONV conv = ConnectFake();
    ASSERT_NE(conv, 0u);
    std::map<DWORD, std::string> itemOf;
    auto start = [&](int count) {
        for (int i = 0; i < count; ++i) {
            // Numbered by what was started so far, I0 to I39 over both rounds, so each transaction
            // has an item of its own and a mixed-up record shows in its completion.
            const std::string item = "I" + std::to_string(itemOf.size());
            DWORD id = 0;
            ASSERT_EQ(Poke(conv, item.c_str(), "x", TIMEOUT_ASYNC, &id), static_cast<HDDEDATA>(TRUE));
            itemOf[id] = item;
        }
        const std::size_t sent = itemOf.size();
        // Waits until the partner holds every frame, because the replies below read their ids out
        // of transactions.
        ASSERT_TRUE(PumpUntil([&] { return fake_->transactions.size() == sent; }));
    };
    auto completions = [] {
        std::vector<std::pair<DWORD, DWORD>> done;
        for (const Seen& s : g_client.seen)
            if (s.type == XTYP_XACT_COMPLETE) done.emplace_back(s.data1, s.data2);
        return done;
    };
    start(10);
    for (int i = 0; i < 6; ++i) fake_->Send(ReplyTo(fake_->transactions[i].transaction));
    ASSERT_TRUE(PumpUntil([&] { return completions().size() == 6; }));
    start(30);  // 4 open and 30 new: more than the first ring holds, its oldest not at its start
    const DWORD abandoned = fake_->transactions[20].transaction;
    const DWORD refused = fake_->transactions[12].transaction;
    EXPECT_TRUE(DdeAbandonTransaction(g_client.instance, conv, abandoned));
    std::vector<std::pair<DWORD, DWORD>> expected;
    for (std::size_t i = 0; i < 6; ++i) expected.emplace_back(fake_->transactions[i].transaction, DDE_FACK);
    // Counts down from the newest to index 6, the oldest still open: with 40 transactions that is
    // 39 to 6. The abandoned one is answered too but left out of expected, so 6 + 34 - 1 = 39
    // completions are due.
    for (std::size_t i = fake_->transactions.size(); i-- > 6;) {
        const DWORD id = fake_->transactions[i].transaction;
        const DWORD status = id == refused ? DDE_FNOTPROCESSED : DDE_FACK;
        fake_->Send(ReplyTo(id, status));
        if (id != abandoned) expected.emplace_back(id, status);
    }
    fake_->Send(ReplyTo(fake_->transactions[0].transaction));  // answered before: dropped
    ASSERT_TRUE(PumpUntil([&] { return completions().size() == expected.size(); }));
    // The wait above ends as soon as the number fits. This extra time would let a surplus
    // completion arrive and spoil the comparison.
    PumpUntil([] { return false; }, 50);
    EXPECT_EQ(completions(), expected);
    for (const Seen& s : g_client.seen) {
        if (s.type != XTYP_XACT_COMPLETE) continue;
        EXPECT_EQ(s.hsz2, itemOf[s.data1]) << s.data1;
    }
    // Every record is free again: the whole bound can be started once more.
    for (DWORD i = 0; i < DDE_MAX_ASYNC_IN_FLIGHT; ++i)
        ASSERT_EQ(Poke(conv, "Item", "x", TIMEOUT_ASYNC), static_cast<HDDEDATA>(TRUE)) << i;
    EXPECT_EQ(Poke(conv, "Item", "x", TIMEOUT_ASYNC), 0u);
    EXPECT_EQ(DdeGetLastError(g_client.instance), DMLERR_POSTMSG_FAILED);
}

// A short frame has no room for type, format or item; the receiver takes them from the frame
// before. It can be used only if the transaction repeats these, while the same-item flag in a full
// frame saves just the name.
TEST_F(DdemlFakePartner, AnItemIsNamedOnceForAStreamOfTransactionsOnIt) {
    const HCONV conv = ConnectFake();
    ASSERT_NE(conv, 0u);
    const char* const items[] = {"Alpha", "alpha", "Beta", "Alpha", nullptr, "Alpha"};
    for (const char* item : items) {
        // A null entry stands for an execute, which has no item and therefore passes handle 0.
        const HSZ hsz = item != nullptr ? Hsz(g_client.instance, item) : 0;
        const UINT type = item != nullptr ? XTYP_POKE : XTYP_EXECUTE;
        ASSERT_NE(DdeClientTransaction("x", 1, conv, hsz, CF_TEXT, type, TIMEOUT_ASYNC, nullptr), 0u);
    }
    ASSERT_TRUE(PumpUntil([&] { return fake_->transactions.size() == 6; }));
    // "alpha" is the handle of "Alpha"; an execute names no item and leaves the last one standing.
    EXPECT_EQ(fake_->names, (std::vector<std::string>{"Alpha", "", "Beta", "Alpha", "", ""}));
    std::vector<bool> same;
    for (const ddeml::FrameHeader& h : fake_->transactions)
        same.push_back((h.flags & ddeml::kFlagSameItem) != 0);
    EXPECT_EQ(same, (std::vector<bool>{false, true, false, false, false, true}));
    // The second follows the first in a short frame; the last follows an execute, so it cannot.
    EXPECT_EQ(fake_->shortFrames, (std::vector<bool>{false, true, false, false, false, false}));
}

TEST_F(DdemlFakePartner, ASecondAnswerToOneRequestIsDropped) {
    const HCONV conv = ConnectFake();
    ASSERT_NE(conv, 0u);
    // The partner will answer the next request twice in one write.
    static FakePartner* s_fake;
    s_fake = fake_.get();
    fake_->onTransaction = [](const ddeml::FrameHeader& request) {
        ddeml::FrameHeader reply;
        reply.kind = ddeml::FrameKind::kReply;
        reply.flags = ddeml::kFlagHasData;
        reply.transaction = request.transaction;
        reply.arg1 = DDE_FACK;
        s_fake->Send(reply, "", std::string("first", 6));
        // The first reply ended the transaction, so this one finds no waiting record. Its data
        // must not end up in a handle that nobody would free; the count of live handles at the end
        // checks that.
        s_fake->Send(reply, "", std::string("second", 7));
    };
    const HDDEDATA answer = DdeClientTransaction(nullptr, 0, conv, Hsz(g_client.instance, "Item"), CF_TEXT,
                                                 XTYP_REQUEST, 5000, nullptr);
    EXPECT_EQ(DataText(answer), std::string("first", 6));
    DdeFreeDataHandle(answer);
    PumpUntil([] { return false; }, 20);
    EXPECT_EQ(ddeml::FindInstance(g_client.instance)->data.Live(), 0u);
}

// The answer of a synchronous transaction stands when the partner breaks the conversation right
// after it (here a malformed frame in the same write): a request returns its data to the requester
// instead of failing with DMLERR_SERVER_DIED and leaving the data handle to nobody.
TEST_F(DdemlFakePartner, AnAnswerFollowedByABreakStillAnswers) {
    const HCONV conv = ConnectFake();
    ASSERT_NE(conv, 0u);
    static FakePartner* s_fake;
    s_fake = fake_.get();
    fake_->onTransaction = [](const ddeml::FrameHeader& request) {
        ddeml::FrameHeader reply;
        reply.kind = ddeml::FrameKind::kReply;
        reply.flags = ddeml::kFlagHasData;
        reply.transaction = request.transaction;
        reply.arg1 = DDE_FACK;
        reply.dataLength = 7;
        std::uint8_t bytes[ddeml::kHeaderSize];
        ddeml::EncodeHeader(reply, bytes);
        // Copies the reply's header into the string before the same buffer is encoded again for
        // the bad frame.
        std::string frames(reinterpret_cast<char*>(bytes), sizeof bytes);
        frames += std::string("answer", 7);
        ddeml::FrameHeader bad;
        ddeml::EncodeHeader(bad, bytes);
        bytes[0] = 77;  // an unknown kind
        frames += std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
        // A single write, so the library can read the answer and the broken frame together, before
        // the waiting call had a chance to return.
        s_fake->SendRaw(frames);
    };
    const HDDEDATA answer = DdeClientTransaction(nullptr, 0, conv, Hsz(g_client.instance, "Item"), CF_TEXT,
                                                 XTYP_REQUEST, 5000, nullptr);
    ASSERT_NE(answer, 0u) << std::hex << DdeGetLastError(g_client.instance);
    EXPECT_EQ(DataText(answer), std::string("answer", 7));
    EXPECT_TRUE(DdeFreeDataHandle(answer));
    // The break is still reported, once, although the request succeeded.
    EXPECT_EQ(g_client.Count(XTYP_DISCONNECT), 1);
    EXPECT_EQ(ddeml::FindInstance(g_client.instance)->data.Live(), 0u);
}

TEST_F(DdemlFakePartner, APartnerThatVanishesMidTransactionIsServerDied) {
    const HCONV conv = ConnectFake();
    ASSERT_NE(conv, 0u);
    EXPECT_EQ(
        DdeClientTransaction("x", 1, conv, Hsz(g_client.instance, "Item"), CF_TEXT, XTYP_POKE, 0, nullptr),
        0u);
    EXPECT_EQ(DdeGetLastError(g_client.instance), DMLERR_POKEACKTIMEOUT);  // a time-out of 0 does not wait
    // The end is already on the socket when the next poke begins. That poke must notice it while
    // waiting and fail with DMLERR_SERVER_DIED, not sit out its 5 seconds and report a time-out.
    fake_->Hang();
    EXPECT_EQ(Poke(conv, "Item", "x", 5000), 0u);
    EXPECT_EQ(DdeGetLastError(g_client.instance), DMLERR_SERVER_DIED);
    EXPECT_EQ(g_client.Count(XTYP_DISCONNECT), 1);
    EXPECT_EQ(g_client.Last(XTYP_DISCONNECT)->conv, conv);
}

TEST_F(DdemlFakePartner, MalformedFramesBreakTheConversationNotTheTask) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    auto header = [](std::uint8_t kind, std::uint16_t name, std::uint32_t data) {
        ddeml::FrameHeader h;
        h.nameLength = name;
        h.dataLength = data;
        std::uint8_t bytes[ddeml::kHeaderSize];
        ddeml::EncodeHeader(h, bytes);
        // The kind is written into the first byte after encoding, so a case can use a number that
        // FrameKind does not have, such as 77.
        bytes[0] = kind;
        return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
    };
    // The lengths break the limits of the library: a name of 300 where 255 is the most, and data
    // near 4 GB where 256 MB is. They must be refused from the header alone, since no such bytes
    // follow. The last two are valid kinds at the wrong time or in the wrong direction.
    const Case cases[] = {
        {"unknown kind", header(77, 0, 0)},          {"name too long", header(4, 300, 0)},
        {"data too long", header(4, 0, 0xFFFFFFF0)}, {"a transaction sent to a client", header(3, 0, 0)},
        {"a second hello answer", header(2, 0, 0)},
    };
    for (const Case& c : cases) {
        g_client.seen.clear();
        const HCONV conv = ConnectFake();
        ASSERT_NE(conv, 0u) << c.what;
        fake_->SendRaw(c.bytes);
        ASSERT_TRUE(PumpUntil([] { return g_client.Count(XTYP_DISCONNECT) == 1; })) << c.what;
        // Exactly two calls, the error first and then the disconnect, so an application hears the
        // reason while the conversation handle is still valid.
        ASSERT_EQ(g_client.seen.size(), 2u) << c.what;
        EXPECT_EQ(g_client.seen[0].type, XTYP_ERROR) << c.what;
        EXPECT_EQ(g_client.seen[0].data1, DMLERR_SYS_ERROR) << c.what;
        EXPECT_EQ(Poke(conv, "Item", "x"), 0u) << c.what;
        // The old partner must be gone before the new one is made. Both use the same path, and the
        // destructor unlinks it; a plain assignment would construct the new one first and then
        // delete its socket file.
        fake_.reset();
        fake_ = std::make_unique<FakePartner>(runtime_.Rendezvous());
    }
    // The task goes on: the real server still answers.
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    EXPECT_EQ(Poke(conv, "Item", "x"), static_cast<HDDEDATA>(TRUE));
}

TEST_F(DdemlFakePartner, ATruncatedFrameThenTheEndIsADisconnect) {
    const HCONV conv = ConnectFake();
    ASSERT_NE(conv, 0u);
    ddeml::FrameHeader h = ReplyTo(1);
    // Announces 100 bytes and sends 11. A frame cut short by the end of the stream is not
    // malformed, so the client sees a disconnect without XTYP_ERROR.
    h.dataLength = 100;
    std::uint8_t bytes[ddeml::kHeaderSize];
    ddeml::EncodeHeader(h, bytes);
    fake_->SendRaw(std::string(reinterpret_cast<char*>(bytes), sizeof bytes) + "only a part");
    fake_->Hang();
    ASSERT_TRUE(PumpUntil([] { return g_client.Count(XTYP_DISCONNECT) == 1; }));
    EXPECT_EQ(g_client.Count(XTYP_ERROR), 0);
}

// One reply answers a run of transactions: each waiting one in the run completes once, in order, one
// outside it waits on; a count far beyond what waits costs nothing more.
TEST_F(DdemlFakePartner, OneReplyAnswersTheRunOfTransactionsItCounts) {
    const HCONV conv = ConnectFake();
    ASSERT_NE(conv, 0u);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(Poke(conv, "Item", "x", TIMEOUT_ASYNC), static_cast<HDDEDATA>(TRUE));
    ASSERT_TRUE(PumpUntil([&] { return fake_->transactions.size() == 5; }));
    const DWORD first = fake_->transactions[0].transaction;
    auto completed = [] {
        std::vector<DWORD> done;
        for (const Seen& s : g_client.seen)
            if (s.type == XTYP_XACT_COMPLETE) done.push_back(s.data1);
        return done;
    };
    // A run is its first id and a count: first + 1 with 3 covers first + 1, first + 2 and first +
    // 3. The transactions on both sides of it have to go on waiting.
    ddeml::FrameHeader run = ReplyTo(first + 1);
    run.arg2 = 3;  // the second to the fourth
    fake_->Send(run);
    ASSERT_TRUE(PumpUntil([&] { return completed().size() == 3; }));
    EXPECT_EQ(completed(), (std::vector<DWORD>{first + 1, first + 2, first + 3}));
    run = ReplyTo(first);
    // In 32 bits, first plus this count wraps round to first - 1, so the end of the run cannot be
    // found by a simple addition. Only first and first + 4 still wait, and each must complete
    // once.
    run.arg2 = 0xFFFFFFFF;  // all the rest, and four billion that never were
    fake_->Send(run);
    ASSERT_TRUE(PumpUntil([&] { return completed().size() == 5; }));
    EXPECT_EQ(completed(), (std::vector<DWORD>{first + 1, first + 2, first + 3, first, first + 4}));
    for (const Seen& s : g_client.seen) {
        if (s.type == XTYP_XACT_COMPLETE) {
            EXPECT_EQ(s.data2, DDE_FACK);
        }
    }
}

// A completion callback that pumps reads the conversation again while a reply run is half done: the
// rest of the run completes before the frame read meanwhile, so completions keep the partner's
// order and each comes once. The partner answers the first three in one frame and, while the first
// completion runs, the fourth in a frame of its own.
TEST_F(DdemlFakePartner, APumpingCompletionCallbackSeesTheRestOfTheRunFirst) {
    struct Case {
        const char* how;
        bool synchronous;  // pumps in a synchronous transaction, else in a PeekMessage loop
    };
    const Case cases[] = {{"PeekMessage", false}, {"a synchronous transaction", true}};
    static FakePartner* s_fake;
    for (const Case& c : cases) {
        g_client.seen.clear();
        // A fresh partner for each case, destroyed first because both use the same socket path.
        // Its list of transactions starts empty, so index 0 is again the first poke.
        fake_.reset();
        fake_ = std::make_unique<FakePartner>(runtime_.Rendezvous());
        s_fake = fake_.get();
        const HCONV conv = ConnectFake();
        ASSERT_NE(conv, 0u) << c.how;
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(Poke(conv, "Item", "x", TIMEOUT_ASYNC), static_cast<HDDEDATA>(TRUE)) << c.how;
        ASSERT_TRUE(PumpUntil([&] { return fake_->transactions.size() == 4; })) << c.how;
        const DWORD first = fake_->transactions[0].transaction;
        auto completed = [] {
            std::vector<DWORD> done;
            for (const Seen& s : g_client.seen)
                if (s.type == XTYP_XACT_COMPLETE) done.push_back(s.data1);
            return done;
        };
        // From now on the partner answers every transaction at once: the synchronous one in the callback.
        fake_->onTransaction = [](const ddeml::FrameHeader& request) {
            ddeml::FrameHeader reply;
            reply.kind = ddeml::FrameKind::kReply;
            reply.transaction = request.transaction;
            reply.arg1 = DDE_FACK;
            s_fake->Send(reply);
        };
        bool pumped = false;
        g_client.reply = [&](const Seen& s) -> HDDEDATA {
            // Only the first completion pumps; the ones that run inside it return at once, so the
            // nesting stays at one level.
            if (s.type != XTYP_XACT_COMPLETE || pumped) return 0;
            pumped = true;
            // Puts the fourth answer on the socket while two transactions of the run are still to
            // be reported. Whatever reads it in the nested pump has to report those two first.
            s_fake->Send(ReplyTo(first + 3));
            if (c.synchronous) {
                // The poke returns TRUE to its caller and gives no completion, so the list still
                // ends at four entries.
                EXPECT_EQ(Poke(conv, "Item", "sync"), static_cast<HDDEDATA>(TRUE)) << c.how;
            } else {
                PumpUntil([&] { return completed().size() == 4; }, 1000);
            }
            return 0;
        };
        ddeml::FrameHeader run = ReplyTo(first);
        run.arg2 = 3;
        fake_->Send(run);
        ASSERT_TRUE(PumpUntil([&] { return completed().size() >= 4; })) << c.how;
        PumpUntil([] { return false; }, 20);
        EXPECT_TRUE(pumped) << c.how;
        EXPECT_EQ(completed(), (std::vector<DWORD>{first, first + 1, first + 2, first + 3})) << c.how;
        // The function refers to locals of this round, so it is removed before they go out of
        // scope and before the disconnect.
        g_client.reply = nullptr;
        DdeDisconnect(conv);
    }
}

TEST_F(DdemlFakePartner, APartnerThatHangsUpOnTheHelloMakesNoConversation) {
    // Makes the partner hang up instead of answering the hello. The conversation was never
    // established, so the failure is told by DdeConnect alone and the callback sees neither an
    // error nor a disconnect.
    fake_->answerHello = false;
    EXPECT_EQ(ConnectFake(), 0u);
    EXPECT_EQ(DdeGetLastError(g_client.instance), DMLERR_NO_CONV_ESTABLISHED);
    EXPECT_EQ(g_client.seen.size(), 0u);
}

}  // namespace

// ---- storms of frames with random fields ----

namespace ddeml_storm {

// Builds a frame whose framing is right and whose contents are random. The lengths match what
// follows, so the receiver stays in step and gets past the decoder to the handling of each frame.
// The seed is advanced in place, so successive calls differ while a given starting seed reproduces
// the same storm.
std::string RandomFrame(std::uint32_t& seed, std::uint8_t kind, std::uint32_t maxTransaction) {
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator modulo a power of two repeat after a few steps, so they
        // are shifted out before the remainders below are taken.
        return seed >> 8;
    };
    ddeml::FrameHeader h;
    h.kind = static_cast<ddeml::FrameKind>(kind);
    h.flags = static_cast<std::uint8_t>(next() & 3);
    // Reaches one past the largest wanted id: for 25 the values are 0 to 26, so known, finished
    // and never used transactions are all hit.
    h.transaction = next() % (maxTransaction + 2);
    h.format = next() % 3;
    const UINT types[] = {XTYP_POKE,    XTYP_EXECUTE,
                          XTYP_REQUEST, XTYP_ADVSTART,
                          XTYP_ADVSTOP, XTYP_ADVSTART | XTYPF_NODATA,
                          XTYP_CONNECT, 0,
                          0xFFFFFFFF};
    // In a transaction frame (kind 3) arg1 is the type, in a reply it is the status. Half of the
    // other frames carry DDE_FACK, so that some look like ordinary success.
    h.arg1 = kind == 3 ? types[next() % 9] : (next() % 2 == 0 ? DDE_FACK : next());
    const char* names[] = {"", "Text", "Busy", "Never", "Item", "Unknown"};
    const std::string name = names[next() % 6];
    std::string data(next() % 64, '\0');
    for (char& c : data) c = static_cast<char>(next());
    h.nameLength = static_cast<std::uint16_t>(name.size());
    h.dataLength = static_cast<std::uint32_t>(data.size());
    std::uint8_t bytes[ddeml::kHeaderSize];
    ddeml::EncodeHeader(h, bytes);
    return std::string(reinterpret_cast<char*>(bytes), sizeof bytes) + name + data;
}

}  // namespace ddeml_storm

TEST_F(DdemlFakePartner, RandomRepliesAndAdviseDataLeaveTheTaskWhole) {
    ddeml::Instance* client = ddeml::FindInstance(g_client.instance);
    ASSERT_NE(client, nullptr);
    // Created before the count is taken. Connecting and poking below then only add references to
    // these names, and Count, which counts names, stays comparable.
    Hsz(g_client.instance, "Item");
    Hsz(g_client.instance, "Fake");
    const std::size_t namesBefore = client->atoms.Count();
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        g_client.seen.clear();
        const HCONV conv = ConnectFake();
        ASSERT_NE(conv, 0u);
        for (int i = 0; i < 20; ++i) ASSERT_NE(Poke(conv, "Item", "x", TIMEOUT_ASYNC), 0u);
        std::string storm;
        std::uint32_t state = seed;
        // Every third frame is of kind 5 and the others of kind 4, 67 and 133 of the 200, with ids
        // around the 20 pokes that wait.
        for (int i = 0; i < 200; ++i) storm += ddeml_storm::RandomFrame(state, i % 3 == 0 ? 5 : 4, 25);
        fake_->SendRaw(storm);
        PumpUntil([] { return false; }, 30);
        EXPECT_LE(g_client.Count(XTYP_XACT_COMPLETE), 20) << seed;  // each completes at most once
        // The result is ignored, since a frame of the storm may already have ended the
        // conversation.
        DdeDisconnect(conv);
        fake_.reset();
        fake_ = std::make_unique<FakePartner>(runtime_.Rendezvous());
    }
    // No data handle and no name may remain from frames that matched nothing, whichever way each
    // round ended.
    EXPECT_EQ(client->data.Live(), 0u);
    EXPECT_EQ(client->atoms.Count(), namesBefore);
    const HCONV conv = Connect();
    ASSERT_NE(conv, 0u);
    EXPECT_EQ(Poke(conv, "Item", "x"), static_cast<HDDEDATA>(TRUE));
}

TEST_F(DdemlConversation, RandomTransactionsToAServerLeakNothing) {
    ddeml::Instance* server = ddeml::FindInstance(g_server.instance);
    ASSERT_NE(server, nullptr);
    const std::size_t namesBefore = server->atoms.Count();
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        std::string socketFile;
        // Takes whatever entry is listed last, so it relies on the server's socket being the only
        // one in the directory. That holds here, where a single service is registered.
        for (const auto& entry : std::filesystem::directory_iterator(runtime_.Rendezvous()))
            socketFile = entry.path();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketFile.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ddeml::FrameHeader hello;
        hello.kind = ddeml::FrameKind::kHello;
        hello.flags = ddeml::kProtocolVersion;
        // The hello carries the topic as its name and the service as its data, 5 and 7 bytes for
        // "Topic" and "Service".
        hello.nameLength = 5;
        hello.dataLength = 7;
        std::uint8_t bytes[ddeml::kHeaderSize];
        ddeml::EncodeHeader(hello, bytes);
        std::string storm = std::string(reinterpret_cast<char*>(bytes), sizeof bytes) + "Topic" + "Service";
        std::uint32_t state = seed;
        for (int i = 0; i < 300; ++i) storm += ddeml_storm::RandomFrame(state, 3, 1000);
        // This socket blocks, and the server that would empty it runs on the same thread. The
        // storm therefore has to fit into the socket buffer, or the call would not return.
        ASSERT_EQ(::send(fd, storm.data(), storm.size(), MSG_NOSIGNAL), static_cast<ssize_t>(storm.size()));
        PumpUntil([] { return false; }, 30);
        ::close(fd);
        // Once the disconnect has been seen the conversation is over, so the counts after the loop
        // cover nothing still in progress.
        ASSERT_TRUE(PumpUntil([] { return g_server.Count(XTYP_DISCONNECT) > 0; })) << seed;
        g_server.seen.clear();
    }
    EXPECT_EQ(server->data.Live(), 0u);  // every callback's data and every answer was freed
    EXPECT_EQ(server->atoms.Count(), namesBefore);
    EXPECT_TRUE(server->conversations.empty());
}

namespace {

// Transaction frames from a raw client, which may name an item or say it is the last one again.
struct RawTransaction {
    UINT type;
    const char* name;
    bool sameItem;
    bool next = false;  // a short frame: the transaction after the last one (type and name unused)
};

struct SameItemCase {
    const char* label;
    std::vector<RawTransaction> frames;
    std::vector<std::string> itemsSeen;  // of the pokes and executes the server's callback saw
    bool broken;                         // the frames broke the conversation (XTYP_ERROR first)
};

}  // namespace

// Each row is a conversation of its own, since the item named last is state of the conversation
// and must not carry over. The server's callback shows which item each frame was resolved to, and
// the broken rows show that frames before the bad one were still carried out.
TEST_F(DdemlConversation, ATransactionOnTheSameItemTakesTheItemNamedLast) {
    const SameItemCase cases[] = {
        {"named, then again",
         {{XTYP_POKE, "Alpha", false},
          {XTYP_POKE, "", true},
          {XTYP_POKE, "Beta", false},
          {XTYP_POKE, "", true}},
         {"Alpha", "Alpha", "Beta", "Beta"},
         false},
        {"an execute in between names none",
         {{XTYP_POKE, "Alpha", false}, {XTYP_EXECUTE, "", false}, {XTYP_POKE, "", true}},
         {"Alpha", "", "Alpha"},
         false},
        {"again with nothing named before", {{XTYP_POKE, "", true}}, {}, true},
        {"again, and a name too", {{XTYP_POKE, "Alpha", false}, {XTYP_POKE, "Beta", true}}, {"Alpha"}, true},
        {"short frames follow the last transaction",
         {{XTYP_POKE, "Alpha", false}, {0, "", false, true}, {XTYP_POKE, "", true}, {0, "", false, true}},
         {"Alpha", "Alpha", "Alpha", "Alpha"},
         false},
        {"a short frame with no transaction before", {{0, "", false, true}}, {}, true},
        {"a short frame after a transaction on no item",
         {{XTYP_EXECUTE, "", false}, {0, "", false, true}},
         {""},
         true},
    };
    for (const SameItemCase& c : cases) {
        g_server.seen.clear();
        std::string socketFile;
        for (const auto& entry : std::filesystem::directory_iterator(runtime_.Rendezvous()))
            socketFile = entry.path();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketFile.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << c.label;
        auto frame = [](ddeml::FrameHeader h, const std::string& name, const std::string& data) {
            h.nameLength = static_cast<std::uint16_t>(name.size());
            h.dataLength = static_cast<std::uint32_t>(data.size());
            std::uint8_t bytes[ddeml::kHeaderSize];
            ddeml::EncodeHeader(h, bytes);
            return std::string(reinterpret_cast<char*>(bytes), sizeof bytes) + name + data;
        };
        ddeml::FrameHeader hello;
        hello.kind = ddeml::FrameKind::kHello;
        hello.flags = ddeml::kProtocolVersion;
        std::string bytes = frame(hello, "Topic", "Service");
        DWORD id = 1;
        for (const RawTransaction& t : c.frames) {
            if (t.next) {
                std::uint8_t head[ddeml::kShortHeaderSize];
                // A short frame is this header, here with a data length of 1, and the data. It
                // carries no id, so the counter below is moved on to stay level with the server,
                // which counts one up from the last transaction.
                ddeml::EncodeShortHeader(1, head);
                bytes += std::string(reinterpret_cast<char*>(head), sizeof head) + "x";
                ++id;
                continue;
            }
            ddeml::FrameHeader h;
            h.kind = ddeml::FrameKind::kXact;
            h.flags = t.sameItem ? ddeml::kFlagSameItem : 0;
            h.transaction = id++;
            h.format = CF_TEXT;
            h.arg1 = t.type;
            bytes += frame(h, t.name, "x");
        }
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        // A broken row ends as soon as the error is seen. A good one pumps for the full 100 ms, so
        // that all its frames are handled and an unexpected error would have time to appear.
        PumpUntil([&] { return g_server.Count(XTYP_ERROR) > 0; }, c.broken ? 5000 : 100);
        ::close(fd);
        ASSERT_TRUE(PumpUntil([] { return g_server.Count(XTYP_DISCONNECT) > 0; })) << c.label;
        std::vector<std::string> items;
        for (const Seen& s : g_server.seen)
            if (s.type == XTYP_POKE || s.type == XTYP_EXECUTE) items.push_back(s.hsz2);
        EXPECT_EQ(items, c.itemsSeen) << c.label;
        EXPECT_EQ(g_server.Count(XTYP_ERROR), c.broken ? 1 : 0) << c.label;
    }
}

namespace {

// A client at the socket level that sends what the test gives it and reads only when told to.
class RawClient {
  public:
    explicit RawClient(const std::string& rendezvous) {
        std::string socketFile;
        for (const auto& entry : std::filesystem::directory_iterator(rendezvous)) socketFile = entry.path();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketFile.c_str(), sizeof address.sun_path - 1);
        // On a Unix-domain socket connect finishes as soon as the listener has room in its
        // backlog, so it succeeds before the server's task has accepted.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    // The object owns its descriptor, and a copy would close it twice.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool Connected() const { return connected_; }

    static std::string Frame(ddeml::FrameHeader h, const std::string& name, const std::string& data) {
        h.nameLength = static_cast<std::uint16_t>(name.size());
        h.dataLength = static_cast<std::uint32_t>(data.size());
        std::uint8_t bytes[ddeml::kHeaderSize];
        ddeml::EncodeHeader(h, bytes);
        return std::string(reinterpret_cast<char*>(bytes), sizeof bytes) + name + data;
    }
    // The hello for "Service" on "Topic", then pokes of "Item" numbered from first.
    static std::string Hello() {
        ddeml::FrameHeader hello;
        hello.kind = ddeml::FrameKind::kHello;
        hello.flags = ddeml::kProtocolVersion;
        return Frame(hello, "Topic", "Service");
    }
    static std::string Pokes(DWORD first, DWORD count) {
        std::string bytes;
        for (DWORD i = 0; i < count; ++i) {
            ddeml::FrameHeader h;
            h.kind = ddeml::FrameKind::kXact;
            // Only the first frame names the item; the others refer back to it by the flag. They
            // are full frames, each with an id of its own.
            h.flags = i == 0 ? 0 : ddeml::kFlagSameItem;
            h.transaction = first + i;
            h.format = CF_TEXT;
            h.arg1 = XTYP_POKE;
            bytes += Frame(h, i == 0 ? "Item" : "", "x");
        }
        return bytes;
    }
    // Sends all of bytes, letting the task run while the socket is full.
    bool Send(const std::string& bytes) {
        std::size_t sent = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
            // A full socket is no failure: the loop lets the server read and tries again. Other
            // errors end it at once, and the deadline of 10 seconds ends it if the server stops
            // reading.
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            platform::ServiceTaskSources(0);
        }
        return sent == bytes.size();
    }
    // Reads the frames the server sent until they answer count transactions, letting the task run.
    std::vector<ddeml::FrameHeader> ReadAnswers(std::uint64_t count) {
        std::vector<ddeml::FrameHeader> frames;
        std::uint64_t answered = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (answered < count && std::chrono::steady_clock::now() < deadline) {
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) input_.append(buffer, static_cast<std::size_t>(n));
            for (;;) {
                ddeml::FrameView frame;
                std::size_t needed = 0;
                if (ddeml::DecodeFrame(reinterpret_cast<const std::uint8_t*>(input_.data()), input_.size(),
                                       &frame, &needed) != ddeml::DecodeResult::kFrame)
                    break;
                if (frame.header.kind == ddeml::FrameKind::kReply) {
                    frames.push_back(frame.header);
                    // arg2 is the length of a run, and 0 stands for a single answer. One frame
                    // with 256 and one with 0 make 257 answers.
                    answered += std::max<std::uint32_t>(frame.header.arg2, 1);
                }
                // Frames of other kinds, such as the answer to the hello, are removed without
                // being counted.
                input_.erase(0, frame.size);
            }
            platform::ServiceTaskSources(0);
        }
        return frames;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    std::string input_;
};

}  // namespace

// A client that does not read its replies: runs of 256 answers go out while its socket takes them;
// once one is not taken whole, each answer is a frame of its own, so the bytes waiting for it (which
// the read pause counts) grow with every answer. Once it has read everything, runs come again.
TEST_F(DdemlConversation, AClientThatDoesNotReadGetsSingleRepliesAfterTheRunItLeftUntaken) {
    RawClient client(runtime_.Rendezvous());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(RawClient::Hello()));
    ASSERT_TRUE(PumpUntil([] { return g_server.Count(XTYP_CONNECT_CONFIRM) == 1; }));
    const HCONV serverConv = g_server.Last(XTYP_CONNECT_CONFIRM)->conv;
    const ddeml::Conversation* c = Internal(serverConv);
    ASSERT_NE(c, nullptr);
    // The server's socket takes only a few frames before the client has to read them.
    const int small = 1;
    // Reaches into the server's end of the connection through the internal descriptor. The kernel
    // raises so small a value to its own minimum, so some frames still fit, but few.
    ASSERT_EQ(::setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    constexpr DWORD kPokes = 8192;
    ASSERT_TRUE(client.Send(RawClient::Pokes(1, kPokes)));
    ASSERT_TRUE(PumpUntil([] { return g_server.Count(XTYP_POKE) == static_cast<int>(kPokes); }));
    PumpUntil([] { return false; }, 20);
    // Nothing has been read by the client yet, so the server is in the state where each answer
    // becomes its own frame.
    EXPECT_EQ(c->replyJoin, ddeml::ReplyJoin::kSingle);
    const std::size_t waiting = c->out.Size();

    const std::vector<ddeml::FrameHeader> frames = client.ReadAnswers(kPokes);
    std::size_t runs = 0;
    while (runs < frames.size() && frames[runs].arg2 == ddeml::kRepliesPerFlush) ++runs;
    ASSERT_GE(runs, 1u);
    // With 2 runs, for example, 512 answers are covered, 7680 remain as singles and there must be
    // 7682 frames. A later run among them would make the number of frames smaller.
    const std::size_t singles = kPokes - runs * ddeml::kRepliesPerFlush;
    ASSERT_EQ(frames.size(), runs + singles);  // every answer after the runs a frame of its own
    DWORD next = 1;
    for (const ddeml::FrameHeader& h : frames) {
        // Walks through the ids: each frame must begin where the one before ended, so no answer is
        // missing, doubled or out of order. At the end next stands one past the last poke.
        EXPECT_EQ(h.transaction, next);
        EXPECT_EQ(h.arg1, DDE_FACK);
        next += std::max<std::uint32_t>(h.arg2, 1);
    }
    EXPECT_EQ(next, kPokes + 1);
    // Most of the single replies waited in the server's queue, not in the socket.
    EXPECT_GT(singles, kPokes / 2) << runs << " runs, " << waiting << " bytes waiting";
    // The factor of three quarters leaves room for the replies that the socket had already taken
    // when the size was read.
    EXPECT_GE(waiting, singles * ddeml::kHeaderSize * 3 / 4);
    EXPECT_TRUE(c->out.Empty());
    // With the queue empty the next answer opens a new frame that others can join, which the 300
    // pokes below confirm.
    EXPECT_EQ(c->replyJoin, ddeml::ReplyJoin::kNewFrame);

    // A client that reads gets runs again.
    ASSERT_TRUE(client.Send(RawClient::Pokes(kPokes + 1, 300)));
    const std::vector<ddeml::FrameHeader> again = client.ReadAnswers(300);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again[0].transaction, kPokes + 1);
    // 300 answers need at least two frames, one of 256 and one of 44. A third is allowed, because
    // the pokes may reach the server in more than one read.
    EXPECT_LE(again.size(), 3u);
}
