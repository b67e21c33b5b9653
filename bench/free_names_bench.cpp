// The cost of free names for many attachments of one name. Each run works in a fresh folder of its
// own under /tmp, removed afterwards (outside the timed part):
//   BM_FreeNames/N            N names for report.txt, each file created before the next name is
//                             chosen, as attachments are saved: the time per name stays flat.
//   BM_FreeNamesFromZero/N    the same with every search starting again at 0 (the remembered
//                             counters forgotten before each name): the time per name grows with N.
//   BM_AttachmentsOfOneName   one multipart message of 2,000 attachments named report.txt.
//   BM_HostileParts/K/N       one multipart message of N hostile attachments: K=0 named
//                             "f.b<NUL>x" (saved as f.b, f00000.b, ...), K=1 into a missing
//                             download folder (none saved). Each costs a few probes.
//   BM_FullSearch/K/N         N such names searched through all 16,001 candidates, each tried
//                             (FileUsable): the cost per attachment of a search that neither cuts
//                             the name at its NUL byte nor stops at a folder that cannot be used.
// The complexity line that Google Benchmark prints after each family tells the fit (N or N^2).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "mime/download_dir.h"
#include "mime/free_file_name.h"
#include "mime/mime_multipart.h"
#include "mime/mime_object.h"

namespace {

namespace fs = std::filesystem;

// A fresh empty folder as the current directory, with the download folder DL inside.
class TScratchFolder {
  public:
    TScratchFolder() {
        char pattern[] = "/tmp/free-names-bench-XXXXXX";
        Path = ::mkdtemp(pattern);
        Previous = fs::current_path();
        fs::current_path(Path);
        fs::create_directory("DL");
        DownloadDir = "DL";
        ForgetFreeFileNames();
    }
    ~TScratchFolder() {
        fs::current_path(Previous);
        std::error_code ignored;
        fs::remove_all(Path, ignored);
    }
    TScratchFolder(const TScratchFolder&) = delete;
    TScratchFolder& operator=(const TScratchFolder&) = delete;

  private:
    fs::path Path;
    fs::path Previous;
};

void SaveUnder(const std::string& path) {
    std::string posix = path;
    for (char& c : posix)
        if (c == '\\') c = '/';
    std::ofstream(posix, std::ios::binary) << 'x';
}

void RunFreeNames(benchmark::State& state, bool fromZero) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<TScratchFolder>();
        state.ResumeTiming();
        for (int i = 0; i < count; ++i) {
            if (fromZero) ForgetFreeFileNames();
            const std::string path = FreeFileName("report.txt", "DL", "DAT");
            if (path.empty()) state.SkipWithError("no free name");
            SaveUnder(path);
        }
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(count);
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_FreeNames(benchmark::State& state) {
    RunFreeNames(state, false);
}
BENCHMARK(BM_FreeNames)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_FreeNamesFromZero(benchmark::State& state) {
    RunFreeNames(state, true);
}
BENCHMARK(BM_FreeNamesFromZero)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_AttachmentsOfOneName(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<TScratchFolder>();
        TMessFields header;
        header.AddLine("Content-Type: multipart/mixed; boundary=b");
        std::unique_ptr<TMimeObject> root = CreateMimeObject(header);
        state.ResumeTiming();
        root->BeginBody();
        for (int i = 0; i < count; ++i) {
            root->WriteBodyLine("--b");
            root->WriteBodyLine("Content-Type: application/octet-stream; name=\"report.txt\"");
            root->WriteBodyLine("Content-Transfer-Encoding: base64");
            root->WriteBodyLine("");
            root->WriteBodyLine("QUJD");
        }
        root->WriteBodyLine("--b--");
        root->EndBody();
        state.PauseTiming();
        root.reset();
        folder.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(count);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_AttachmentsOfOneName)->Arg(2000)->Unit(benchmark::kMillisecond);

// The two kinds of hostile parts: a name with a NUL byte, and a download folder that is missing.
struct THostileKind {
    std::string Name;
    const char* Folder;
};

THostileKind HostileKind(std::int64_t kind) {
    if (kind == 0) return {std::string("f.b\0x", 5), "DL"};
    return {"report.txt", "missing"};
}

void BM_HostileParts(benchmark::State& state) {
    const THostileKind kind = HostileKind(state.range(0));
    const int count = static_cast<int>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<TScratchFolder>();
        DownloadDir = kind.Folder;
        TMessFields header;
        header.AddLine("Content-Type: multipart/mixed; boundary=b");
        std::unique_ptr<TMimeObject> root = CreateMimeObject(header);
        state.ResumeTiming();
        root->BeginBody();
        for (int i = 0; i < count; ++i) {
            root->WriteBodyLine("--b");
            root->WriteBodyLine("Content-Type: application/octet-stream; name=\"" + kind.Name + "\"");
            root->WriteBodyLine("Content-Transfer-Encoding: base64");
            root->WriteBodyLine("");
            root->WriteBodyLine("QUJD");
        }
        root->WriteBodyLine("--b--");
        root->EndBody();
        state.PauseTiming();
        root.reset();
        folder.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_HostileParts)
    ->Args({0, 2000})
    ->Args({1, 2000})
    ->Unit(benchmark::kMillisecond)
    ->ArgNames({"kind", "parts"});

// All 16,001 candidates of the name tried one after the other: the plain name, then base, five
// digits and extension, as FreeFileName forms them.
bool FullSearch(const std::string& name, const std::string& folder) {
    if (FileUsable(folder + "\\" + name, false)) return true;
    const std::size_t dot = name.rfind('.');
    const std::string base = name.substr(0, std::min<std::size_t>(3, dot));
    const std::string extension = name.substr(dot + 1, 3);
    for (int counter = 0; counter < 16000; ++counter) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%05d", counter);
        if (FileUsable(folder + "\\" + base + digits + "." + extension, false)) return true;
    }
    return false;
}

void BM_FullSearch(benchmark::State& state) {
    const THostileKind kind = HostileKind(state.range(0));
    const int count = static_cast<int>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<TScratchFolder>();
        state.ResumeTiming();
        for (int i = 0; i < count; ++i)
            if (FullSearch(kind.Name, kind.Folder)) state.SkipWithError("a name was usable");
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
// 200 names: the 2,000 of a hostile message take minutes this way (items_per_second tells the cost
// of one).
BENCHMARK(BM_FullSearch)
    ->Args({0, 200})
    ->Args({1, 200})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->ArgNames({"kind", "parts"});

}  // namespace

BENCHMARK_MAIN();
