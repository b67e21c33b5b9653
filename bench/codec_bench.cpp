// Throughput of the codecs against OpenSSL's libcrypto on the same data, measured in the same run:
// DecodeBase64 and EVP_DecodeBlock over 76-character lines, EncodeBase64 and EVP_EncodeBlock over
// 57-byte chunks, DecodeQP over encoded lines, and Blowfish ECB over 64 KB against BF_ecb_encrypt.
// The last lines printed are one "ratio NAME = X.XX" per comparison: our bytes per second divided by
// OpenSSL's.

// The BF_ functions are deprecated in OpenSSL 3 but remain the direct counterpart of an ECB buffer.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "codec/blowfish.h"
#include "codec/crypt_method.h"
#include "codec/quoted_printable.h"

namespace {

constexpr std::size_t kLines = 1000;
constexpr std::size_t kCipherBytes = 64 * 1024;
const char kKey[] = "a benchmark key of some length";

std::vector<unsigned char> RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    return bytes;
}

// kLines chunks of 57 bytes and their 76-character lines.
struct TBase64Data {
    std::vector<unsigned char> bytes = RandomBytes(kLines * BASE64_LINE_BYTES, 1);
    std::vector<std::string> lines;
    TBase64Data() {
        for (std::size_t i = 0; i < kLines; ++i) {
            lines.push_back(EncodeBase64(&bytes[i * BASE64_LINE_BYTES], BASE64_LINE_BYTES));
        }
    }
};

const TBase64Data& Base64Data() {
    static const TBase64Data data;
    return data;
}

// Quoted-printable lines of mostly plain text with accented letters and a few escapes, as a body of
// European text arrives.
struct TQPData {
    std::vector<std::string> lines;
    std::size_t encodedBytes = 0;
    TQPData() {
        const std::string text =
            "Die Gr\xfc\xdf"
            "e aus M\xfcnchen: caf\xe9, na\xefve, \xe0 bient\xf4t = vielleicht morgen. Preis 12,50 \x80 pro "
            "St\xfc"
            "ck.";
        for (std::size_t i = 0; i < kLines; ++i) {
            const std::string encoded = EncodeQP(text.data(), static_cast<std::ptrdiff_t>(text.size()));
            std::size_t start = 0;
            for (std::size_t at; (at = encoded.find("\r\n", start)) != std::string::npos; start = at + 2) {
                lines.push_back(encoded.substr(start, at - start));
            }
            lines.push_back(encoded.substr(start));
        }
        for (const auto& line : lines) encodedBytes += line.size();
    }
};

const TQPData& QPData() {
    static const TQPData data;
    return data;
}

void BM_DecodeBase64(benchmark::State& state) {
    const auto& data = Base64Data();
    unsigned char out[BASE64_LINE_CHARS];
    for (auto _ : state) {
        for (const auto& line : data.lines) {
            benchmark::DoNotOptimize(DecodeBase64(line, out, false));
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.bytes.size()));
}

void BM_OpenSSL_DecodeBlock(benchmark::State& state) {
    const auto& data = Base64Data();
    unsigned char out[BASE64_LINE_CHARS];
    for (auto _ : state) {
        for (const auto& line : data.lines) {
            benchmark::DoNotOptimize(EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(line.data()),
                                                     static_cast<int>(line.size())));
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.bytes.size()));
}

