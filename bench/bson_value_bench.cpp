// BSON to tagged compact JSON: our direct writer (into a buffer and into a
// counting sink) and the convert-then-write path, side by side in one run
// with libbson's relaxed and canonical Extended JSON writers and a bare
// libbson walk (the floor); JSON to BSON against bson_new_from_json. Prints
// ns per document, MiB/s of BSON, allocations per document, peak memory and
// the time ratios against libbson.
#include <benchmark/benchmark.h>
#include <bson/bson.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "db/bson_value.hpp"
#include "db/native.hpp"

// ---------------------------------------------------------------- allocation counting

namespace {
// One count for both allocation routes: the replaced operator new and the counted functions that
// main installs in libbson. Relaxed order is enough, since the number guards no other data and
// run() only takes the difference of two reads.
std::atomic<std::uint64_t> g_allocations{0};

void* counted_malloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* counted_calloc(std::size_t n, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::calloc(n, size);
}
// A growing libbson buffer adds one for each realloc, even where the block is extended in place,
// so repeated growth of one string shows up in allocs/doc.
void* counted_realloc(void* p, std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
}  // namespace

// Counts C++ allocations. The replacements pair malloc with free themselves,
// which GCC cannot see through once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // A request for zero bytes must still give a non-null pointer, while malloc(0) may return null
  // and would then be taken for exhausted memory. The array form of new is not replaced because
  // the standard one calls this function, so arrays are counted too.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using velnor::BsonValue;
using velnor::CountingSink;
using velnor::StringSink;
namespace native = velnor::native;
namespace bson_value = velnor::bson_value;

// ---------------------------------------------------------------- corpus

void append_small(bson_t* d, int i) {
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65a1b2c3d4e5f60718293a4b");
  bson_append_oid(d, "_id", -1, &oid);
  const std::string name = "user " + std::to_string(i);
  bson_append_utf8(d, "name", -1, name.c_str(), -1);
  bson_append_utf8(d, "email", -1, "someone@example.com", -1);
  bson_append_int32(d, "age", -1, 20 + i % 50);
  bson_append_double(d, "score", -1, 12.5 + i);
  bson_append_bool(d, "active", -1, i % 2 == 0);
  bson_append_date_time(d, "created", -1, 1700000000120 + i * 1000);
  // The base is 2^53 + 1, the first integer a double cannot hold, so a writer or reader that went
  // through a double would change it.
  bson_append_int64(d, "visits", -1, 9007199254740993LL + i);
  bson_t tags;
  bson_append_array_begin(d, "tags", -1, &tags);
  bson_append_utf8(&tags, "0", -1, "red", -1);
  bson_append_utf8(&tags, "1", -1, "blue", -1);
  bson_append_array_end(d, &tags);
}

// Writes one small record plus ref and note, then recurses for child until depth is 0. The counter
// is shared by reference, so each small record in the tree gets its own number. Depth 2 makes 7
// small records: three along the child chain and two items at each of the two upper levels.
void append_nested(bson_t* d, int depth, int& counter) {
  append_small(d, counter++);
  const std::uint8_t uuid[16] = {0x55, 0x0e, 0x84, 0,    0xe2, 0x9b, 0x41, 0xd4,
                                 0xa7, 0x16, 0x44, 0x66, 0x55, 0x44, 0,    0};
  bson_append_binary(d, "ref", -1, BSON_SUBTYPE_UUID, uuid, 16);
  bson_append_utf8(d, "note", -1, "Zürich \"quoted\" text\twith escapes", -1);
  if (depth == 0) return;
  bson_t child;
  bson_append_document_begin(d, "child", -1, &child);
  append_nested(&child, depth - 1, counter);
  bson_append_document_end(d, &child);
  // The child handle can be used again because the document it stood for has been ended. An open
  // child builds inside its parent's buffer, so it must be ended before the parent takes another
  // field.
  bson_append_array_begin(d, "items", -1, &child);
  for (int i = 0; i < 2; ++i) {
    char key[4];
    std::snprintf(key, sizeof key, "%d", i);
    bson_t item;
    bson_append_document_begin(&child, key, -1, &item);
    append_small(&item, counter++);
    bson_append_document_end(&child, &item);
  }
  bson_append_array_end(d, &child);
}

bson_t* nested_document(std::size_t target) {
  bson_t* d = bson_new();
  int counter = 0;
  bson_t list;
  bson_append_array_begin(d, "records", -1, &list);
  // The length is checked before each record, so the list stops at the first record that reaches
  // the target and the document ends up somewhat larger than asked. For the 4 KiB corpus the size
  // is therefore a lower bound. The counter runs on across records, by 7 for each.
  for (int i = 0; list.len < target; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "%d", i);
    bson_t record;
    bson_append_document_begin(&list, key, -1, &record);
    append_nested(&record, 2, counter);
    bson_append_document_end(&list, &record);
  }
  bson_append_array_end(d, &list);
  return d;
}

// Holds a document (a vector of bson_t* trips GCC's attribute warning).
struct Owned {
  const bson_t* doc;
  // The implicit conversion lets the loops below take each element straight as a const bson_t*.
  // The holder owns nothing: copying it copies the pointer, and the documents stay alive until the
  // process ends.
  operator const bson_t*() const { return doc; }
};

