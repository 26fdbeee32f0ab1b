// Redaction of a shell run's output, which can be megabytes: 1 MiB of the
// shell's display of documents without a secret, 1 MiB thick with escapes
// (JSON of JSON and percent-encoded text, where every backslash and "%" may
// begin a spelling of the password), and 1 MiB where the password and the
// connection string stand in some spelling every kibibyte. Then a password
// of thirty backslashes against 1 MiB of escape characters that spell it
// many ways over: "%5C" again and again, a run of backslashes, and the two
// mixed with escapes of escapes; and a password of thirty backslashes and an
// "x" against the same runs, which never spell it whole.
// Prints MiB/s and `x_copy`: the time of a redaction against a copy of the
// same text (the least a redaction does: write the text out), measured in
// the same run. Full run: build/shell_redact_bench; CI smoke-runs it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "db/shell_text.hpp"

namespace {

using velnor::shell::Secrets;
using Clock = std::chrono::steady_clock;

const std::string kPassword =
    "Qu\"ote\\ sl/ash \xC3\xBC"
    "9";
const std::string kSaved =
    "mongodb://walker:Qu%22ote%5C%20sl%2Fash%20%C3%BC9@db.example:27017/"
    "app?authSource=admin";

const Secrets& secrets() {
  static const Secrets s = Secrets::of_saved(kSaved, kSaved);
  return s;
}

// The saved string of `password` for the user walker.
Secrets secrets_of(const std::string& password) {
  const std::string saved =
      "mongodb://walker:" + velnor::shell::encode(password) + "@db.example:27017/app";
  return Secrets::of_saved(saved, saved);
}

const Secrets& backslashes() {
  static const Secrets s = secrets_of(std::string(30, '\\'));
  return s;
}

const Secrets& backslashes_and_x() {
  static const Secrets s = secrets_of(std::string(30, '\\') + "x");
  return s;
}

std::string repeated(const std::string& piece) {
  std::string out;
  while (out.size() < (1u << 20)) out += piece;
  return out;
}

const std::string& percent_run() {
  static const std::string text = repeated("%5C");
  return text;
}

const std::string& backslash_run() {
  static const std::string text = repeated("\\\\");
  return text;
}

const std::string& mixed_run() {
  static const std::string text = repeated("%5C\\\\%255C\\u005C%5c%5C%5C");
  return text;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The quickest of a few copies of the text.
double copy_seconds(const std::string& text) {
  double best = std::numeric_limits<double>::max();
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    std::string copy(text);
    benchmark::DoNotOptimize(copy.data());
    best = std::min(best, seconds_since(start));
  }
  return best;
}

void run(benchmark::State& state, const Secrets& with, const std::string& text) {
  const double floor = copy_seconds(text);
  double spent = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto out = with.redact(text);
    benchmark::DoNotOptimize(out);
    spent += seconds_since(start);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["x_copy"] = spent / static_cast<double>(state.iterations()) / floor;
}

void BM_DisplayWithoutSecrets(benchmark::State& state) {
  static const std::string text = repeated(
      "{\n  _id: ObjectId('65f1c0ffee0000000000002a'),\n  name: 'walkers of the night',\n"
      "  email: 'someone@example.com',\n  tags: [ 'red', 'blue' ],\n  score: 12.5,\n"
      "  created: ISODate('2024-05-01T10:00:00.000Z'),\n  path: '/var/lib/app',\n}\n");
  run(state, secrets(), text);
}
BENCHMARK(BM_DisplayWithoutSecrets)->Unit(benchmark::kMillisecond);

void BM_ThickWithEscapes(benchmark::State& state) {
  static const std::string text = repeated(
      R"('{\"a\":\"x\\\\y\\\"z\",\"u\":\"\\u00fc\\/\"}' %7B%22a%22%3A%22x%5C%5Cy%5C%22z%22%7D )"
      R"(%257B%2522q%2522%253A%2520%255C%255C%257D C:\\Program Files\\App\\bin\n)");
  run(state, secrets(), text);
}
BENCHMARK(BM_ThickWithEscapes)->Unit(benchmark::kMillisecond);

void BM_SecretsEveryKibibyte(benchmark::State& state) {
  std::string block = "print: " + kPassword +
                      " json: \"Qu\\\"ote\\\\ sl/ash \xC3\xBC"
                      "9\" uri: " +
                      kSaved + " encoded: Qu%2522ote%255C%2520sl%252Fash%2520%25C3%25BC9 ";
  while (block.size() < 1024) block += "ordinary words of the shell's output ";
  static const std::string text = repeated(block);
  run(state, secrets(), text);
}
BENCHMARK(BM_SecretsEveryKibibyte)->Unit(benchmark::kMillisecond);

// A password made of escape characters against a run of them.
void BM_EscapeRun(benchmark::State& state, const Secrets& (*with)(), const std::string& (*text)()) {
  run(state, with(), text());
}
BENCHMARK_CAPTURE(BM_EscapeRun, ThirtyBackslashesInPercent5C, backslashes, percent_run)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EscapeRun, ThirtyBackslashesInBackslashes, backslashes, backslash_run)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EscapeRun, ThirtyBackslashesInMixedEscapes, backslashes, mixed_run)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EscapeRun, NeverWholeInPercent5C, backslashes_and_x, percent_run)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EscapeRun, NeverWholeInBackslashes, backslashes_and_x, backslash_run)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
