// The partner task of the DDE process tests. It registers the service "DdeTestServer", accepts the
// topic "Test" (and refuses every other), and writes one line to standard output for every callback
// transaction, so the test can check what this side saw. It prints "READY" once registered and ends
// when its conversation ends or when it is told to ("Quit"). A transaction that comes on another
// conversation than the one confirmed, or with another topic, gets " WRONG ..." at the end of its line,
// so the line the test waits for does not come.
//
// Items and commands that make it behave:
//   poke "Quiet"        counted only (execute "Count" prints "COUNT n")
//   poke "SlowPoke"     answered after 1.5 s
//   request "Greeting"  "Hello from the server"
//   request "Slow"      answered after 1.5 s
//   request "Die"       the task is killed while it holds the request
//   request "PokeBack"  first pokes "nested" on "FromServer" to the service "DdeTestClient", topic
//                       "Back" (a conversation of its own back to the test), then answers
//   request others      not processed
//   execute "Refuse"    not processed; "Slow" answered after 1.5 s; "Advise" posts advise data for
//                       "Clock"; "Quit" ends the task; "Exit" ends it at once, without
//                       DdeUninitialize; anything else is acknowledged
//   advise "Clock"      accepted (data "tick N"), others refused
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ddeml.h"

namespace {

DWORD g_instance = 0;
HCONV g_back = 0;
HCONV g_conv = 0;  // the conversation of the test, from XTYP_CONNECT_CONFIRM
int g_quiet = 0;
int g_ticks = 0;

std::string Text(HSZ hsz) {
    if (hsz == 0) return "";
    char buffer[300];
    const DWORD n = DdeQueryString(g_instance, hsz, buffer, sizeof buffer, CP_WINANSI);
    return std::string(buffer, n);
}

std::string Data(HDDEDATA data) {
    const DWORD size = DdeGetData(data, nullptr, 0, 0);
    std::string bytes(size, '\0');
    if (size > 0) DdeGetData(data, bytes.data(), size, 0);
    return bytes;
}

std::uint32_t Sum(const std::string& bytes) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : bytes) hash = (hash ^ c) * 16777619u;
    return hash;
}

// Text data up to its first zero byte.
std::string AsText(const std::string& bytes) {
    return std::string(bytes.c_str());
}

// Empty when a transaction came on the confirmed conversation with its topic; else what differs.
std::string Mismatch(HCONV conv, HSZ topic) {
    std::string wrong;
    if (conv == 0 || conv != g_conv) wrong += " WRONG conversation";
    if (Text(topic) != "Test") wrong += " WRONG topic " + Text(topic);
    return wrong;
}