struct Corpus {
  const char* name;
  std::vector<Owned> documents;
  std::size_t bytes = 0;
};

// Built on the first call and kept for the whole run, so all benchmarks read the same documents at
// the same addresses. The order of the three entries is a contract: the benchmark arguments 0, 1
// and 2 and the ratio table index into it.
std::vector<Corpus>& corpora() {
  static std::vector<Corpus> all = [] {
    std::vector<Corpus> c;
    c.push_back({"small", {}});
    for (int i = 0; i < 1000; ++i) {
      bson_t* d = bson_new();
      append_small(d, i);
      c.back().documents.push_back({d});
    }
    c.push_back({"4KiB", {}});
    for (int i = 0; i < 100; ++i) c.back().documents.push_back({nested_document(4096)});
    c.push_back({"1MiB", {}});
    for (int i = 0; i < 2; ++i) c.back().documents.push_back({nested_document(1 << 20)});
    for (auto& corpus : c) {
      for (const bson_t* d : corpus.documents) corpus.bytes += d->len;
    }
    return c;
  }();
  return all;
}

// Runs `per_document` over every document of the corpus each iteration and
// reports per-document time, BSON throughput and allocations per document.
template <typename F>
void run(benchmark::State& state, F&& per_document) {
  // This comes before the counter is read, so the allocations made while building the corpora are
  // not charged to the first benchmark that runs.
  const Corpus& corpus = corpora()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(corpus.name);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    for (const bson_t* d : corpus.documents) per_document(*d);
  }
  // One iteration is a pass over the whole corpus, so 500 iterations over the 1000 small documents
  // count as 500,000 documents.
  const double documents = static_cast<double>(state.iterations() * corpus.documents.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.bytes));
  // This is what makes the library report items_per_second, from which RatioReporter derives its
  // time per document.
  state.SetItemsProcessed(static_cast<std::int64_t>(documents));
  state.counters["allocs/doc"] = static_cast<double>(g_allocations.load() - before) / documents;
}

