// DDE between two processes: this program is the client and starts itself again as the partner
// ("--partner"), which registers a service, accepts the conversation and acknowledges every poke.
// Both run in a private rendezvous (a temporary XDG_RUNTIME_DIR).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

// ---- the partner ----

HDDEDATA PartnerCallback(UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA, DWORD, DWORD) {
    switch (type) {
        case XTYP_CONNECT:
            return TRUE;
        case XTYP_POKE:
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

void BM_SyncPoke(benchmark::State& state) {
    const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        if (DdeClientTransaction(data.data(), static_cast<DWORD>(data.size()), g_conv, g_item, CF_TEXT,
                                 XTYP_POKE, 5000, nullptr) == 0) {
            state.SkipWithError("synchronous poke failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_AsyncPoke20)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SyncPoke)
    ->Name("BM_SyncPoke20")
    ->Arg(20)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);
BENCHMARK(BM_SyncPoke)
    ->Name("BM_SyncPoke30k")
    ->Arg(30000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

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
            if (name.rfind("BM_SyncPoke20", 0) == 0) syncMicros = run.GetAdjustedRealTime();
            if (name.rfind("BM_SyncPoke30k", 0) == 0) sync30kMBs = counter("bytes_per_second") / 1e6;
        }
    }
    double asyncPerSecond = 0;
    double syncMicros = 0;
    double sync30kMBs = 0;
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
        g_item = DdeCreateStringHandle(g_instance, "Dorvane_Progress", CP_WINANSI);
        if (g_conv != 0) {
            benchmark::Initialize(&argc, argv);
            FigureReporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            std::printf("figure async_pokes = %.0f per_s\n", reporter.asyncPerSecond);
            std::printf("figure sync_roundtrip = %.1f us\n", reporter.syncMicros);
            std::printf("figure sync_30k = %.0f MB_s\n", reporter.sync30kMBs);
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
