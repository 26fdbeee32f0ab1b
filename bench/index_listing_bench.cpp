// The index listing benchmark: prints each ratio against a bare run measured
// in the same process.
//
//   dbus-run-session -- bash scripts/test-env.sh ./build/index_listing_bench
//
// 1. Live: list_indexes through the real dispatcher and connection lifecycle
//    on a collection with 64 indexes on the test server, against a bare
//    libmongoc run of the same three commands with a libbson walk of every
//    reply. Target <= 1.2.
// 2. Proxy: the same, with the statistics answered by a loopback proxy as a
//    sharded MongoDB 7.0 would: 100 shard rows of 64 index sizes, and 64
//    indexes' usage on 15 shards (960 rows, one first batch). Target <= 1.2.
// Both sides do the same work in the same order: listIndexes first, then
// $collStats and $indexStats at the same time, each on a client of its own.
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "await_support.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/driver.hpp"
#include "db/lifecycle.hpp"
#include "ids.hpp"
#include "tcp_proxy.hpp"

namespace {

using namespace velnor;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kIndexes = 64;
constexpr int kRounds = 41;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Visits every element of a reply, as a reader of it would.
std::size_t walk(const bson_t& document) {
  std::size_t count = 0;
  bson_iter_t it;
  if (!bson_iter_init(&it, &document)) return 0;
  while (bson_iter_next(&it)) {
    ++count;
    if (BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it)) {
      std::uint32_t length = 0;
      const std::uint8_t* data = nullptr;
      if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
        bson_iter_document(&it, &length, &data);
      } else {
        bson_iter_array(&it, &length, &data);
      }
      bson_t child;
      if (bson_init_static(&child, data, length)) count += walk(child);
    }
  }
  return count;
}

bson_t* parse(const std::string& text) {
  bson_error_t error;
  return bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()),
                            static_cast<ssize_t>(text.size()), &error);
}

// Runs one command and walks its reply.
std::size_t run_walked(mongoc_client_t* client, const std::string& database,
                       const bson_t* command) {
  bson_error_t error;
  bson_t reply;
  mongoc_client_command_simple(client, database.c_str(), command, nullptr, &reply, &error);
  const std::size_t elements = walk(reply);
  bson_destroy(&reply);
  return elements;
}

// The bare side of one listing: listIndexes, then $collStats here and
// $indexStats on a second client and thread, waited for together, as
// list_indexes reads them. The commands are parsed before the clock starts.
struct BareRun {
  bson_t* list = parse(R"({"listIndexes": "c", "includeBuildUUIDs": true})");
  bson_t* sizes = parse(R"({"aggregate": "c", "pipeline": [{"$collStats": {"storageStats": {}}}],
          "cursor": {"batchSize": 1000}, "maxTimeMS": 4000})");
  bson_t* usage = parse(R"({"aggregate": "c", "pipeline": [{"$indexStats": {}}],
          "cursor": {"batchSize": 1000}, "maxTimeMS": 4000})");
  ~BareRun() {
    bson_destroy(list);
    bson_destroy(sizes);
    bson_destroy(usage);
  }

  std::size_t operator()(mongoc_client_t* first, mongoc_client_t* second,
                         const std::string& database) const {
    std::size_t elements = run_walked(first, database, list);
    auto other =
        std::async(std::launch::async, [&] { return run_walked(second, database, usage); });
    elements += run_walked(first, database, sizes);
    return elements + other.get();
  }
};

struct Program {
  ManagedState state;
  std::filesystem::path directory;
  // One for the run, as the program has one: building the table of every
  // command is no part of a listing.
  std::unique_ptr<bridge::Dispatcher> dispatcher;

  Program() {
    char pattern[] = "/tmp/velnor-index-bench-XXXXXX";
    directory = mkdtemp(pattern);
    state.registry = ConnectionLifecycle::from_directory(directory);
    dispatcher = std::make_unique<bridge::Dispatcher>(&state, nullptr, bridge::all_bodies());
    dispatcher->set_delivery([](std::function<void()> fn) { fn(); });
  }
  ~Program() { std::filesystem::remove_all(directory); }

  std::string connect(const std::string& uri) {
    auto info = connections::validate_connection_uri(uri);
    auto saved = test::run(
        state.registry->insert_protected_with_color({"bench", uri}, *info, std::nullopt, false));
    if (!saved) throw std::runtime_error(saved.error());
    auto connected = test::run(state.registry->connect(saved->id));
    if (!connected) throw std::runtime_error(connected.error());
    return saved->id;
  }

  bridge::Answer call(const json::object& args) {
    auto answer = std::make_shared<std::promise<bridge::Answer>>();
    auto future = answer->get_future();
    dispatcher->dispatch("list_indexes", args,
                         [answer](bridge::Answer a) { answer->set_value(std::move(a)); });
    return future.get();
  }
};

