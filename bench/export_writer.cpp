// The export writer against libbson, same documents, same run: 1,000,000
// small documents (about 200 bytes) and 100,000 nested ones (about 4 KiB),
// held in memory as BSON. Our JSON Lines output through the 8 KiB buffered
// writer is timed against libbson's bson_as_canonical_extended_json of each
// document pushed through the same writer (the floor to beat); plain and
// typed CSV of 8 columns (seven scalar fields and the corpus's array: two
// tags, or the 24 nested items) are printed beside it. Output goes to
// /dev/null.
// Target: JSON Lines at most 0.5x libbson's time.
//
// Usage: export_writer [--scale=N]   (N divides the document counts; default 1)
#include <bson/bson.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db/transfer_format.hpp"

namespace {

namespace tf = velnor::transfer_format;

// Documents laid end to end in one buffer.
struct Corpus {
  std::string name;
  std::string wide_field;  // the eighth CSV column: the corpus's array field
  std::vector<std::uint8_t> bytes;
  // Where each document starts in bytes; its end is the next start, or the end of the buffer for
  // the last one. Offsets stay valid when the vector grows and moves, which pointers would not.
  std::vector<std::size_t> offsets;
  std::size_t count() const { return offsets.size(); }
};

void add(Corpus& corpus, const bson_t* document) {
  corpus.offsets.push_back(corpus.bytes.size());
  const std::uint8_t* data = bson_get_data(document);
  corpus.bytes.insert(corpus.bytes.end(), data, data + document->len);
}

// Fields common to both corpora, and the source of the first seven CSV columns named in ours(); a
// renamed field must be changed there too. The quotes in name and the comma in the second tag make
// the writers escape or quote.
void append_small_fields(bson_t* d, std::size_t i) {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  BSON_APPEND_OID(d, "_id", &oid);
  const std::string name = "customer-" + std::to_string(i) + " \"north\"";
  BSON_APPEND_UTF8(d, "name", name.c_str());
  BSON_APPEND_INT32(d, "n", static_cast<std::int32_t>(i));
  BSON_APPEND_DOUBLE(d, "price", 12.5 + static_cast<double>(i % 1000) * 0.01);
  BSON_APPEND_DATE_TIME(d, "at", 1704164645120 + static_cast<std::int64_t>(i) * 1000);
  BSON_APPEND_BOOL(d, "active", i % 3 == 0);
  // Goes past the 32-bit range in the full small corpus: the last document has 999,999 * 7919 =
  // 7,918,992,081.
  BSON_APPEND_INT64(d, "qty", static_cast<std::int64_t>(i) * 7919);
  BSON_APPEND_UTF8(d, "city", i % 2 ? "Z\u00fcrich" : "M\u00fcnchen");
  bson_t tags;
  BSON_APPEND_ARRAY_BEGIN(d, "tags", &tags);
  BSON_APPEND_UTF8(&tags, "0", "red");
  BSON_APPEND_UTF8(&tags, "1", "blue, green");
  bson_append_array_end(d, &tags);
}

Corpus small_corpus(std::size_t count) {
  Corpus corpus;
  corpus.name = std::to_string(count) + " small";
  corpus.wide_field = "tags";
  for (std::size_t i = 0; i < count; ++i) {
    bson_t* d = bson_new();
    append_small_fields(d, i);
    BSON_APPEND_UTF8(d, "note", "a short note on the order, nothing more");
    add(corpus, d);
    // add() has copied the bytes into the corpus, so the builder document can go at once.
    bson_destroy(d);
  }
  return corpus;
}

Corpus nested_corpus(std::size_t count) {
  Corpus corpus;
  corpus.name = std::to_string(count) + " nested";
  corpus.wide_field = "items";
  for (std::size_t i = 0; i < count; ++i) {
    bson_t* d = bson_new();
    append_small_fields(d, i);
    bson_t items;
    BSON_APPEND_ARRAY_BEGIN(d, "items", &items);
    for (int k = 0; k < 24; ++k) {
      const std::string key = std::to_string(k);
      bson_t item;
      BSON_APPEND_DOCUMENT_BEGIN(&items, key.c_str(), &item);
      BSON_APPEND_INT32(&item, "line", k);
      BSON_APPEND_UTF8(&item, "sku", "SKU-000123-XL");
      BSON_APPEND_DOUBLE(&item, "price", 3.25 * k + 0.1);
      BSON_APPEND_INT64(&item, "stock", 1234567 + k);
      BSON_APPEND_UTF8(&item, "text", "Lorem ipsum dolor sit amet, consectetur adipiscing elit.");
      bson_t dims;
      BSON_APPEND_DOCUMENT_BEGIN(&item, "dims", &dims);
      BSON_APPEND_DOUBLE(&dims, "w", 1.5);
      BSON_APPEND_DOUBLE(&dims, "h", 2.75);
      BSON_APPEND_BOOL(&dims, "fragile", k % 2 == 0);
      // Nested builders are closed from the inside out: dims, then item, and items after the loop.
      // Each one writes into the buffer of its parent, which must not be appended to while a child
      // is open.
      bson_append_document_end(&item, &dims);
      bson_append_document_end(&items, &item);
    }
    bson_append_array_end(d, &items);
    add(corpus, d);
    bson_destroy(d);
  }
  return corpus;
}

// The best of three runs, in seconds.
double best_of_three(const std::function<void()>& run) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

template <typename Each>
void for_each_document(const Corpus& corpus, Each each) {
  for (std::size_t i = 0; i < corpus.count(); ++i) {
    // With offsets 0 and 200 and 410 bytes in all, the first document is 200 bytes long and the
    // last, which has no next offset, is 210.
    const std::size_t end = i + 1 < corpus.count() ? corpus.offsets[i + 1] : corpus.bytes.size();
    bson_t document;
    // The document only borrows the corpus's bytes, so it is valid for the duration of the
    // callback and adds no allocation to the timed work.
    bson_init_static(&document, corpus.bytes.data() + corpus.offsets[i], end - corpus.offsets[i]);
    each(document);
  }
}

int sink_fd() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// Set by any failed write in any round and never cleared. The timing functions return only
// seconds, so this is how main learns that a figure is worthless.
bool failed = false;

double libbson_lines(const Corpus& corpus) {
  return best_of_three([&] {
    // A new writer for each round, so its set-up and final flush are timed, as they are for our
    // own output.
    tf::BufferedWriter writer(sink_fd());
    for_each_document(corpus, [&](const bson_t& document) {
      std::size_t length = 0;
      char* text = bson_as_canonical_extended_json(&document, &length);
      writer.put(std::string_view(text, length));
      writer.put('\n');
      bson_free(text);
    });
    // Pushes out the last, partly filled buffer; without it the tail of the output would be
    // neither written nor checked for errors.
    failed |= !writer.flush();
  });
}

double ours(const Corpus& corpus, tf::Format format, bool typed) {
  const std::vector<std::string> columns = {"_id", "name",   "n",   "price",
                                            "at",  "active", "qty", corpus.wide_field};
  return best_of_three([&] {
    // The output takes over the writer and is created anew for each round, because finish() below
    // is called on it as an rvalue and ends its use.
    auto output = tf::Output::create(tf::BufferedWriter(sink_fd()), format, typed, columns);
    if (!output) {
      // The round ends early and looks very fast, but the flag makes main reject the figures.
      failed = true;
      return;
    }
    for_each_document(corpus,
                      [&](const bson_t& document) { failed |= !output->document(document).ok(); });
    failed |= !std::move(*output).finish().ok();
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t scale = 1;
  // --no-target: the figures only, for a quick run on a small set (CI).
  bool check_target = true;
  for (int i = 1; i < argc; ++i) {
    // atoi gives 0 for text that is not a number, and the lower bound of 1 then keeps the
    // divisions below valid. A scale of 10 gives 100,000 small and 10,000 nested documents.
    if (std::strncmp(argv[i], "--scale=", 8) == 0) scale = std::max(1, std::atoi(argv[i] + 8));
    if (std::strcmp(argv[i], "--no-target") == 0) check_target = false;
  }
  const Corpus corpora[] = {small_corpus(1'000'000 / scale), nested_corpus(100'000 / scale)};
  std::printf("export writer against libbson's canonical Extended JSON (best of 3 runs)\n");
  bool met = true;
  for (const Corpus& corpus : corpora) {
    // A scale above 100,000 leaves the nested corpus empty, so the divisor is held at 1 or more.
    const double average = static_cast<double>(corpus.bytes.size()) /
                           static_cast<double>(std::max<std::size_t>(corpus.count(), 1));
    // Every ratio for this corpus is taken against this one figure, so a ratio below 1 means less
    // time than libbson needed.
    const double floor = libbson_lines(corpus);
    const double lines = ours(corpus, tf::Format::JsonLines, false);
    const double plain = ours(corpus, tf::Format::Csv, false);
    const double typed = ours(corpus, tf::Format::Csv, true);
    std::printf("\n%s documents (%.0f B of BSON each)\n", corpus.name.c_str(), average);
    std::printf("  libbson JSON Lines (floor)  %8.3f s\n", floor);
    std::printf("  our JSON Lines              %8.3f s   ratio %.3f (target <= 0.5)\n", lines,
                lines / floor);
    std::printf("  our CSV, 8 columns, plain   %8.3f s   ratio %.3f\n", plain, plain / floor);
    std::printf("  our CSV, 8 columns, typed   %8.3f s   ratio %.3f\n", typed, typed / floor);
    // Both corpora have to reach the target; one miss keeps the result false to the end.
    met = met && lines / floor <= 0.5;
  }
  // Checked before the target, so a failed write gives exit code 1 even with --no-target.
  if (failed) {
    std::printf("\na write failed: no valid figures\n");
    return 1;
  }
  std::printf("\nJSON Lines target %s\n", met ? "met" : "NOT met");
  // The condition groups as (met or not checked), so --no-target turns a missed ratio into exit
  // code 0 while the line above still reports it.
  return met || !check_target ? 0 : 1;
}