void BM_Ours_Buffer(benchmark::State& state) {
  // The string lives outside the measured body, and clear() keeps its capacity. Once it has grown
  // to the largest document, later passes need no new storage for the text, and allocs/doc shows
  // what the writer itself allocates.
  std::string out;
  run(state, [&](const bson_t& d) {
    out.clear();
    StringSink sink(out);
    auto status = native::write_json(d, sink);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_Ours_Counting(benchmark::State& state) {
  run(state, [&](const bson_t& d) {
    // A fresh sink for each document, so the count and its limit start over every time. The gap to
    // BM_Ours_Buffer is the price of storing the text.
    CountingSink counter(bson_value::kReplyByteLimit * 4, "full");
    auto status = native::write_json(d, counter);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(counter.count());
  });
}

void BM_Ours_ConvertThenWrite(benchmark::State& state) {
  std::string out;
  run(state, [&](const bson_t& d) {
    out.clear();
    // Building the intermediate value and destroying it both fall inside the timed body, which is
    // the cost this path has over writing directly from BSON.
    auto value = native::from_native(d);
    StringSink sink(out);
    auto status = bson_value::write_json(*value, sink);
    benchmark::DoNotOptimize(status);
  });
}

void BM_Libbson_Relaxed(benchmark::State& state) {
  run(state, [&](const bson_t& d) {
    std::size_t length;
    char* json = bson_as_relaxed_extended_json(&d, &length);
    benchmark::DoNotOptimize(json);
    // The text was allocated by libbson and belongs to the caller, so freeing it is part of each
    // measured call.
    bson_free(json);
  });
}

void BM_Libbson_Canonical(benchmark::State& state) {
  run(state, [&](const bson_t& d) {
    std::size_t length;
    char* json = bson_as_canonical_extended_json(&d, &length);
    benchmark::DoNotOptimize(json);
    bson_free(json);
  });
}

// Visits every field, descending into documents and arrays, and adds up key lengths, string
// lengths and one for each other value. The sum has no meaning of its own; it depends on every
// element, so the compiler cannot drop the reads.
std::size_t walk(const bson_t& d) {
  bson_iter_t it;
  std::size_t touched = 0;
  if (!bson_iter_init(&it, &d)) return 0;
  while (bson_iter_next(&it)) {
    touched += bson_iter_key_len(&it);
    const bson_value_t* v = bson_iter_value(&it);
    if (v->value_type == BSON_TYPE_DOCUMENT || v->value_type == BSON_TYPE_ARRAY) {
      bson_t child;
      // The child is a view onto the parent's bytes, with no copy and nothing to destroy, so the
      // floor contains no allocation for nesting.
      bson_init_static(&child, v->value.v_doc.data, v->value.v_doc.data_len);
      touched += walk(child);
    } else if (v->value_type == BSON_TYPE_UTF8) {
      touched += v->value.v_utf8.len;
    } else {
      touched += 1;
    }
  }
  return touched;
}

void BM_Floor_BareWalk(benchmark::State& state) {
  run(state, [&](const bson_t& d) { benchmark::DoNotOptimize(walk(d)); });
}

// JSON to BSON: our tagged text through the reader and to_document, against
// libbson reading its own relaxed Extended JSON of the same documents.
void BM_Ours_FromJson(benchmark::State& state) {
  const Corpus& corpus = corpora()[static_cast<std::size_t>(state.range(0))];
  // The texts are prepared before run() starts timing and counting. They are keyed by document
  // address because run() hands the body only the document; the addresses hold since the corpora
  // are never rebuilt. The lookup is timed, but BM_Libbson_FromJson does the same one.
  std::map<const void*, std::string> texts;
  for (const bson_t* d : corpus.documents) {
    std::string out;
    StringSink sink(out);
    (void)native::write_json(*d, sink);
    texts[d] = std::move(out);
  }
  run(state, [&](const bson_t& d) {
    auto value = bson_value::from_json_text(texts[&d]);
    auto doc = native::to_document(*value);
    benchmark::DoNotOptimize(doc);
  });
}

void BM_Libbson_FromJson(benchmark::State& state) {
  const Corpus& corpus = corpora()[static_cast<std::size_t>(state.range(0))];
  std::map<const void*, std::string> texts;
  for (const bson_t* d : corpus.documents) {
    char* json = bson_as_relaxed_extended_json(d, nullptr);
    texts[d] = json;
    bson_free(json);
  }
  run(state, [&](const bson_t& d) {
    const std::string& text = texts[&d];
    bson_error_t error;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()),
                                     static_cast<ssize_t>(text.size()), &error);
    benchmark::DoNotOptimize(doc);
    bson_destroy(doc);
  });
}

// The arguments are indexes into corpora(), and they become the name suffix, as in
// BM_Ours_Buffer/0, that PrintRatios looks up.
#define CORPORA ->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Ours_Buffer) CORPORA;
BENCHMARK(BM_Ours_Counting) CORPORA;
BENCHMARK(BM_Ours_ConvertThenWrite) CORPORA;
BENCHMARK(BM_Libbson_Relaxed) CORPORA;
BENCHMARK(BM_Libbson_Canonical) CORPORA;
BENCHMARK(BM_Floor_BareWalk) CORPORA;
BENCHMARK(BM_Ours_FromJson) CORPORA;
BENCHMARK(BM_Libbson_FromJson) CORPORA;

// Keeps each run's time per document so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Aggregate rows such as mean or deviation are left out, as are failed runs, so only
      // measured iterations reach the table.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto items = run.counters.find("items_per_second");
      if (items == run.counters.end()) continue;
      // items_per_second is already a rate; invert it for ns per document.
      ns_per_doc_[run.benchmark_name()] = 1e9 / items->second.value;
    }
  }

  void PrintRatios() const {
    std::printf("\nns per document and time ratios (below 1.0: faster than the peer)\n");
    for (const char* corpus : {"0", "1", "2"}) {
      // Gives 0 for a benchmark that did not run, for instance when a filter left it out.
      const auto at = [&](const std::string& name) {
        auto it = ns_per_doc_.find(name + "/" + corpus);
        return it == ns_per_doc_.end() ? 0.0 : it->second;
      };
      const double ours = at("BM_Ours_Buffer");
      const double counting = at("BM_Ours_Counting");
      const double convert = at("BM_Ours_ConvertThenWrite");
      const double relaxed = at("BM_Libbson_Relaxed");
      const double canonical = at("BM_Libbson_Canonical");
      const double floor = at("BM_Floor_BareWalk");
      const double ours_in = at("BM_Ours_FromJson");
      const double libbson_in = at("BM_Libbson_FromJson");
      // Without both of these figures the row has no basis, so that corpus is skipped.
      if (ours == 0 || relaxed == 0) continue;
      std::printf(
          "%-6s ours %.0f ns, counting %.0f ns, convert+write %.0f ns, libbson relaxed %.0f ns, "
          "canonical %.0f ns, floor %.0f ns\n"
          "       ours/relaxed %.2f  ours/canonical %.2f  counting/relaxed %.2f  ours/floor "
          "%.2f  json->bson ours/libbson %.2f\n",
          corpora()[std::stoul(corpus)].name, ours, counting, convert, relaxed, canonical, floor,
          ours / relaxed, ours / canonical, counting / relaxed, ours / floor,
          libbson_in > 0 ? ours_in / libbson_in : 0.0);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB, so 204800 prints as 200.0 MiB. The peak covers the whole
    // process, corpora included, not a single benchmark.
    std::printf("peak resident memory %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  }

 private:
  std::map<std::string, double> ns_per_doc_;
};

}  // namespace

int main(int argc, char** argv) {
  // Installed before any document is built, so that libbson's allocations go through the counter
  // from the start. Plain free fits all three functions, since each passes on to the C allocator.
  bson_mem_vtable_t vtable = {};
  vtable.malloc = counted_malloc;
  vtable.calloc = counted_calloc;
  vtable.realloc = counted_realloc;
  vtable.free = std::free;
  bson_mem_set_vtable(&vtable);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The reporter fills its map as the runs finish, so the ratios can only be printed once all of
  // them are done.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
