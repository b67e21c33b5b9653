// DDE between two processes: this program is the client and starts itself again as the partner
// ("--partner"), which registers a service, accepts the conversation and acknowledges every poke; a
// poke of the item "Working" it acknowledges only after some 20 us of work of its own, as a client
// does that shows and logs each notice. Like dvrecv, the partner holds string handles of the items it
// is poked on (so a notice's item is found, not made, in its atom table) and takes each notice's text
// out of its data handle into a small area of its own. Both run in a private rendezvous (a temporary
// XDG_RUNTIME_DIR). Beside the conversation, the cost of one retrieval that finds nothing to do
// (what a modal wait repeats while it waits, and what a task pays for every PeekMessage).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ddeml.h"
#include "platform/task_sources.h"

namespace {

constexpr char kService[] = "DdeBenchPartner";
constexpr char kTopic[] = "Bench";
constexpr char kWorkingItem[] = "Working";
constexpr char kProgressItem[] = "Dorvane_Progress";

// ---- the partner ----

HSZ g_workingItem = 0;
HSZ g_progressItem = 0;
long long g_noticeBytes = 0;  // what the partner read of the notices, so the reading is not optimised away

// About 20 us of the partner's own work.
void Work() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// The text of a notice up to its zero byte, read as dvrecv reads a short one.
void TakeNotice(HDDEDATA data) {
    char small[256];
    const DWORD copied = DdeGetData(data, small, sizeof small, 0);
    const void* zero = std::memchr(small, 0, copied);
    g_noticeBytes += zero != nullptr ? static_cast<const char*>(zero) - small : copied;
}

HDDEDATA PartnerCallback(UINT type, UINT, HCONV, HSZ, HSZ item, HDDEDATA data, DWORD, DWORD) {
    switch (type) {
        case XTYP_CONNECT:
            return TRUE;
        case XTYP_POKE:
            if (item == g_progressItem || DdeCmpStringHandles(item, g_progressItem) == 0) {
                TakeNotice(data);
                return DDE_FACK;
            }
            if (DdeCmpStringHandles(item, g_workingItem) == 0) Work();
            return DDE_FACK;
        case XTYP_DISCONNECT:
            PostQuitMessage(0);
            return 0;
        default:
            return 0;
    }
}

int RunPartner(int readyFd) {
    DWORD instance = 0;
    if (DdeInitialize(&instance, PartnerCallback, CBF_SKIP_REGISTRATIONS | CBF_SKIP_UNREGISTRATIONS, 0) != 0)
        return 2;
    g_workingItem = DdeCreateStringHandle(instance, kWorkingItem, CP_WINANSI);
    g_progressItem = DdeCreateStringHandle(instance, kProgressItem, CP_WINANSI);
    const HSZ service = DdeCreateStringHandle(instance, kService, CP_WINANSI);
    if (DdeNameService(instance, service, 0, DNS_REGISTER) == 0) return 3;
    if (::write(readyFd, "R", 1) != 1) return 4;
    ::close(readyFd);
    MSG msg;
    while (GetMessage(&msg, 0, 0, 0) > 0) DispatchMessage(&msg);
    DdeUninitialize(instance);
    return 0;
}

// ---- the client ----

DWORD g_instance = 0;
HCONV g_conv = 0;
HSZ g_item = 0;
HSZ g_working = 0;
long long g_completed = 0;

HDDEDATA ClientCallback(UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD) {
    if (type == XTYP_XACT_COMPLETE) ++g_completed;
    return 0;
}

// Retrieves messages once: runs what the sockets brought, sleeping briefly when nothing is ready.
void PumpOnce(int waitMs) {
    MSG msg;
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    platform::ServiceTaskSources(waitMs);
}

void BM_AsyncPoke20(benchmark::State& state) {
    const char data[20] = "twenty bytes of txt";
    long long issued = 0;
    g_completed = 0;
    for (auto _ : state) {
        DWORD id = 0;
        while (DdeClientTransaction(data, sizeof data, g_conv, g_item, CF_TEXT, XTYP_POKE, TIMEOUT_ASYNC,
                                    &id) == 0) {
            if (DdeGetLastError(g_instance) != DMLERR_POSTMSG_FAILED) {
                state.SkipWithError("asynchronous poke failed");
                return;
            }
            PumpOnce(1);
        }
        ++issued;
    }
    while (g_completed < issued) PumpOnce(10);  // every poke counts once it is acknowledged
    state.SetItemsProcessed(issued);
}

// "Mess <number> (<bytes> Bytes)" and its zero, written as the server writes it (without a printf);
// its length without the zero.
std::size_t ProgressText(char (&text)[64], int number, long long bytes) {
    std::memcpy(text, "Mess ", 5);
    char* end = std::to_chars(text + 5, text + 20, number).ptr;
    *end++ = ' ';
    *end++ = '(';
    end = std::to_chars(end, end + 20, bytes).ptr;
    std::memcpy(end, " Bytes)", 8);
    return static_cast<std::size_t>(end + 7 - text);
}

// A message's progress notices as the server sends them: the text of the running byte count (about
// 60 bytes a line), one notice per line, and one look at the task's messages every range(0) lines
// (the server reads its SMTP socket in blocks of 16 KB, some 210 lines of a base64 attachment, and
// pumps after each), so completions
// come back while notices go out. The time per notice is its whole cost end to end at the pace the
// slower of the two sides allows.
void BM_AsyncNotice(benchmark::State& state) {
    const long linesPerLook = state.range(0);
    char text[64];
    long long issued = 0;
    long long total = 0;
    g_completed = 0;
    for (auto _ : state) {
        total += 60;
        const std::size_t length = ProgressText(text, 1, total);
        while (DdeClientTransaction(text, static_cast<DWORD>(length + 1), g_conv, g_item, CF_TEXT, XTYP_POKE,
                                    TIMEOUT_ASYNC, nullptr) == 0) {
            if (DdeGetLastError(g_instance) != DMLERR_POSTMSG_FAILED) {
                state.SkipWithError("asynchronous notice failed");
                return;
            }
            PumpOnce(1);
        }
        if (++issued % linesPerLook == 0) {
            MSG msg;
            while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
        }
    }
    while (g_completed < issued) PumpOnce(10);
    state.SetItemsProcessed(issued);
}

// range(0): bytes per poke; range(1): 1 for the item the partner works on.
void BM_SyncPoke(benchmark::State& state) {
    const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    const HSZ item = state.range(1) != 0 ? g_working : g_item;
    for (auto _ : state) {
        if (DdeClientTransaction(data.data(), static_cast<DWORD>(data.size()), g_conv, item, CF_TEXT,
                                 XTYP_POKE, 5000, nullptr) == 0) {
            state.SkipWithError("synchronous poke failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One PeekMessage on an empty queue, with the DDE engine and range(0) more idle descriptors among the
// task's sources (a task with a main window also has its signal pipe and its inbox).
void BM_PeekIdle(benchmark::State& state) {
    std::vector<int> pipes;
    for (long i = 0; i < state.range(0); ++i) {
        int fds[2];
        if (::pipe(fds) != 0) break;
        platform::AddTaskSource(
            fds[0], [](int, void*) {}, nullptr);
        pipes.push_back(fds[0]);
        pipes.push_back(fds[1]);
    }
    MSG msg;
    for (auto _ : state) benchmark::DoNotOptimize(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    for (std::size_t i = 0; i < pipes.size(); i += 2) platform::RemoveTaskSource(pipes[i]);
    for (int fd : pipes) ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AsyncPoke20)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AsyncNotice)->Arg(210)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SyncPoke)
    ->Name("BM_SyncPoke20")
    ->Args({20, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);
BENCHMARK(BM_SyncPoke)
    ->Name("BM_SyncPoke30k")
    ->Args({30000, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);
BENCHMARK(BM_SyncPoke)
    ->Name("BM_SyncPokeWorking20")
    ->Args({20, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);
BENCHMARK(BM_PeekIdle)->Arg(2)->Unit(benchmark::kNanosecond)->MinTime(0.5);

// Keeps the figures of the runs for the summary lines.
class FigureReporter : public benchmark::ConsoleReporter {
  public:
    FigureReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.benchmark_name();
            auto counter = [&run](const char* key) {
                auto found = run.counters.find(key);
                return found == run.counters.end() ? 0.0 : static_cast<double>(found->second);
            };
            if (name.rfind("BM_AsyncPoke20", 0) == 0) asyncPerSecond = counter("items_per_second");
            if (name.rfind("BM_AsyncNotice", 0) == 0) noticeNanos = run.GetAdjustedRealTime();
            if (name.rfind("BM_SyncPoke20", 0) == 0) syncMicros = run.GetAdjustedRealTime();
            if (name.rfind("BM_SyncPoke30k", 0) == 0) sync30kMBs = counter("bytes_per_second") / 1e6;
            if (name.rfind("BM_SyncPokeWorking20", 0) == 0) workingMicros = run.GetAdjustedRealTime();
            if (name.rfind("BM_PeekIdle", 0) == 0) peekNanos = run.GetAdjustedRealTime();
        }
    }
    double asyncPerSecond = 0;
    double noticeNanos = 0;
    double syncMicros = 0;
    double sync30kMBs = 0;
    double workingMicros = 0;
    double peekNanos = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--partner") == 0) return RunPartner(std::atoi(argv[2]));

    char pattern[] = "/tmp/dde-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::string runtime = pattern;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    int ready[2];
    if (::pipe(ready) != 0) return 1;
    const pid_t partner = ::fork();
    if (partner == 0) {
        ::close(ready[0]);
        const std::string fd = std::to_string(ready[1]);
        ::execl("/proc/self/exe", "dde_bench", "--partner", fd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    char byte = 0;
    int status = 1;
    if (partner > 0 && ::read(ready[0], &byte, 1) == 1 &&
        DdeInitialize(&g_instance, ClientCallback, APPCMD_CLIENTONLY | CBF_SKIP_ALLNOTIFICATIONS, 0) == 0) {
        g_conv = DdeConnect(g_instance, DdeCreateStringHandle(g_instance, kService, CP_WINANSI),
                            DdeCreateStringHandle(g_instance, kTopic, CP_WINANSI), nullptr);
        g_item = DdeCreateStringHandle(g_instance, kProgressItem, CP_WINANSI);
        g_working = DdeCreateStringHandle(g_instance, kWorkingItem, CP_WINANSI);
        if (g_conv != 0) {
            benchmark::Initialize(&argc, argv);
            FigureReporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            std::printf("figure async_pokes = %.0f per_s\n", reporter.asyncPerSecond);
            std::printf("figure async_notice = %.0f ns\n", reporter.noticeNanos);
            std::printf("figure sync_roundtrip = %.1f us\n", reporter.syncMicros);
            std::printf("figure sync_30k = %.0f MB_s\n", reporter.sync30kMBs);
            std::printf("figure sync_roundtrip_working_partner = %.1f us\n", reporter.workingMicros);
            std::printf("figure peek_idle = %.0f ns\n", reporter.peekNanos);
            status = 0;
            DdeDisconnect(g_conv);
        } else {
            std::fprintf(stderr, "dde_bench: no conversation with the partner\n");
        }
        DdeUninitialize(g_instance);
    }
    if (partner > 0) {
        int exitStatus = 0;
        for (int i = 0; i < 100 && ::waitpid(partner, &exitStatus, WNOHANG) == 0; ++i) ::usleep(20000);
        if (::waitpid(partner, &exitStatus, WNOHANG) == 0) {
            ::kill(partner, SIGKILL);
            ::waitpid(partner, &exitStatus, 0);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
    return status;
}
