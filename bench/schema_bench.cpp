// The schema and statistics benchmark: prints each ratio against a floor
// measured in the same run, with a fixed seed.
//
//   dbus-run-session -- bash scripts/test-env.sh ./build/schema_bench
//   (--small: 2,000 documents in samples of 100, for a smoke run; no target holds)
//
// 1. Walker CPU: 100,000 nested documents (sub-documents and arrays of
//    sub-documents, about 45 values each) analysed as 20 samples of 5,000,
//    reply included, against a plain libbson walk of the same documents
//    (bson_iter_recurse over every element, counting types). Target <= 4.
// 2. End to end: analyze_schema of 5,000 of them through the real dispatcher
//    and connection lifecycle from the test server, against a bare libmongoc
//    find with the same limit and batch size iterating the same documents.
//    Target <= 1.25.
// 3. collection_statistics of 128 rows with 64 index sizes each, answered by
//    a loopback proxy as MongoDB 7.0 would, through the dispatcher, against a
//    bare aggregate with the same pipeline through the same proxy that does
//    the command's work and no more: reads every row member by member and
//    writes the same members straight into one JSON reply (no document built
//    between, no general JSON writer). Target <= 1.5.
//    It also prints the same for a single row: the part of the difference
//    that does not grow with the reply.
// Each also prints the process's peak RSS (which must stay flat as samples
// repeat) and, end to end, the wall time spent waiting on the server beside
// the client's own CPU time.
#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/collection_stats.hpp"
#include "db/driver.hpp"
#include "db/lifecycle.hpp"
#include "db/schema.hpp"
#include "ids.hpp"
#include "runtime.hpp"
#include "tcp_proxy.hpp"

