// The live check of typed document text holds the GTK thread while the user
// types. Measures parse_document_edit through the dispatcher (the page
// message read, the argument taken, the checks, the value written into the
// answer and its envelope) against the query-expression parser alone on the
// same text, in the same run, for documents of 1 and 4 MiB of source text.
// Prints the time ratio of the whole call, the page message read first,
// against the parser (medians of wall time; target <= 2), and the dispatch
// alone beside it. The allocator is bounded as the program bounds it.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/document_edit.hpp"
#include "db/query.hpp"
#include "lib.hpp"

namespace {

using velnor::query::Instant;

const Instant kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 13};

// A document as a user pastes it from a shell: `records` pretty-printed
// records with text, numbers, dates, ids and a small array each.
std::string document_source(int records) {
  std::string text =
      "{\n  _id: ObjectId('65a1b2c3d4e5f60718293a4b'),\n  title: 'export',\n  items: [\n";
  const std::string words =
      "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
      "incididunt ut labore et dolore magna aliqua. Z\u00fcrich \u2013 M\u00fcnchen. ";
  const std::string pad = "      ";
  for (int i = 0; i < records; ++i) {
    text += "    {\n" + pad + "n: " + std::to_string(i) + ",\n" + pad + "price: 12.5,\n" + pad +
            "at: ISODate('2024-01-0" + std::to_string(1 + i % 9) + "T10:00:00Z'),\n" + pad +
            "ref: ObjectId('0123456789abcdef0123" + std::to_string(1000 + i % 9000) + "'),\n" +
            pad + "tags: ['red', 'blue'],\n" + pad + "active: true,\n" + pad + "note: '" + words +
            "'\n    },\n";
  }
  text += "  ]\n}";
  return text;
}

std::size_t json_size(const std::string& source) {
  auto value = velnor::query::parse_query_expression_at(source, kNow);
  return value ? velnor::bson_value::to_json(*value).size() : 0;
}

// A document of `mib` MiB: as many records as keep the value's compact JSON,
// the measure the command bounds at 4 MiB, within that size.
const std::string& source_of(std::size_t mib) {
  static std::map<std::size_t, std::string> texts;
  auto& text = texts[mib];
  if (text.empty()) {
    const std::size_t limit = mib << 20;
    const std::size_t one = json_size(document_source(1));
    const std::size_t per_record = json_size(document_source(2)) - one;
    int records = static_cast<int>((limit - (one - per_record)) / per_record);
    while (json_size(document_source(records)) > limit) --records;
    text = document_source(records);
  }
  return text;
}

std::string page_message(const std::string& source) {
  boost::json::object args;
  args["source"] = source;
  boost::json::object message;
  message["cmd"] = "parse_document_edit";
  message["args"] = std::move(args);
  return boost::json::serialize(message);
}

void BM_Parser(benchmark::State& state) {
  const std::string& text = source_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto value = velnor::query::parse_query_expression_at(text, kNow);
    if (!value) {
      state.SkipWithError(value.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// One call as the dispatcher takes it from the bridge: the command's name
// and its argument object; the answer wrapped for the page.
void BM_Dispatcher(benchmark::State& state) {
  const std::string& text = source_of(static_cast<std::size_t>(state.range(0)));
  boost::json::object args;
  args["source"] = text;
  velnor::ManagedState managed;
  velnor::bridge::Dispatcher dispatcher(&managed, nullptr, velnor::bridge::all_bodies());
  const std::string name = "parse_document_edit";
  for (auto _ : state) {
    std::string reply;
    dispatcher.dispatch(name, args, [&](velnor::bridge::Answer answer) {
      if (!answer.ok) state.SkipWithError(answer.json.c_str());
      reply = velnor::bridge::envelope(std::move(answer));
    });
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The same with the page's message text read first, as the web view hands
// it over.
void BM_PageMessage(benchmark::State& state) {
  const std::string& text = source_of(static_cast<std::size_t>(state.range(0)));
  const std::string message = page_message(text);
  velnor::ManagedState managed;
  velnor::bridge::Dispatcher dispatcher(&managed, nullptr, velnor::bridge::all_bodies());
  for (auto _ : state) {
    std::string reply;
    dispatcher.dispatch_message(message, [&](velnor::bridge::Answer answer) {
      if (!answer.ok) state.SkipWithError(answer.json.c_str());
      reply = velnor::bridge::envelope(std::move(answer));
    });
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Parser)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Dispatcher)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PageMessage)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Medians of repeated runs: other work on the machine shows as outliers.
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
          !run.error_occurred) {
        const std::string name = run.run_name.function_name + "/" + run.run_name.args;
        // In the benchmarks' unit, milliseconds.
        seconds_[name] = run.GetAdjustedRealTime();
        cpu_[name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratio(std::size_t mib) const {
    const auto time = [&](const char* name, const std::map<std::string, double>& times =
                                                std::map<std::string, double>{}) {
      const auto& from = times.empty() ? seconds_ : times;
      const auto found = from.find(std::string(name) + "/" + std::to_string(mib));
      return found == from.end() ? 0.0 : found->second;
    };
    const double parser = time("BM_Parser");
    const double dispatcher = time("BM_Dispatcher");
    const double message = time("BM_PageMessage");
    if (parser <= 0 || dispatcher <= 0 || message <= 0) {
      std::printf("%zu MiB: no ratio (a run failed)\n", mib);
      return;
    }
    // The target is on the whole call as the page makes it: its message
    // read, then the dispatch; the dispatch alone is shown beside it.
    std::printf(
        "parse_document_edit, %zu MiB document (%zu bytes of source, %zu of JSON): the page "
        "message read and dispatched %.2f x the parser alone (%.2f ms / %.2f ms, medians; target "
        "<= 2: %s); the dispatch alone %.2f x; in CPU time %.2f x and %.2f x\n",
        mib, source_of(mib).size(), json_size(source_of(mib)), message / parser, message, parser,
        message / parser <= 2 ? "met" : "MISSED", dispatcher / parser,
        time("BM_PageMessage", cpu_) / time("BM_Parser", cpu_),
        time("BM_Dispatcher", cpu_) / time("BM_Parser", cpu_));
  }

 private:
  std::map<std::string, double> seconds_;
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  // As the program's start-up does: the allocator decides whether the large
  // texts of a call come from the heap or from fresh pages.
  velnor::bound_allocator();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio(1);
  reporter.print_ratio(4);
  benchmark::Shutdown();
  return 0;
}
