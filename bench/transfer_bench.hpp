// What the two transfer benchmarks share: one job of ours run in a child
// process through the real job path (a saved and connected connection,
// TransferJobs::start, the worker), the measurement of a child process (wall
// time, CPU time, peak RSS), the printed line, and the seeded collections.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/lifecycle.hpp"
#include "db/transfers.hpp"
#include "ids.hpp"
#include "runtime.hpp"

extern char** environ;

namespace velnor::bench {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kDatabase = "bench_transfer";

[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "transfer bench: %s\n", why.c_str());
  std::exit(2);
}

template <typename T>
T wait_for(boost::asio::awaitable<T> op) {
  auto done = runtime::block_on(std::move(op));
  if (!done) die("a runtime task failed");
  return std::move(*done);
}

// The two export settings a reference run changes (batch size and per-record
// CSV flush), passed to the child as two arguments.
struct Settings {
  std::int32_t batch = 100;
  bool record_flush = true;
  std::vector<std::string> arguments() const {
    return {std::to_string(batch), record_flush ? "flush" : "buffer"};
  }
};

// `argv` of a child: --child uri direction collection format columns path
// batch flush|buffer.
inline bool is_child(int argc, char** argv) {
  return argc == 10 && std::string(argv[1]) == "--child";
}

// One transfer of ours, then the process ends.
[[noreturn]] inline void child(char** argv) {
  const std::string uri = argv[2], direction = argv[3], collection = argv[4], format = argv[5],
                    columns = argv[6], path = argv[7];
  transfers::Limits limits;
  // FerretDB answers a sorted find only after sorting the whole collection
  // in memory, which under load takes longer than the export's 30-second
  // step for a million documents: the step would fail the run, not time it.
  limits.export_step = std::chrono::minutes(30);
  limits.export_batch = static_cast<std::int32_t>(std::stol(argv[8]));
  limits.csv_record_flush = std::string(argv[9]) == "flush";
  driver::init();
  const auto home = std::filesystem::temp_directory_path() / ("velnor-bench-" + ids::new_uuid_v4());
  std::filesystem::create_directories(home);
  auto lifecycle = ConnectionLifecycle::from_directory(home);
  auto info = connections::validate_connection_uri(uri);
  if (!info) die("bad server address");
  auto saved =
      wait_for(lifecycle->insert_protected_with_color({"bench", uri}, *info, std::nullopt, false));
  if (!saved) die("save: " + saved.error());
  if (auto connected = wait_for(lifecycle->connect(saved->id)); !connected)
    die("connect: " + connected.error());
  auto jobs = std::make_shared<transfers::TransferJobs>(std::make_shared<JobClaims>());
  jobs->set_limits(limits);
  json::object r{{"jobId", ids::new_uuid_v4()},
                 {"id", saved->id},
                 {"database", kDatabase},
                 {"collection", collection},
                 {"direction", direction},
                 {"format", format},
                 {"path", path},
                 {"typedCsv", false},
                 {"columns", json::parse(columns)},
                 {"filter", "{}"},
                 {"sort", "{}"},
                 {"projection", "{}"}};
  auto request = transfers::read_request(r);
  if (!request) die("request: " + request.error());
  const std::string job = request->job_id;
  std::shared_ptr<const ConnectionLifecycle> shared = lifecycle;
  auto started = wait_for(jobs->start(shared, std::move(*request)));
  if (!started) die("start: " + started.error());
  while (!jobs->wait_finished(job, std::chrono::seconds(3600))) {
  }
  auto listed = jobs->status();
  if (!listed || listed->empty() || listed->front().status != "completed")
    die(direction + ": " + (listed && !listed->empty() ? listed->front().message : "no status"));
  (void)wait_for(lifecycle->disconnect(saved->id));
  std::filesystem::remove_all(home);
  std::fflush(stdout);
  std::_Exit(0);
}

struct Run {
  std::string label;
  std::uint64_t documents = 0;
  std::uint64_t bytes = 0;
  double wall = 0;
  double cpu = 0;
  long rss_kib = 0;
};

// Runs `argv` to its end; `bytes` is the size of the file it wrote or read.
// Its standard error stays ours, so that a failed run says why.
inline Run measure(const std::string& label, std::vector<std::string> argv, std::uint64_t documents,
                   const std::string& file) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die(label + " failed");
  Run run;
  run.label = label;
  run.wall = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.rss_kib = usage.ru_maxrss;
  run.documents = documents;
  std::error_code ignored;
  run.bytes = std::filesystem::file_size(file, ignored);
  return run;
}

inline void print(const Run& r) {
  const double mib = static_cast<double>(r.bytes) / (1024.0 * 1024.0);
  std::printf("%-44s %9.0f docs/s %8.1f MiB/s %8.2f CPU s/M docs %8.1f MiB peak RSS\n",
              r.label.c_str(), static_cast<double>(r.documents) / r.wall, mib / r.wall,
              r.cpu * 1e6 / static_cast<double>(r.documents),
              static_cast<double>(r.rss_kib) / 1024.0);
  std::fflush(stdout);
}

inline void ratio(const Run& ours, const Run& peer, bool target = true) {
  std::printf("  ratio %s / %s: CPU %.2fx, wall %.2fx%s\n", ours.label.c_str(), peer.label.c_str(),
              ours.cpu / peer.cpu, ours.wall / peer.wall,
              target ? " (target <= 1.00x)" : " (reference, no target)");
  std::fflush(stdout);
}