namespace {

using namespace velnor;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// The full data set; --small (a smoke run that checks no target) takes a
// fiftieth of it.
std::size_t documents_total = 100'000;
std::size_t sample_size = 5'000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One generated document: scalars, an address with a nested point, tags,
// 3 to 5 orders each with an item array, and a sometimes-missing note.
driver::Document generate(std::mt19937& random, int id) {
  std::uniform_int_distribution<int> small(0, 1000);
  std::uniform_int_distribution<int> orders(3, 5);
  driver::Document doc;
  bson_t* d = doc.mut();
  BSON_APPEND_INT32(d, "_id", id);
  BSON_APPEND_UTF8(d, "name", ("customer " + std::to_string(small(random))).c_str());
  BSON_APPEND_BOOL(d, "active", small(random) % 2 == 0);
  BSON_APPEND_DOUBLE(d, "score", small(random) / 7.0);
  BSON_APPEND_DATE_TIME(d, "created", 1'600'000'000'000 + small(random) * 1000);
  bson_t child;
  bson_t grand;
  BSON_APPEND_ARRAY_BEGIN(d, "tags", &child);
  for (const char* key : {"0", "1", "2"})
    BSON_APPEND_UTF8(&child, key, small(random) % 2 ? "red" : "blue");
  bson_append_array_end(d, &child);
  BSON_APPEND_DOCUMENT_BEGIN(d, "address", &child);
  BSON_APPEND_UTF8(&child, "street", "Main Street");
  BSON_APPEND_UTF8(&child, "city", "Springfield");
  BSON_APPEND_INT32(&child, "zip", small(random));
  BSON_APPEND_DOCUMENT_BEGIN(&child, "geo", &grand);
  BSON_APPEND_DOUBLE(&grand, "lat", small(random) / 11.0);
  BSON_APPEND_DOUBLE(&grand, "lng", small(random) / 13.0);
  bson_append_document_end(&child, &grand);
  bson_append_document_end(d, &child);
  BSON_APPEND_ARRAY_BEGIN(d, "orders", &child);
  const int count = orders(random);
  for (int i = 0; i < count; ++i) {
    const std::string key = std::to_string(i);
    BSON_APPEND_DOCUMENT_BEGIN(&child, key.c_str(), &grand);
    BSON_APPEND_INT64(&grand, "id", static_cast<std::int64_t>(id) * 10 + i);
    BSON_APPEND_DOUBLE(&grand, "total", small(random) / 3.0);
    BSON_APPEND_UTF8(&grand, "state", "paid");
    bson_t items;
    BSON_APPEND_ARRAY_BEGIN(&grand, "items", &items);
    BSON_APPEND_INT32(&items, "0", small(random));
    BSON_APPEND_INT32(&items, "1", small(random));
    bson_append_array_end(&grand, &items);
    bson_append_document_end(&child, &grand);
  }
  bson_append_array_end(d, &child);
  if (small(random) % 3 == 0) {
    BSON_APPEND_NULL(d, "note");
  } else {
    BSON_APPEND_UTF8(d, "note", "call back");
  }
  return doc;
}

// The floor of the walker: every element visited, its type counted.
void plain_walk(bson_iter_t& it, std::uint64_t* counts) {
  while (bson_iter_next(&it)) {
    const bson_type_t type = bson_iter_type(&it);
    ++counts[static_cast<std::uint8_t>(type)];
    if (type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY) {
      bson_iter_t child;
      if (bson_iter_recurse(&it, &child)) plain_walk(child, counts);
    }
  }
}

struct Walker {
  double ours = 0;
  double plain = 0;
  std::uint64_t values = 0;
  std::string stop;
};

Walker walker(const std::vector<driver::Document>& docs, long& first_peak, long& last_peak) {
  std::vector<double> ours_rounds;
  std::vector<double> plain_rounds;
  Walker out;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    for (std::size_t sample = 0; sample < documents_total / sample_size; ++sample) {
      schema::Analyzer analyzer;
      for (std::size_t i = sample * sample_size; i < (sample + 1) * sample_size; ++i) {
        const bson_t& doc = docs[i].get();
        auto added = analyzer.add(doc, doc.len);
        if (!added || *added) {
          out.stop = added ? std::string(schema::stop_word(**added)) : added.error();
          break;
        }
      }
      auto reply = analyzer.reply(sample_size, schema::StopReason::SampleLimit);
      if (!reply) out.stop = reply.error();
      if (round == 0 && sample == 0) first_peak = peak_rss_kib();
    }
    ours_rounds.push_back(seconds(Clock::now() - start));
    last_peak = peak_rss_kib();

    start = Clock::now();
    std::uint64_t counts[256] = {};
    for (const auto& doc : docs) {
      bson_iter_t it;
      if (bson_iter_init(&it, &doc.get())) plain_walk(it, counts);
    }
    plain_rounds.push_back(seconds(Clock::now() - start));
    out.values = 0;
    for (auto c : counts) out.values += c;
  }
  out.ours = *std::min_element(ours_rounds.begin(), ours_rounds.end());
  out.plain = *std::min_element(plain_rounds.begin(), plain_rounds.end());
  return out;
}

template <typename T>
T run_task(boost::asio::awaitable<T> op) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto deliver = [](boost::asio::awaitable<T> op,
                    std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
    p->set_value(co_await std::move(op));
  };
  boost::asio::co_spawn(runtime::new_strand(), deliver(std::move(op), promise),
                        boost::asio::detached);
  return future.get();
}

struct Program {
  ManagedState state;
  std::string directory;
  // One dispatcher for the whole run, as the window holds one.
  std::unique_ptr<bridge::Dispatcher> dispatcher;

  Program() {
    char pattern[] = "/tmp/velnor-schema-bench-XXXXXX";
    directory = mkdtemp(pattern);
    state.registry = ConnectionLifecycle::from_directory(std::filesystem::path(directory));
    dispatcher = std::make_unique<bridge::Dispatcher>(&state, nullptr, bridge::all_bodies());
    dispatcher->set_delivery([](std::function<void()> fn) { fn(); });
  }
  ~Program() { std::filesystem::remove_all(directory); }

