// The header field store against std::map with a case-insensitive comparison (SetField and GetField
// on a 30-field header), and the object stream of a 2 KB message record (TMessData) written into
// memory and read back.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "message/mess_fields.h"
#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"
#include "record/mess_data.h"

namespace {

// The list is built on the first call and then shared by reference. The count of 30 is relied on
// elsewhere: the item counts of the field benchmarks (60 and 30) are written as plain numbers, and
// Record2K indexes the first 15 entries, so a change in length must be carried over to them.
const std::vector<std::string>& HeaderNames() {
    static const std::vector<std::string> names = {"Return-Path",
                                                   "Received",
                                                   "Received-SPF",
                                                   "Authentication-Results",
                                                   "DKIM-Signature",
                                                   "Message-ID",
                                                   "Date",
                                                   "From",
                                                   "Reply-To",
                                                   "To",
                                                   "Cc",
                                                   "Subject",
                                                   "Mime-Version",
                                                   "Content-Type",
                                                   "Content-Transfer-Encoding",
                                                   "X-Mailer",
                                                   "X-Priority",
                                                   "X-MSMail-Priority",
                                                   "X-MimeOLE",
                                                   "X-Originating-IP",
                                                   "X-Spam-Status",
                                                   "X-Spam-Score",
                                                   "X-Spam-Level",
                                                   "List-Id",
                                                   "List-Unsubscribe",
                                                   "Precedence",
                                                   "Organization",
                                                   "References",
                                                   "In-Reply-To",
                                                   "Thread-Index"};
    return names;
}

// The names as the next message spells them, in other letter cases.
const std::vector<std::string>& LookupNames() {
    // The lambda runs once, on the first call, so later lookups pay nothing for the change of
    // case.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        // Taken by value, since the loop below rewrites the letters and must leave the shared list
        // as it is.
        for (std::string n : HeaderNames()) {
            // Only a to z are shifted; hyphens and capitals stay. "Reply-To" becomes "REPLY-TO",
            // so a lookup succeeds only if the comparison ignores case.
            for (char& c : n) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            v.push_back(n);
        }
        return v;
    }();
    return names;
}

// The map treats two keys as equal when neither sorts before the other, so a result of 0 from
// CompareFieldNames makes "SUBJECT" find the entry stored as "Subject".
struct TCiLess {
    bool operator()(const std::string& a, const std::string& b) const { return CompareFieldNames(a, b) < 0; }
};
using TCiMap = std::map<std::string, std::string, TCiLess>;

// At 48 characters it exceeds the inline buffer of the common std::string implementations, so
// copying it normally includes a heap allocation.
const std::string Value = "a header value of a typical length, around fifty";

// The store is created inside the loop, so each pass inserts into an empty one, and its
// construction and destruction are timed too.
void BM_Fields_SetThenGet_Store(benchmark::State& state) {
    for (auto _ : state) {
        TMessFields fields;
        for (const std::string& n : HeaderNames()) fields.SetField(n, Value);
        std::size_t total = 0;
        for (const std::string& n : LookupNames()) total += fields.GetField(n).size();
        // The sum of the lengths is handed to the benchmark library so that the compiler cannot
        // drop the lookups as unused.
        benchmark::DoNotOptimize(total);
    }
    // 30 sets plus 30 gets per pass.
    state.SetItemsProcessed(state.iterations() * 60);
}

void BM_Fields_SetThenGet_Map(benchmark::State& state) {
    for (auto _ : state) {
        TCiMap fields;
        // Overwrites the value if the key exists, as setting a field would; plain insert would
        // keep the old one.
        for (const std::string& n : HeaderNames()) fields.insert_or_assign(n, Value);
        std::size_t total = 0;
        for (const std::string& n : LookupNames()) {
            auto it = fields.find(n);
            total += it == fields.end() ? 0 : std::string(it->second).size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * 60);
}

// The store is filled once before the loop, so only the 30 lookups are timed.
void BM_Fields_Get_Store(benchmark::State& state) {
    TMessFields fields;
    for (const std::string& n : HeaderNames()) fields.SetField(n, Value);
    for (auto _ : state) {
        std::size_t total = 0;
        for (const std::string& n : LookupNames()) total += fields.GetField(n).size();
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * 30);
}

void BM_Fields_Get_Map(benchmark::State& state) {
    TCiMap fields;
    for (const std::string& n : HeaderNames()) fields.insert_or_assign(n, Value);
    for (auto _ : state) {
        std::size_t total = 0;
        for (const std::string& n : LookupNames()) {
            auto it = fields.find(n);
            total += it == fields.end() ? 0 : std::string(it->second).size();  // a copy, as GetField
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * 30);
}

// A message record of about 2 KB as the server hands it over: 15 header fields and a plain body.
TMessData& Record2K() {
    // Filled on the first call only, recognised by the field count of 0. Both stream benchmarks
    // share this one object, so a change made by one would alter what the other measures.
    static TMessData record;
    if (record.GetCount() == 0) {
        for (int i = 0; i < 15; ++i) record.SetField(HeaderNames()[i], Value);
        // Each line adds 50 characters, so a body that starts empty ends at exactly 1200 after 24
        // lines. With 15 values of 48 characters (720) and their names, that gives about 2 KB.
        while (record.Body.size() < 1200)
            record.Body += "A line of the plain body of the message, as text.\n";
    }
    return record;
}

void BM_Stream2KRecord_Write(benchmark::State& state) {
    // Fetched before the loop, so filling the record is not timed.
    TMessData& r = Record2K();
    std::size_t size = 0;
    for (auto _ : state) {
        TMemObjOutStream os(2048 + 100);
        os.WriteObject(&r);
        // Kept outside the loop because the stream is destroyed at the end of each pass, while the
        // counters below still need its size.
        size = os.Size();
        benchmark::DoNotOptimize(os.Data());
    }
    state.counters["record_bytes"] = static_cast<double>(size);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Stream2KRecord_Read(benchmark::State& state) {
    TMemObjOutStream os(2048 + 100);
    // Serialised once, untimed; each pass then reads the same bytes from this stream's memory, so
    // it must outlive the loop.
    os.WriteObject(&Record2K());
    for (auto _ : state) {
        TMemObjInStream is(os.Data(), os.Size());
        // Each pass builds a new record and frees it through the unique_ptr, so allocation and
        // destruction count towards the read time.
        std::unique_ptr<TMessData> r = is.ReadObjectAs<TMessData>();
        benchmark::DoNotOptimize(r.get());
    }
    state.counters["record_bytes"] = static_cast<double>(os.Size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * os.Size()));
}

}  // namespace

BENCHMARK(BM_Fields_SetThenGet_Store);
BENCHMARK(BM_Fields_SetThenGet_Map);
BENCHMARK(BM_Fields_Get_Store);
BENCHMARK(BM_Fields_Get_Map);
BENCHMARK(BM_Stream2KRecord_Write);
BENCHMARK(BM_Stream2KRecord_Read);

BENCHMARK_MAIN();
