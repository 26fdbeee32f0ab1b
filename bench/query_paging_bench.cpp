// Paging through a collection of realistic documents on the test server
// (VELNOR_TEST_MONGODB_URI): our batch path (a find cursor filled into
// 100-document replies, each document written once from its BSON) against
// the floor, a bare libmongoc cursor loop with libbson's relaxed Extended
// JSON writer, in the same run over the same data. Reports documents/s and
// MiB/s of reply JSON per side and prints the CPU-time ratio.
#include <benchmark/benchmark.h>
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "db/driver.hpp"
#include "db/query_batches.hpp"

namespace {

using namespace velnor;

constexpr int kDocuments = 20000;
const char* kDatabase = "velnor_bench";
const char* kCollection = "paging";

std::shared_ptr<driver::Client> g_client;
std::map<std::string, double> g_cpu_per_doc;

bool setup() {
  static bool ready = false;
  if (ready) return true;
  const char* uri = std::getenv("VELNOR_TEST_MONGODB_URI");
  if (uri == nullptr || *uri == '\0') return false;
  driver::init();
  auto client = driver::Client::create(uri, {});
  if (!client) return false;
  g_client = *client;
  auto popped = g_client->pop();
  if (!popped) return false;
  mongoc_collection_t* coll =
      mongoc_client_get_collection((*popped)->get(), kDatabase, kCollection);
  bson_error_t error;
  mongoc_collection_drop(coll, &error);
  // Realistic documents: an ObjectId, strings with escapes, numbers of
  // several types, a date, a nested object and an array of sub-documents.
  for (int begin = 0; begin < kDocuments; begin += 1000) {
    bson_t* docs[1000];
    std::size_t n = 0;
    for (int i = begin; i < begin + 1000; ++i) {
      bson_t* doc = bson_new();
      bson_oid_t oid;
      bson_oid_init(&oid, nullptr);
      BSON_APPEND_OID(doc, "_id", &oid);
      BSON_APPEND_UTF8(doc, "name", ("Customer \"" + std::to_string(i) + "\" – Zürich").c_str());
      BSON_APPEND_INT32(doc, "age", 20 + i % 60);
      BSON_APPEND_INT64(doc, "balance", 1000000LL * i);
      BSON_APPEND_DOUBLE(doc, "score", i * 0.37);
      BSON_APPEND_BOOL(doc, "active", i % 2 == 0);
      BSON_APPEND_DATE_TIME(doc, "created", 1700000000000LL + i * 1000LL);
      bson_t address, orders;
      BSON_APPEND_DOCUMENT_BEGIN(doc, "address", &address);
      BSON_APPEND_UTF8(&address, "street", "42 Long Street\nSecond line");
      BSON_APPEND_UTF8(&address, "city", "Springfield");
      BSON_APPEND_INT32(&address, "zip", 12345 + i);
      bson_append_document_end(doc, &address);
      BSON_APPEND_ARRAY_BEGIN(doc, "orders", &orders);
      for (int k = 0; k < 5; ++k) {
        bson_t order;
        const std::string key = std::to_string(k);
        bson_append_document_begin(&orders, key.c_str(), -1, &order);
        BSON_APPEND_INT32(&order, "item", k);
        BSON_APPEND_DOUBLE(&order, "price", 9.99 * (k + 1));
        BSON_APPEND_UTF8(&order, "sku", "SKU-000-ABCDEF");
        bson_append_document_end(&orders, &order);
      }
      bson_append_array_end(doc, &orders);
      docs[n++] = doc;
    }
    bool ok = mongoc_collection_insert_many(coll, const_cast<const bson_t**>(docs), n, nullptr,
                                            nullptr, &error);
    for (std::size_t k = 0; k < n; ++k) bson_destroy(docs[k]);
    if (!ok) {
      std::fprintf(stderr, "seeding failed: %s\n", error.message);
      mongoc_collection_destroy(coll);
      return false;
    }
  }
  mongoc_collection_destroy(coll);
  ready = true;
  return true;
}

mongoc_cursor_t* open_cursor(mongoc_client_t* client) {
  mongoc_collection_t* coll = mongoc_client_get_collection(client, kDatabase, kCollection);
  bson_t filter = BSON_INITIALIZER;
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT64(&opts, "batchSize", 100);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, &opts, nullptr);
  bson_destroy(&opts);
  mongoc_collection_destroy(coll);
  return cursor;
}

void report(benchmark::State& state, const char* name, std::int64_t docs, std::int64_t bytes) {
  state.SetItemsProcessed(docs);
  state.SetBytesProcessed(bytes);
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(docs), benchmark::Counter::kIsRate);
  (void)name;
}

void BM_OurPaging(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("VELNOR_TEST_MONGODB_URI is not set or the server is unreachable");
    return;
  }
  std::int64_t docs = 0, bytes = 0;
  const std::string id = "00000000-0000-4000-8000-000000000000";
  for (auto _ : state) {
    auto progress = std::make_shared<query_sessions::Progress>();
    auto popped = g_client->pop();
    progress->client = std::move(popped.value());
    progress->cursor.cursor.reset(open_cursor(progress->client->get()));
    progress->budget = 256ull * 1048576 * 16;
    progress->remaining = kDocuments;
    (void)query_sessions::prime(*progress);
    while (true) {
      auto batch = query_sessions::collect_now(id, std::move(progress));
      if (!batch) {
        state.SkipWithError(batch.error().c_str());
        return;
      }
      docs += static_cast<std::int64_t>(batch->batch.documents);
      bytes += static_cast<std::int64_t>(batch->batch.json.size());
      benchmark::DoNotOptimize(batch->batch.json.data());
      progress = std::move(batch->progress);
      if (!batch->batch.has_more) break;
    }
  }
  report(state, "ours", docs, bytes);
}

void BM_LibmongocLibbsonFloor(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("VELNOR_TEST_MONGODB_URI is not set or the server is unreachable");
    return;
  }
  std::int64_t docs = 0, bytes = 0;
  for (auto _ : state) {
    auto popped = g_client->pop();
    mongoc_cursor_t* cursor = open_cursor((*popped)->get());
    const bson_t* doc;
    while (mongoc_cursor_next(cursor, &doc)) {
      std::size_t length = 0;
      char* text = bson_as_relaxed_extended_json(doc, &length);
      benchmark::DoNotOptimize(text);
      bytes += static_cast<std::int64_t>(length);
      ++docs;
      bson_free(text);
    }
    mongoc_cursor_destroy(cursor);
  }
  report(state, "floor", docs, bytes);
}

BENCHMARK(BM_OurPaging)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_LibmongocLibbsonFloor)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Collects each side's CPU time per document so the ratio can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      g_cpu_per_doc[run.benchmark_name()] =
          run.GetAdjustedCPUTime() / static_cast<double>(kDocuments);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ours = 0, floor = 0;
  for (const auto& [name, value] : g_cpu_per_doc) {
    if (name.rfind("BM_OurPaging", 0) == 0) ours = value;
    if (name.rfind("BM_LibmongocLibbsonFloor", 0) == 0) floor = value;
  }
  if (ours > 0 && floor > 0) {
    std::printf("client CPU per document, ours / libmongoc+libbson relaxed JSON: %.2f\n",
                ours / floor);
  }
  benchmark::Shutdown();
  return 0;
}