void BM_EncodeBase64(benchmark::State& state) {
    const auto& data = Base64Data();
    for (auto _ : state) {
        for (std::size_t i = 0; i < kLines; ++i) {
            std::string line = EncodeBase64(&data.bytes[i * BASE64_LINE_BYTES], BASE64_LINE_BYTES);
            benchmark::DoNotOptimize(line.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.bytes.size()));
}

void BM_OpenSSL_EncodeBlock(benchmark::State& state) {
    const auto& data = Base64Data();
    unsigned char out[BASE64_LINE_CHARS + 1];
    for (auto _ : state) {
        for (std::size_t i = 0; i < kLines; ++i) {
            benchmark::DoNotOptimize(
                EVP_EncodeBlock(out, &data.bytes[i * BASE64_LINE_BYTES], BASE64_LINE_BYTES));
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.bytes.size()));
}

void BM_DecodeQP(benchmark::State& state) {
    const auto& data = QPData();
    std::vector<unsigned char> out(128);
    for (auto _ : state) {
        for (const auto& line : data.lines) {
            benchmark::DoNotOptimize(DecodeQP(line, out.data()));
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.encodedBytes));
}

void BM_BlowfishEcb(benchmark::State& state) {
    auto buffer = RandomBytes(kCipherBytes, 2);
    BlowfishSetKey(kKey, sizeof kKey - 1);
    for (auto _ : state) {
        BlowfishEncryptBuffer(buffer.data(), static_cast<std::ptrdiff_t>(buffer.size()), nullptr);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void BM_OpenSSL_BF_ecb(benchmark::State& state) {
    auto buffer = RandomBytes(kCipherBytes, 2);
    BF_KEY key;
    BF_set_key(&key, sizeof kKey - 1, reinterpret_cast<const unsigned char*>(kKey));
    for (auto _ : state) {
        for (std::size_t i = 0; i < buffer.size(); i += 8)
            BF_ecb_encrypt(&buffer[i], &buffer[i], &key, BF_ENCRYPT);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

BENCHMARK(BM_DecodeBase64);
BENCHMARK(BM_OpenSSL_DecodeBlock);
BENCHMARK(BM_EncodeBase64);
BENCHMARK(BM_OpenSSL_EncodeBlock);
BENCHMARK(BM_DecodeQP);
BENCHMARK(BM_BlowfishEcb);
BENCHMARK(BM_OpenSSL_BF_ecb);

// The console report, plus the bytes per second of every benchmark: the median over the repetitions
// when there are several, else the mean of the runs.
class TRatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const auto counter = run.counters.find("bytes_per_second");
            if (counter == run.counters.end()) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") Median[name] = counter->second.value;
                continue;
            }
            auto& total = Sum[name];
            total.first += counter->second.value;
            total.second += 1;
        }
    }

    double BytesPerSecond(const std::string& name) const {
        if (const auto median = Median.find(name); median != Median.end()) return median->second;
        const auto it = Sum.find(name);
        return it == Sum.end() || it->second.second == 0 ? 0.0 : it->second.first / it->second.second;
    }

  private:
    std::map<std::string, double> Median;
    std::map<std::string, std::pair<double, int>> Sum;
};

struct TComparison {
    const char* name;
    const char* ours;
    const char* theirs;
};

constexpr TComparison kComparisons[] = {
    {"DecodeBase64", "BM_DecodeBase64", "BM_OpenSSL_DecodeBlock"},
    {"EncodeBase64", "BM_EncodeBase64", "BM_OpenSSL_EncodeBlock"},
    {"BlowfishEcb", "BM_BlowfishEcb", "BM_OpenSSL_BF_ecb"},
};

}  // namespace

int main(int argc, char** argv) {
    // Unless told otherwise on the command line, every benchmark runs five times with the runs of all
    // benchmarks shuffled, so that a burst of load on the machine cannot fall on one side of a
    // comparison only; the medians are compared.
    std::vector<char*> args{argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
                              "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2"};
    for (auto& flag : defaults) args.push_back(flag.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double qp = reporter.BytesPerSecond("BM_DecodeQP");
    if (qp > 0) std::printf("DecodeQP = %.1f MB/s of encoded text\n", qp / 1e6);
    for (const auto& c : kComparisons) {
        const double ours = reporter.BytesPerSecond(c.ours);
        const double theirs = reporter.BytesPerSecond(c.theirs);
        if (ours > 0 && theirs > 0) std::printf("ratio %s = %.2f\n", c.name, ours / theirs);
    }
    return 0;
}