  std::string connect(const std::string& uri) {
    auto info = connections::validate_connection_uri(uri);
    auto saved = run_task(
        state.registry->insert_protected_with_color({"bench", uri}, *info, std::nullopt, false));
    if (!saved) throw std::runtime_error(saved.error());
    auto connected = run_task(state.registry->connect(saved->id));
    if (!connected) throw std::runtime_error(connected.error());
    return saved->id;
  }

  bridge::Answer call(const std::string& command, const json::object& args) {
    auto answer = std::make_shared<std::promise<bridge::Answer>>();
    auto future = answer->get_future();
    dispatcher->dispatch(command, args,
                         [answer](bridge::Answer a) { answer->set_value(std::move(a)); });
    return future.get();
  }
};

struct Timed {
  double wall = 0;
  double cpu = 0;
};

template <typename Fn>
Timed timed(Fn fn) {
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  fn();
  return {seconds(Clock::now() - start), cpu_seconds() - cpu};
}

// A bare find with the command's options, every document iterated.
std::size_t bare_find(mongoc_client_t* client, const std::string& database) {
  mongoc_collection_t* coll = mongoc_client_get_collection(client, database.c_str(), "docs");
  bson_t filter = BSON_INITIALIZER;
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT64(&opts, "limit", sample_size);
  BSON_APPEND_INT32(&opts, "batchSize", schema::kBatchSize);
  BSON_APPEND_INT32(&opts, "maxTimeMS", schema::kServerLimitMs);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, &opts, nullptr);
  std::size_t n = 0;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    bson_iter_t it;
    if (bson_iter_init(&it, doc)) {
      while (bson_iter_next(&it)) {
      }
    }
    ++n;
  }
  mongoc_cursor_destroy(cursor);
  bson_destroy(&opts);
  mongoc_collection_destroy(coll);
  return n;
}

// The integer rule as the floor applies it: decimal text of a whole number
// of 0 or more, or nothing.
bool floor_integer(const bson_iter_t& it, char* buffer, std::size_t& length) {
  std::uint64_t whole = 0;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      if (bson_iter_int32(&it) < 0) return false;
      whole = static_cast<std::uint64_t>(bson_iter_int32(&it));
      break;
    case BSON_TYPE_INT64:
      if (bson_iter_int64(&it) < 0) return false;
      whole = static_cast<std::uint64_t>(bson_iter_int64(&it));
      break;
    case BSON_TYPE_DOUBLE: {
      const double v = bson_iter_double(&it);
      if (!std::isfinite(v) || v < 0 || v > 9'007'199'254'740'991.0 || std::trunc(v) != v)
        return false;
      whole = static_cast<std::uint64_t>(v);
      break;
    }
    default:
      return false;
  }
  length = static_cast<std::size_t>(std::to_chars(buffer, buffer + 24, whole).ptr - buffer);
  return true;
}

// The floor's JSON text: a string with what JSON must escape escaped, bytes
// from 0x80 up as they are (the server's text is UTF-8 already).
void floor_string(std::string& out, const char* text, std::size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(text + run, length - run);
  out.push_back('"');
}

// `"key":` and the integer rule's text of the member, or null.
void floor_integer_member(std::string& out, const char* key, const bson_t* from,
                          const char* member) {
  out += key;
  bson_iter_t it;
  char buffer[24];
  std::size_t length = 0;
  if (bson_iter_init_find(&it, from, member) && floor_integer(it, buffer, length)) {
    out.push_back('"');
    out.append(buffer, length);
    out.push_back('"');
  } else {
    out += "null";
  }
}

void floor_text_member(std::string& out, const char* key, const bson_t* from, const char* member) {
  out += key;
  bson_iter_t it;
  std::uint32_t length = 0;
  if (bson_iter_init_find(&it, from, member) && BSON_ITER_HOLDS_UTF8(&it)) {
    const char* text = bson_iter_utf8(&it, &length);
    floor_string(out, text, length);
  } else {
    out += "null";
  }
}

