// Query-expression parsing against Boost.JSON parsing the same content as strict JSON (Extended
// JSON forms standing in for the constructors), measured in the same run. Prints throughput
// and the time ratio for a 1 MiB filter and a 10,000-stage pipeline.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "db/query.hpp"

namespace {

using velnor::query::Instant;

// One input in two notations, used both for a whole benchmark text and for a single pipeline
// stage. Whatever is added to one string needs its counterpart in the other, or the time ratio
// compares different content.
struct Texts {
  std::string query;
  std::string json;
};

// One condition of a large $or filter, in both notations.
void append_condition(Texts& texts, int i) {
  // The index goes into the name and the email pattern, so no two conditions are identical.
  const std::string n = std::to_string(i);
  texts.query += "{name: 'user " + n +
                 "', age: {$gte: 18, $lt: 65}, tags: {$in: ['red', \"blue\", 'green']}, "
                 "created: {$gte: ISODate('2024-01-01T00:00:00Z'), $lt: #today}, "
                 "_id: ObjectId('0123456789abcdef01234567'), score: 12.5, active: true, "
                 "email: /^user" +
                 n +
                 "@example\\.com$/i, 'address.city': \"Z\u00fcrich\", "
                 "nested: {a: [1, 2, 3, {b: null}], l: Long('9007199254740993')}}";
  // Constructors become their Extended JSON objects, and #today becomes the date of kNow. The
  // pattern's backslash is doubled here because it sits inside a JSON string: \\. in this text
  // decodes to the \. of the query's regex literal.
  texts.json += "{\"name\": \"user " + n +
                "\", \"age\": {\"$gte\": 18, \"$lt\": 65}, \"tags\": {\"$in\": [\"red\", "
                "\"blue\", \"green\"]}, \"created\": {\"$gte\": {\"$date\": "
                "\"2024-01-01T00:00:00Z\"}, \"$lt\": {\"$date\": \"2024-05-10T00:00:00Z\"}}, "
                "\"_id\": {\"$oid\": \"0123456789abcdef01234567\"}, \"score\": 12.5, "
                "\"active\": true, \"email\": {\"$regularExpression\": {\"pattern\": \"^user" +
                n +
                "@example\\\\.com$\", \"options\": \"i\"}}, \"address.city\": \"Z\u00fcrich\", "
                "\"nested\": {\"a\": [1, 2, 3, {\"b\": null}], \"l\": {\"$numberLong\": "
                "\"9007199254740993\"}}}";
}

Texts large_filter() {
  Texts texts{"{$or: [", "{\"$or\": ["};
  // Only the query text is held to 1 MiB. The size is checked before each append, so the text ends
  // past the limit by at most one condition, its separator and the closing brackets. The JSON text
  // gets the same number of conditions, whatever size that makes it.
  for (int i = 0; texts.query.size() < (1u << 20); ++i) {
    if (i > 0) {
      texts.query += ",\n  ";
      texts.json += ",\n  ";
    }
    append_condition(texts, i);
  }
  texts.query += "]}";
  texts.json += "]}";
  return texts;
}

Texts large_pipeline() {
  // Each entry pairs a stage with its JSON form. #last7days is matched by 2024-05-03, seven days
  // before kNow, so changing kNow means changing this date and the one in append_condition.
  const Texts stages[] = {
      {"{$match: {status: 'A', qty: {$gt: 10}, at: {$gte: #last7days}}}",
       R"({"$match": {"status": "A", "qty": {"$gt": 10}, "at": {"$gte": {"$date": "2024-05-03T00:00:00Z"}}}})"},
      {"{$project: {_id: 0, name: 1, total: {$multiply: ['$price', '$qty']}}}",
       R"({"$project": {"_id": 0, "name": 1, "total": {"$multiply": ["$price", "$qty"]}}})"},
      {"{$sort: {total: -1, name: 1}}", R"({"$sort": {"total": -1, "name": 1}})"},
      {"{$group: {_id: '$category', count: {$sum: 1}, avg: {$avg: '$price'}}}",
       R"({"$group": {"_id": "$category", "count": {"$sum": 1}, "avg": {"$avg": "$price"}}})"},
      {"{$lookup: {from: 'orders', localField: '_id', foreignField: 'customer', as: 'orders'}}",
       R"({"$lookup": {"from": "orders", "localField": "_id", "foreignField": "customer", "as": "orders"}})"},
      {"{$addFields: {ref: ObjectId('0123456789abcdef01234567'), "
       "day: ISODate('2024-05-10T00:00:00Z'), ratio: 0.25}}",
       R"({"$addFields": {"ref": {"$oid": "0123456789abcdef01234567"}, "day": {"$date": "2024-05-10T00:00:00Z"}, "ratio": 0.25}})"},
      {"{$limit: 100}", R"({"$limit": 100})"},
  };
  Texts texts{"[\n", "[\n"};
  for (int i = 0; i < 10'000; ++i) {
    // The seven stages repeat in order: 10,000 is 1428 full rounds plus four, so the first four
    // occur once more than the rest.
    const Texts& stage = stages[i % std::size(stages)];
    // The query side ends every stage with a comma, the last one included, so it relies on the
    // parser accepting a trailing comma. Strict JSON does not, which is why the other side puts
    // its comma before each stage but the first.
    texts.query += "  " + stage.query + ",\n";
    texts.json += std::string(i > 0 ? ",\n  " : "  ") + stage.json;
  }
  texts.query += "]";
  texts.json += "\n]";
  return texts;
}

// Built on the first call and kept for the rest of the process. The benchmarks call this before
// their timing loop starts, so building the text is not measured.
const Texts& filter_texts() {
  static const Texts texts = large_filter();
  return texts;
}

const Texts& pipeline_texts() {
  static const Texts texts = large_pipeline();
  return texts;
}

// A fixed clock makes the relative dates resolve alike on every run.
const Instant kNow = std::chrono::sys_days{std::chrono::year{2024} / 5 / 10};

void parse_query(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // The result is destroyed at the end of each iteration, so freeing the parsed tree is part of
    // the time, here as in parse_json.
    auto value = velnor::query::parse_query_expression_at(text, kNow);
    if (!value) {
      state.SkipWithError(value.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_json(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    boost::system::error_code error;
    // The error_code overload reports bad input without throwing.
    auto value = boost::json::parse(text, error);
    if (error) {
      state.SkipWithError(error.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_FilterQuery(benchmark::State& state) { parse_query(state, filter_texts().query); }
void BM_FilterBoostJson(benchmark::State& state) { parse_json(state, filter_texts().json); }
void BM_PipelineQuery(benchmark::State& state) { parse_query(state, pipeline_texts().query); }
void BM_PipelineBoostJson(benchmark::State& state) { parse_json(state, pipeline_texts().json); }

// The ratio divides raw times, so both sides of a pair need the same unit.
BENCHMARK(BM_FilterQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterBoostJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineBoostJson)->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of every run beside the usual console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate rows and failed runs are left out. With repetitions, each run overwrites the one
      // before, so the last one counts.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratio(const char* label, const std::string& ours, const std::string& peer,
                   std::size_t our_bytes, std::size_t peer_bytes) const {
    const auto a = seconds_.find(ours);
    const auto b = seconds_.find(peer);
    // A side that failed or was filtered out on the command line has no entry, and then no ratio
    // is printed.
    if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) return;
    // Both texts carry the same content; the time ratio compares parsing it, and the
    // throughput ratio corrects for the different text sizes.
    const double time_ratio = a->second / b->second;
    // Equals the time ratio times peer_bytes / our_bytes: twice the time on 1.0 MB against 1.25 MB
    // of JSON gives 2.5. Above 1 means the query parser handles fewer bytes per second.
    const double throughput_ratio = (static_cast<double>(peer_bytes) / b->second) /
                                    (static_cast<double>(our_bytes) / a->second);
    std::printf(
        "%s: %zu bytes of query text, %zu bytes of JSON; time ratio %.2f, "
        "throughput ratio %.2f (Boost.JSON = 1, target <= 3)\n",
        label, our_bytes, peer_bytes, time_ratio, throughput_ratio);
  }

 private:
  // Keyed by benchmark name. The values are in the unit set at registration, here milliseconds.
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must match the registered functions exactly, since they are the lookup keys. The
  // target is only printed: the exit status does not depend on the ratios.
  reporter.print_ratio("filter", "BM_FilterQuery", "BM_FilterBoostJson",
                       filter_texts().query.size(), filter_texts().json.size());
  reporter.print_ratio("pipeline", "BM_PipelineQuery", "BM_PipelineBoostJson",
                       pipeline_texts().query.size(), pipeline_texts().json.size());
  benchmark::Shutdown();
  return 0;
}