void Line(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

HDDEDATA Answer(const std::string& text, HSZ item) {
    return DdeCreateDataHandle(g_instance, text.c_str(), static_cast<DWORD>(text.size() + 1), 0, item,
                               CF_TEXT, 0);
}

HDDEDATA OnRequest(HCONV conv, HSZ topic, HSZ item, UINT format) {
    const std::string name = Text(item);
    Line("REQUEST " + name + " fmt=" + std::to_string(format) + Mismatch(conv, topic));
    if (name == "Greeting") return Answer("Hello from the server", item);
    if (name == "Slow") {
        ::usleep(1500 * 1000);
        return Answer("slow answer", item);
    }
    if (name == "Die") ::kill(::getpid(), SIGKILL);
    if (name == "PokeBack") {
        if (g_back == 0)
            g_back = DdeConnect(g_instance, DdeCreateStringHandle(g_instance, "DdeTestClient", CP_WINANSI),
                                DdeCreateStringHandle(g_instance, "Back", CP_WINANSI), nullptr);
        const char nested[] = "nested";
        const HDDEDATA ok = DdeClientTransaction(nested, sizeof nested, g_back,
                                                 DdeCreateStringHandle(g_instance, "FromServer", CP_WINANSI),
                                                 CF_TEXT, XTYP_POKE, 5000, nullptr);
        Line(std::string("POKEBACK ") +
             (ok != 0 ? "ok" : "failed " + std::to_string(DdeGetLastError(g_instance))));
        return Answer("after the poke", item);
    }
    return 0;
}

HDDEDATA OnExecute(HCONV conv, HSZ topic, HDDEDATA data) {
    const std::string command = AsText(Data(data));
    Line("EXECUTE " + command + Mismatch(conv, topic));
    if (command == "Refuse") return DDE_FNOTPROCESSED;
    if (command == "Slow") ::usleep(1500 * 1000);
    if (command == "Count") Line("COUNT " + std::to_string(g_quiet));
    if (command == "Advise")
        DdePostAdvise(g_instance, topic, DdeCreateStringHandle(g_instance, "Clock", CP_WINANSI));
    if (command == "Quit") PostQuitMessage(0);
    if (command == "Exit") std::exit(0);  // without DdeUninitialize
    return DDE_FACK;
}

HDDEDATA Callback(UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data, DWORD data1,
                  DWORD data2) {
    switch (type) {
        case XTYP_CONNECT:
            Line("CONNECT topic=" + Text(hsz1) + " service=" + Text(hsz2) + " same=" + std::to_string(data2));
            return Text(hsz1) == "Test" ? TRUE : FALSE;
        case XTYP_CONNECT_CONFIRM:
            g_conv = conv;
            Line("CONNECT_CONFIRM topic=" + Text(hsz1));
            return 0;
        case XTYP_POKE: {
            const std::string name = Text(hsz2);
            if (name == "Quiet") {
                ++g_quiet;
                return DDE_FACK;
            }
            const std::string bytes = Data(data);
            std::string line =
                "POKE " + name + " fmt=" + std::to_string(format) + " size=" + std::to_string(bytes.size());
            char sum[16];
            std::snprintf(sum, sizeof sum, "%08x", Sum(bytes));
            line += std::string(" sum=") + sum;
            if (format == CF_TEXT && bytes.size() < 100) line += " text=" + AsText(bytes);
            Line(line + Mismatch(conv, hsz1));
            if (name == "SlowPoke") ::usleep(1500 * 1000);
            return DDE_FACK;
        }
        case XTYP_REQUEST:
            return OnRequest(conv, hsz1, hsz2, format);
        case XTYP_EXECUTE:
            return OnExecute(conv, hsz1, data);
        case XTYP_ADVSTART:
            Line("ADVSTART " + Text(hsz2) + Mismatch(conv, hsz1));
            return Text(hsz2) == "Clock" ? TRUE : FALSE;
        case XTYP_ADVREQ:
            Line("ADVREQ " + Text(hsz2) + Mismatch(conv, hsz1));
            return Answer("tick " + std::to_string(++g_ticks), hsz2);
        case XTYP_ADVSTOP:
            Line("ADVSTOP " + Text(hsz2) + Mismatch(conv, hsz1));
            return 0;
        case XTYP_DISCONNECT:
            if (conv == g_back) {
                g_back = 0;
                return 0;
            }
            Line(std::string("DISCONNECT") + (conv == g_conv ? "" : " WRONG conversation"));
            PostQuitMessage(0);
            return 0;
        default:
            return 0;
    }
}

}  // namespace

int main() {
    if (DdeInitialize(&g_instance, Callback, CBF_SKIP_REGISTRATIONS | CBF_SKIP_UNREGISTRATIONS, 0) !=
        DMLERR_NO_ERROR)
        return 2;
    if (DdeNameService(g_instance, DdeCreateStringHandle(g_instance, "DdeTestServer", CP_WINANSI), 0,
                       DNS_REGISTER) == 0)
        return 3;
    Line("READY");
    MSG msg;
    while (GetMessage(&msg, 0, 0, 0) > 0) DispatchMessage(&msg);
    Line("END");
    DdeUninitialize(g_instance);
    return 0;
}