// A bare aggregate with the command's pipeline and options that does the
// command's work and no more: every row read member by member and written
// straight into the one {"rows": [...]} text (counts and sizes as decimal
// text, the date as RFC 3339, the index sizes as a list), each row weighed
// against the same limits.
std::size_t bare_aggregate(mongoc_client_t* client, const std::string& database,
                           std::string& reply) {
  mongoc_collection_t* coll = mongoc_client_get_collection(client, database.c_str(), "c");
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT32(&opts, "batchSize", collection_stats::kBatchSize);
  BSON_APPEND_INT32(&opts, "maxTimeMS", collection_stats::kServerLimitMs);
  const driver::Document stages = collection_stats::pipeline();
  mongoc_cursor_t* cursor =
      mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, &stages.get(), &opts, nullptr);
  std::size_t n = 0;
  std::size_t row_bytes = 0;
  bool refused = false;
  reply.clear();
  reply += R"({"rows":[)";
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    bson_iter_t it;
    std::uint32_t stats_length = 0;
    const std::uint8_t* stats_data = nullptr;
    if (!bson_iter_init_find(&it, doc, "storageStats") || !BSON_ITER_HOLDS_DOCUMENT(&it)) {
      refused = true;
      break;
    }
    bson_iter_document(&it, &stats_length, &stats_data);
    bson_t stats;
    if (!bson_init_static(&stats, stats_data, stats_length)) {
      refused = true;
      break;
    }
    if (n == collection_stats::kMaxRows) {
      refused = true;
      break;
    }
    const std::size_t row_start = reply.size();
    if (n > 0) reply.push_back(',');
    floor_text_member(reply, R"({"shard":)", doc, "shard");
    floor_text_member(reply, R"(,"host":)", doc, "host");
    reply += R"(,"localTime":)";
    if (bson_iter_init_find(&it, doc, "localTime") && BSON_ITER_HOLDS_DATE_TIME(&it)) {
      const std::int64_t ms = bson_iter_date_time(&it);
      const std::time_t whole = static_cast<std::time_t>(ms / 1000);
      std::tm parts{};
      gmtime_r(&whole, &parts);
      char text[40];
      std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
      if (ms % 1000 != 0) {
        length += static_cast<std::size_t>(std::snprintf(text + length, sizeof text - length,
                                                         ".%03d", static_cast<int>(ms % 1000)));
        while (text[length - 1] == '0') --length;
      }
      text[length++] = 'Z';
      floor_string(reply, text, length);
    } else {
      reply += "null";
    }
    floor_integer_member(reply, R"(,"count":)", doc, "count");
    floor_integer_member(reply, R"(,"size":)", &stats, "size");
    floor_integer_member(reply, R"(,"storageSize":)", &stats, "storageSize");
    floor_integer_member(reply, R"(,"freeStorageSize":)", &stats, "freeStorageSize");
    floor_integer_member(reply, R"(,"totalIndexSize":)", &stats, "totalIndexSize");
    floor_integer_member(reply, R"(,"totalSize":)", &stats, "totalSize");
    floor_integer_member(reply, R"(,"nindexes":)", &stats, "nindexes");
    reply += R"(,"capped":)";
    if (bson_iter_init_find(&it, &stats, "capped") && BSON_ITER_HOLDS_BOOL(&it)) {
      reply += bson_iter_bool(&it) ? "true" : "false";
    } else {
      reply += "null";
    }
    reply += R"(,"timeseries":)";
    reply += bson_has_field(&stats, "timeseries") ? "true" : "false";
    reply += R"(,"indexes":)";
    bson_iter_t sizes;
    if (bson_iter_init_find(&it, &stats, "indexSizes") && BSON_ITER_HOLDS_DOCUMENT(&it) &&
        bson_iter_recurse(&it, &sizes)) {
      reply.push_back('[');
      std::size_t count = 0;
      while (bson_iter_next(&sizes)) {
        if (++count > collection_stats::kMaxIndexes) {
          refused = true;
          break;
        }
        if (count > 1) reply.push_back(',');
        reply += R"({"name":)";
        floor_string(reply, bson_iter_key(&sizes), bson_iter_key_len(&sizes));
        reply += R"(,"size":)";
        char buffer[24];
        std::size_t length = 0;
        if (floor_integer(sizes, buffer, length)) {
          reply.push_back('"');
          reply.append(buffer, length);
          reply.push_back('"');
        } else {
          reply += "null";
        }
        reply.push_back('}');
      }
      reply.push_back(']');
    } else {
      reply += "null";
    }
    reply.push_back('}');
    row_bytes += reply.size() - row_start;
    if (refused || row_bytes > collection_stats::kMaxRowBytes) {
      refused = true;
      break;
    }
    ++n;
  }
  reply += "]}";
  mongoc_cursor_destroy(cursor);
  bson_destroy(&opts);
  mongoc_collection_destroy(coll);
  return refused ? 0 : n;
}