// A Database Tools program that scripts/setup.sh built (test-env.sh names
// its folder).
inline std::string tool(const std::string& name) {
  const char* folder = std::getenv("VELNOR_TEST_DATABASE_TOOLS");
  const std::string path = std::string(folder != nullptr ? folder : "") + "/" + name;
  if (folder == nullptr || ::access(path.c_str(), X_OK) != 0)
    die(name + " not found (scripts/setup.sh builds it; run inside scripts/test-env.sh)");
  return path;
}

inline const std::vector<std::string> kSmallColumns = {"_id", "i", "s", "b", "d", "t", "l", "n"};
inline const std::vector<std::string> kNestedColumns = {"_id", "meta", "items", "s",
                                                        "i",   "x",    "y",     "z"};

// Document number `i` of the small (8 top-level fields) or nested shape.
inline bson_t* make_document(std::uint64_t i, bool nested) {
  bson_t* d = bson_new();
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  BSON_APPEND_OID(d, "_id", &oid);
  const std::string s = "item-" + std::to_string(i);
  if (!nested) {
    BSON_APPEND_INT32(d, "i", static_cast<std::int32_t>(i));
    BSON_APPEND_UTF8(d, "s", s.c_str());
    BSON_APPEND_BOOL(d, "b", i % 2 == 0);
    BSON_APPEND_DOUBLE(d, "d", static_cast<double>(i) / 7.0);
    BSON_APPEND_DATE_TIME(d, "t", 1700000000000LL + static_cast<std::int64_t>(i));
    BSON_APPEND_INT64(d, "l", static_cast<std::int64_t>(i) * 1000003LL);
    BSON_APPEND_NULL(d, "n");
    return d;
  }
  bson_t meta, a, tags, items, item;
  BSON_APPEND_DOCUMENT_BEGIN(d, "meta", &meta);
  BSON_APPEND_DOCUMENT_BEGIN(&meta, "a", &a);
  BSON_APPEND_INT32(&a, "c", static_cast<std::int32_t>(i));
  BSON_APPEND_UTF8(&a, "d", s.c_str());
  bson_append_document_end(&meta, &a);
  BSON_APPEND_ARRAY_BEGIN(&meta, "tags", &tags);
  BSON_APPEND_UTF8(&tags, "0", "red");
  BSON_APPEND_UTF8(&tags, "1", "green");
  BSON_APPEND_UTF8(&tags, "2", "blue");
  bson_append_array_end(&meta, &tags);
  bson_append_document_end(d, &meta);
  BSON_APPEND_ARRAY_BEGIN(d, "items", &items);
  for (int k = 0; k < 3; ++k) {
    const std::string key = std::to_string(k);
    BSON_APPEND_DOCUMENT_BEGIN(&items, key.c_str(), &item);
    BSON_APPEND_INT32(&item, "k", k);
    BSON_APPEND_DOUBLE(&item, "v", k * 1.5);
    BSON_APPEND_DATE_TIME(&item, "at", 1700000000000LL + k);
    bson_append_document_end(&items, &item);
  }
  bson_append_array_end(d, &items);
  BSON_APPEND_UTF8(d, "s", s.c_str());
  BSON_APPEND_INT32(d, "i", static_cast<std::int32_t>(i));
  return d;
}

inline std::int64_t count(mongoc_client_t* client, const char* name) {
  mongoc_collection_t* coll = mongoc_client_get_collection(client, kDatabase, name);
  bson_t empty = BSON_INITIALIZER;
  bson_error_t error;
  const std::int64_t n =
      mongoc_collection_count_documents(coll, &empty, nullptr, nullptr, nullptr, &error);
  mongoc_collection_destroy(coll);
  return n;
}

inline void drop(mongoc_client_t* client, const char* name) {
  mongoc_collection_t* coll = mongoc_client_get_collection(client, kDatabase, name);
  mongoc_collection_drop(coll, nullptr);
  mongoc_collection_destroy(coll);
}

// Fills the collection with `total` documents unless it holds that many.
inline void seed(mongoc_client_t* client, const char* name, std::uint64_t total, bool nested) {
  if (count(client, name) == static_cast<std::int64_t>(total)) return;
  drop(client, name);
  std::printf("seeding %s.%s with %llu documents\n", kDatabase, name,
              static_cast<unsigned long long>(total));
  std::fflush(stdout);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, kDatabase, name);
  constexpr std::size_t kChunk = 1000;
  for (std::uint64_t from = 0; from < total; from += kChunk) {
    // A plain array: bson_t is over-aligned, which a template argument drops.
    bson_t* docs[kChunk];
    std::size_t made = 0;
    for (std::uint64_t i = from; i < std::min<std::uint64_t>(total, from + kChunk); ++i)
      docs[made++] = make_document(i, nested);
    bson_error_t error;
    if (!mongoc_collection_insert_many(coll, const_cast<const bson_t**>(docs), made, nullptr,
                                       nullptr, &error))
      die(std::string("seed: ") + error.message);
    for (std::size_t k = 0; k < made; ++k) bson_destroy(docs[k]);
  }
  mongoc_collection_destroy(coll);
}

inline std::string join(const std::vector<std::string>& names, char separator) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out.push_back(separator);
    out += n;
  }
  return out;
}

}  // namespace velnor::bench
