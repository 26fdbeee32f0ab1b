// Redaction of a shell run's output, which can be megabytes: 1 MiB of the
// shell's display of documents without a secret, 1 MiB thick with escapes
// (JSON of JSON and percent-encoded text, where every backslash and "%" may
// begin a spelling of the password), and 1 MiB where the password and the
// connection string stand in some spelling every kibibyte. Prints MiB/s.
#include <benchmark/benchmark.h>

#include <string>

#include "db/shell_text.hpp"

namespace {

using velnor::shell::Secrets;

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

std::string repeated(const std::string& piece) {
  std::string out;
  while (out.size() < (1u << 20)) out += piece;
  return out;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto out = secrets().redact(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_DisplayWithoutSecrets(benchmark::State& state) {
  static const std::string text = repeated(
      "{\n  _id: ObjectId('65f1c0ffee0000000000002a'),\n  name: 'walkers of the night',\n"
      "  email: 'someone@example.com',\n  tags: [ 'red', 'blue' ],\n  score: 12.5,\n"
      "  created: ISODate('2024-05-01T10:00:00.000Z'),\n  path: '/var/lib/app',\n}\n");
  run(state, text);
}
BENCHMARK(BM_DisplayWithoutSecrets)->Unit(benchmark::kMillisecond);

void BM_ThickWithEscapes(benchmark::State& state) {
  static const std::string text = repeated(
      R"('{\"a\":\"x\\\\y\\\"z\",\"u\":\"\\u00fc\\/\"}' %7B%22a%22%3A%22x%5C%5Cy%5C%22z%22%7D )"
      R"(%257B%2522q%2522%253A%2520%255C%255C%257D C:\\Program Files\\App\\bin\n)");
  run(state, text);
}
BENCHMARK(BM_ThickWithEscapes)->Unit(benchmark::kMillisecond);

void BM_SecretsEveryKibibyte(benchmark::State& state) {
  std::string block = "print: " + kPassword +
                      " json: \"Qu\\\"ote\\\\ sl/ash \xC3\xBC"
                      "9\" uri: " +
                      kSaved + " encoded: Qu%2522ote%255C%2520sl%252Fash%2520%25C3%25BC9 ";
  while (block.size() < 1024) block += "ordinary words of the shell's output ";
  static const std::string text = repeated(block);
  run(state, text);
}
BENCHMARK(BM_SecretsEveryKibibyte)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