std::string statistics_reply(const std::string& database, int row_count = 128) {
  std::string rows;
  for (int r = 0; r < row_count; ++r) {
    if (r > 0) rows += ",";
    rows += R"({"shard": "shard)" + std::to_string(r) + R"(", "host": "db)" + std::to_string(r) +
            R"(.example:27018", "localTime": {"$date": "2024-05-06T07:08:09.120Z"}, "count": )" +
            std::to_string(1000 + r) +
            R"(, "storageStats": {"size": 123456789, "storageSize": 98765432.0, )"
            R"("freeStorageSize": 4096, "totalIndexSize": {"$numberLong": "1234567890123"}, )"
            R"("totalSize": 222222222, "nindexes": 64, "capped": false, "indexSizes": {)";
    for (int i = 0; i < 64; ++i) {
      if (i > 0) rows += ", ";
      rows += "\"field_" + std::to_string(i) + "_1\": " + std::to_string(40960 + i * 4096);
    }
    rows += "}}}";
  }
  return R"({"cursor": {"firstBatch": [)" + rows + R"(], "id": {"$numberLong": "0"}, "ns": ")" +
         database + R"(.c"}, "ok": 1.0})";
}

}  // namespace

int main(int argc, char** argv) {
  driver::init();
  // One row alone when named ("walker", "end-to-end", "statistics"), for a
  // profiler.
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--small") {
      documents_total = 2'000;
      sample_size = 100;
    } else {
      only = arg;
    }
  }
  const auto runs = [&](const char* row) { return only.empty() || only == row; };
  const char* uri_env = std::getenv("VELNOR_TEST_MONGODB_URI");
  if (uri_env == nullptr || *uri_env == '\0') {
    std::fprintf(stderr, "VELNOR_TEST_MONGODB_URI is not set: run inside scripts/test-env.sh\n");
    return 2;
  }
  const std::string uri = uri_env;

  std::mt19937 random(20261213);
  std::vector<driver::Document> docs;
  docs.reserve(documents_total);
  for (std::size_t i = 0; i < documents_total; ++i)
    docs.push_back(generate(random, static_cast<int>(i)));

  // 1. Walker CPU.
  if (runs("walker")) {
    long first_peak = 0;
    long last_peak = 0;
    const Walker walk = walker(docs, first_peak, last_peak);
    std::printf("walker: %zu documents (%.1f values each) in %zu samples%s\n", documents_total,
                static_cast<double>(walk.values) / documents_total, documents_total / sample_size,
                walk.stop.empty() ? "" : (" STOPPED: " + walk.stop).c_str());
    std::printf("  analyzer %.1f ms, plain libbson walk %.1f ms: ratio %.2f (target <= 4)\n",
                walk.ours * 1e3, walk.plain * 1e3, walk.ours / walk.plain);
    std::printf("  peak RSS after the first sample %ld KiB, after 60 samples %ld KiB\n", first_peak,
                last_peak);
  }

  // 2. End to end from the test server.
  Program program;
  const std::string database = "schema_bench_" + ids::new_uuid_v4().substr(0, 8);
  auto direct = driver::Client::create(uri, {});
  if (!direct) return 2;
  auto popped = (*direct)->pop();
  if (!popped) return 2;
  std::string id;
  if (runs("end-to-end")) {
    {
      mongoc_collection_t* coll =
          mongoc_client_get_collection((*popped)->get(), database.c_str(), "docs");
      // bson_t is over-aligned: a plain array of pointers, not a vector.
      auto batch = std::make_unique<const bson_t*[]>(sample_size);
      for (std::size_t i = 0; i < sample_size; ++i) batch[i] = &docs[i].get();
      bson_error_t error;
      if (!mongoc_collection_insert_many(coll, batch.get(), sample_size, nullptr, nullptr,
                                         &error)) {
        std::fprintf(stderr, "insert: %s\n", error.message);
        return 2;
      }
      mongoc_collection_destroy(coll);
    }
    id = program.connect(uri);
    const json::object args{{"id", id},
                            {"database", database},
                            {"collection", "docs"},
                            {"sampleSize", static_cast<std::uint64_t>(sample_size)}};
    std::vector<double> ours_wall, ours_cpu, bare_wall, bare_cpu;
    long e2e_first_peak = 0;
    std::string stop;
    for (int round = 0; round < 9; ++round) {
      bridge::Answer answer;
      Timed ours = timed([&] { answer = program.call("analyze_schema", args); });
      if (!answer.ok) {
        std::fprintf(stderr, "analyze_schema: %s\n", answer.json.c_str());
        return 1;
      }
      stop = std::string(json::parse(answer.json).at("stopReason").as_string());
      std::size_t read = 0;
      Timed bare = timed([&] { read = bare_find((*popped)->get(), database); });
      if (read != sample_size) return 1;
      if (round == 0) e2e_first_peak = peak_rss_kib();
      ours_wall.push_back(ours.wall);
      ours_cpu.push_back(ours.cpu);
      bare_wall.push_back(bare.wall);
      bare_cpu.push_back(bare.cpu);
    }
    std::printf("end to end: analyze_schema of %zu documents (stop reason %s)\n", sample_size,
                stop.c_str());
    std::printf(
        "  ours %.1f ms (client CPU %.1f ms, server wait %.1f ms), bare find %.1f ms "
        "(client CPU %.1f ms, server wait %.1f ms): ratio %.2f (target <= 1.25)\n",
        median(ours_wall) * 1e3, median(ours_cpu) * 1e3,
        (median(ours_wall) - median(ours_cpu)) * 1e3, median(bare_wall) * 1e3,
        median(bare_cpu) * 1e3, (median(bare_wall) - median(bare_cpu)) * 1e3,
        median(ours_wall) / median(bare_wall));
    std::printf("  peak RSS after the first run %ld KiB, after 9 runs %ld KiB\n", e2e_first_peak,
                peak_rss_kib());
  }

  // 3. Collection statistics from a proxy fixture.
  if (runs("statistics")) {
    const std::uint16_t port =
        static_cast<std::uint16_t>(std::atoi(uri.c_str() + uri.rfind(':') + 1));
    testing::TcpProxy proxy(port);
    proxy.answer_command("aggregate", statistics_reply(database));
    const std::string proxied = program.connect(proxy.uri());
    auto proxied_direct = driver::Client::create(proxy.uri(), {});
    if (!proxied_direct) return 2;
    auto proxied_popped = (*proxied_direct)->pop();
    if (!proxied_popped) return 2;
    const json::object stats_args{{"id", proxied}, {"database", database}, {"collection", "c"}};
    std::vector<double> stats_ours, stats_bare, stats_ours_cpu, stats_bare_cpu;
    std::size_t reply_bytes = 0;
    std::size_t floor_bytes = 0;
    long stats_first_peak = 0;
    std::string floor_reply;
    for (int round = 0; round < 41; ++round) {
      bridge::Answer answer;
      Timed ours = timed([&] { answer = program.call("collection_statistics", stats_args); });
      if (!answer.ok) {
        std::fprintf(stderr, "collection_statistics: %s\n", answer.json.c_str());
        return 1;
      }
      reply_bytes = answer.json.size();
      std::size_t rows = 0;
      Timed bare =
          timed([&] { rows = bare_aggregate((*proxied_popped)->get(), database, floor_reply); });
      if (rows != 128) return 1;
      floor_bytes = floor_reply.size();
      if (round == 0) {
        // Both texts carry the same rows: equal once parsed.
        if (json::parse(answer.json) != json::parse(floor_reply)) {
          std::fprintf(stderr, "the floor's rows differ from the command's\n");
          return 1;
        }
        stats_first_peak = peak_rss_kib();
      }
      stats_ours.push_back(ours.wall);
      stats_bare.push_back(bare.wall);
      stats_ours_cpu.push_back(ours.cpu);
      stats_bare_cpu.push_back(bare.cpu);
    }
    std::printf(
        "collection_statistics: 128 rows of 64 index sizes (%zu bytes of reply; the floor's "
        "text %zu bytes)\n",
        reply_bytes, floor_bytes);
    // The proxy runs in this process, so its work counts as client CPU on
    // both sides; the wait is the rest of the wall time. The floor reads the
    // same rows and writes the same members straight into its text.
    std::printf(
        "  ours %.2f ms (client CPU %.2f ms, server wait %.2f ms), bare aggregate writing the "
        "same rows %.2f ms (client CPU %.2f ms, server wait %.2f ms): ratio %.2f "
        "(target <= 1.5)\n",
        median(stats_ours) * 1e3, median(stats_ours_cpu) * 1e3,
        std::max(0.0, median(stats_ours) - median(stats_ours_cpu)) * 1e3, median(stats_bare) * 1e3,
        median(stats_bare_cpu) * 1e3,
        std::max(0.0, median(stats_bare) - median(stats_bare_cpu)) * 1e3,
        median(stats_ours) / median(stats_bare));
    std::printf("  peak RSS after the first run %ld KiB, after 41 runs %ld KiB\n", stats_first_peak,
                peak_rss_kib());
    // The same with a single row: what does not grow with the reply (the
    // dispatcher, the runtime's thread hops and deadline, the pooled client).
    proxy.answer_command("aggregate", statistics_reply(database, 1));
    std::vector<double> one_ours, one_bare;
    for (int round = 0; round < 41; ++round) {
      bridge::Answer answer;
      Timed ours = timed([&] { answer = program.call("collection_statistics", stats_args); });
      if (!answer.ok) {
        std::fprintf(stderr, "collection_statistics: %s\n", answer.json.c_str());
        return 1;
      }
      std::size_t rows = 0;
      Timed bare =
          timed([&] { rows = bare_aggregate((*proxied_popped)->get(), database, floor_reply); });
      if (rows != 1) return 1;
      one_ours.push_back(ours.wall);
      one_bare.push_back(bare.wall);
    }
    std::printf("  one row alone: ours %.3f ms, bare aggregate %.3f ms (%.3f ms apart)\n",
                median(one_ours) * 1e3, median(one_bare) * 1e3,
                (median(one_ours) - median(one_bare)) * 1e3);
    (void)run_task(program.state.registry->disconnect(proxied));
  }

  mongoc_database_t* db = mongoc_client_get_database((*popped)->get(), database.c_str());
  mongoc_database_drop(db, nullptr);
  mongoc_database_destroy(db);
  if (!id.empty()) (void)run_task(program.state.registry->disconnect(id));
  return 0;
}