// The statistics of a sharded collection: sizes from 100 shards, usage from
// 15, for every index.
std::string size_rows(const std::string& database) {
  std::string rows;
  for (int shard = 0; shard < 100; ++shard) {
    std::string sizes = R"("_id_": 4096)";
    for (int i = 0; i < kIndexes - 1; ++i) sizes += ", \"f" + std::to_string(i) + "_1\": 8192";
    rows += (shard > 0 ? "," : "") + std::string(R"({"shard": "s)") + std::to_string(shard) +
            R"(", "host": "h:27017", "storageStats": {"size": 1000, "indexSizes": {)" + sizes +
            "}}}";
  }
  return R"({"cursor": {"id": {"$numberLong": "0"}, "ns": ")" + database +
         R"(.c", "firstBatch": [)" + rows + R"(]}, "ok": 1.0})";
}
std::string usage_rows(const std::string& database) {
  std::string rows;
  for (int shard = 0; shard < 15; ++shard) {
    for (int i = 0; i < kIndexes; ++i) {
      const std::string name = i == 0 ? "_id_" : "f" + std::to_string(i - 1) + "_1";
      rows += (rows.empty() ? "" : ",") + std::string(R"({"name": ")") + name +
              R"(", "key": {"a": 1}, "host": "h:27017", "shard": "s)" + std::to_string(shard) +
              R"(", "accesses": {"ops": {"$numberLong": "12"}, "since": {"$date": "2026-03-0)" +
              std::to_string(1 + shard % 9) + R"(T10:00:00.125Z"}}})";
    }
  }
  return R"({"cursor": {"id": {"$numberLong": "0"}, "ns": ")" + database +
         R"(.c", "firstBatch": [)" + rows + R"(]}, "ok": 1.0})";
}

struct Ratio {
  double ours = 0;
  double bare = 0;
  std::size_t bytes = 0;
};

Ratio measure(Program& program, const std::string& id, driver::Client& bare_pool,
              const std::string& database) {
  auto first = bare_pool.pop();
  auto second = bare_pool.pop();
  if (!first || !second) throw std::runtime_error("could not pop two bare clients");
  const BareRun bare_run;
  const json::object args{{"id", id}, {"database", database}, {"collection", "c"}};
  std::vector<double> ours, bare;
  Ratio out;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    auto answer = program.call(args);
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!answer.ok) throw std::runtime_error(answer.json);
    out.bytes = answer.json.size();
    start = Clock::now();
    if (bare_run((*first)->get(), (*second)->get(), database) == 0) {
      throw std::runtime_error("empty bare run");
    }
    bare.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  out.ours = median(ours);
  out.bare = median(bare);
  return out;
}

}  // namespace

int main() {
  const char* uri_env = std::getenv("VELNOR_TEST_MONGODB_URI");
  if (uri_env == nullptr || *uri_env == '\0') {
    std::fprintf(stderr, "VELNOR_TEST_MONGODB_URI is not set: run inside scripts/test-env.sh\n");
    return 2;
  }
  const std::string uri = uri_env;
  driver::init();
  const std::string database = "index_bench_" + ids::new_uuid_v4().substr(0, 8);
  try {
    auto direct = driver::Client::create(uri, {});
    if (!direct) return 2;
    auto popped = (*direct)->pop();
    if (!popped) return 2;
    mongoc_client_t* client = (*popped)->get();
    {
      std::string indexes = R"({"key": {"_id": 1}, "name": "_id_"})";
      std::string specs;
      for (int i = 0; i < kIndexes - 1; ++i) {
        specs += (i > 0 ? "," : "") + std::string(R"({"key": {"f)") + std::to_string(i) +
                 R"(": 1}, "name": "f)" + std::to_string(i) + R"(_1"})";
      }
      const std::string text = R"({"createIndexes": "c", "indexes": [)" + specs + "]}";
      bson_error_t error;
      bson_t* command = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()),
                                           static_cast<ssize_t>(text.size()), &error);
      if (!mongoc_client_command_simple(client, database.c_str(), command, nullptr, nullptr,
                                        &error)) {
        std::fprintf(stderr, "createIndexes: %s\n", error.message);
        return 1;
      }
      bson_destroy(command);
    }
    Program program;
    const std::string live_id = program.connect(uri);
    const Ratio live = measure(program, live_id, **direct, database);
    std::printf("list_indexes, live: %d indexes (%zu bytes of answer)\n", kIndexes, live.bytes);
    std::printf(
        "  ours %.2f ms, bare listIndexes then $collStats and $indexStats together %.2f ms: "
        "ratio %.2f (target <= 1.2)\n",
        live.ours * 1e3, live.bare * 1e3, live.ours / live.bare);

    const std::uint16_t port =
        static_cast<std::uint16_t>(std::atoi(uri.c_str() + uri.rfind(':') + 1));
    testing::TcpProxy proxy(port);
    const std::string sizes = size_rows(database);
    const std::string usage = usage_rows(database);
    // The test server answers $collStats and refuses $indexStats: each
    // reply is told apart by its shape.
    proxy.rewrite_replies({"aggregate"}, [&](const driver::Document& reply) {
      bson_iter_t it;
      const bool refused =
          bson_iter_init_find(&it, &reply.get(), "ok") && bson_iter_as_double(&it) == 0;
      return *driver::Document::from_json(refused ? usage : sizes);
    });
    const std::string proxied_id = program.connect(proxy.uri());
    auto proxied = driver::Client::create(proxy.uri(), {});
    if (!proxied) return 2;
    const Ratio fixture = measure(program, proxied_id, **proxied, database);
    std::printf(
        "list_indexes, proxy: %d indexes, 100 shard rows of sizes, 960 usage rows (%zu bytes)\n",
        kIndexes, fixture.bytes);
    std::printf(
        "  ours %.2f ms, bare listIndexes then $collStats and $indexStats together %.2f ms: "
        "ratio %.2f (target <= 1.2)\n",
        fixture.ours * 1e3, fixture.bare * 1e3, fixture.ours / fixture.bare);
    (void)test::run(program.state.registry->disconnect(live_id));
    (void)test::run(program.state.registry->disconnect(proxied_id));
    mongoc_database_t* db = mongoc_client_get_database(client, database.c_str());
    mongoc_database_drop(db, nullptr);
    mongoc_database_destroy(db);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
