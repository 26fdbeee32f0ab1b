// One client of the collection copy benchmark (bench/collection_copy.py runs
// it beside the piped Database Tools and prints the ratios).
//
//   --mode seed  --uri U --database D --collection C --documents N --shape small|nested
//                fills D.C with N generated documents (the set both sides copy).
//   --mode copy  --source U1 --target U2 --database D --collection C
//                --to-database D2 --to-collection C2
//                one copy job of mode "new" through the real registry and
//                lifecycle (saved connections, connect, permit, claim, job),
//                waited for by polling its status as the front end does.
//
// Prints one JSON line: documents, wall seconds and CPU seconds (user +
// system) of the copy alone, and the process's peak RSS in KiB.
#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <sys/resource.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db/collection_copy.hpp"
#include "db/connections.hpp"
#include "db/driver.hpp"
#include "db/lifecycle.hpp"
#include "runtime.hpp"

namespace {

using namespace velnor;
using Clock = std::chrono::steady_clock;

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

template <typename T>
T run(boost::asio::awaitable<T> op) {
  auto out = runtime::block_on(std::move(op));
  if (!out) {
    std::fprintf(stderr, "the runtime failed\n");
    std::exit(1);
  }
  return std::move(*out);
}

int seed(std::map<std::string, std::string>& a) {
  driver::init();
  auto client = driver::Client::create(a["uri"], {});
  if (!client) return 1;
  auto popped = (*client)->pop();
  mongoc_collection_t* coll = mongoc_client_get_collection((*popped)->get(), a["database"].c_str(),
                                                           a["collection"].c_str());
  mongoc_collection_drop(coll, nullptr);
  const long n = std::stol(a["documents"]);
  const bool nested = a["shape"] == "nested";
  std::vector<const void*> batch;  // bson_t*, as the driver takes them
  auto flush = [&] {
    if (batch.empty()) return true;
    bson_error_t error;
    const bool ok =
        mongoc_collection_insert_many(coll, reinterpret_cast<const bson_t**>(batch.data()),
                                      batch.size(), nullptr, nullptr, &error);
    if (!ok) std::fprintf(stderr, "seed: %s\n", error.message);
    for (const void* d : batch) bson_destroy(static_cast<bson_t*>(const_cast<void*>(d)));
    batch.clear();
    return ok;
  };
  for (long i = 0; i < n; ++i) {
    bson_t* d = bson_new();
    BSON_APPEND_INT64(d, "_id", i);
    BSON_APPEND_UTF8(d, "name", ("item " + std::to_string(i)).c_str());
    BSON_APPEND_DOUBLE(d, "price", static_cast<double>(i % 1000) / 7.0);
    BSON_APPEND_BOOL(d, "active", i % 3 == 0);
    if (nested) {
      for (int k = 0; k < 8; ++k) {
        bson_t child;
        const std::string key = "section" + std::to_string(k);
        BSON_APPEND_DOCUMENT_BEGIN(d, key.c_str(), &child);
        BSON_APPEND_UTF8(&child, "title", "A nested section with some words in it");
        bson_t list;
        BSON_APPEND_ARRAY_BEGIN(&child, "values", &list);
        for (int v = 0; v < 20; ++v) BSON_APPEND_INT32(&list, std::to_string(v).c_str(), v * k);
        bson_append_array_end(&child, &list);
        BSON_APPEND_DATE_TIME(&child, "at", 1700000000000LL + i);
        bson_append_document_end(d, &child);
      }
    }
    batch.push_back(d);
    if (batch.size() == 1000 && !flush()) return 1;
  }
  if (!flush()) return 1;
  mongoc_collection_destroy(coll);
  return 0;
}

int copy(std::map<std::string, std::string>& a) {
  driver::init();
  char dir_template[] = "/tmp/velnor-copy-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  auto lifecycle = ConnectionLifecycle::from_directory(std::filesystem::path(dir));
  auto connect = [&](const std::string& name, const std::string& uri) -> std::string {
    auto info = connections::validate_connection_uri(uri);
    auto saved =
        run(lifecycle->insert_protected_with_color({name, uri}, *info, std::nullopt, false));
    if (!saved) {
      std::fprintf(stderr, "save: %s\n", saved.error().c_str());
      std::exit(1);
    }
    auto connected = run(lifecycle->connect(saved->id));
    if (!connected) {
      std::fprintf(stderr, "connect: %s\n", connected.error().c_str());
      std::exit(1);
    }
    return saved->id;
  };
  const std::string source = connect("source", a["source"]);
  const std::string target = a["source"] == a["target"] ? source : connect("target", a["target"]);
  CopyJobs jobs(std::make_shared<JobClaims>());
  collection_copy::CopyRequest request{source,
                                       a["database"],
                                       a["collection"],
                                       target,
                                       a["to-database"],
                                       a["to-collection"],
                                       collection_copy::Mode::New,
                                       std::nullopt};
  const double cpu0 = cpu_seconds();
  const auto wall0 = Clock::now();
  auto started = run(jobs.start(lifecycle, request));
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().c_str());
    return 1;
  }
  collection_copy::CopyStatus last;
  for (;;) {
    auto listed = jobs.status();
    if (listed && !listed->empty() && !listed->front().active()) {
      last = listed->front();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  const double cpu = cpu_seconds() - cpu0;
  if (last.status != "completed") {
    std::fprintf(stderr, "copy: %s\n", last.message.c_str());
    return 1;
  }
  boost::json::object out{{"documents", last.counts.inserted},
                          {"wall", wall},
                          {"cpu", cpu},
                          {"rss_kib", peak_rss_kib()}};
  std::printf("%s\n", boost::json::serialize(out).c_str());
  std::fflush(stdout);
  std::_Exit(0);  // leave the pools to the process's end, as the program does
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) == 0) args[argv[i] + 2] = argv[i + 1];
  }
  if (args["mode"] == "seed") return seed(args);
  if (args["mode"] == "copy") return copy(args);
  std::fprintf(stderr, "usage: collection_copy_bench --mode seed|copy ...\n");
  return 2;
}
