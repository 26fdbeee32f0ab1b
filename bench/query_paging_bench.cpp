// One client of the paging benchmark (bench/query_paging.mjs runs it, beside
// its peers, and prints the ratios). Reads `--documents` documents of one
// collection as consecutive sessions of `--session` documents, each from the
// collection's start, and prints one JSON line of measurements.
//
//   --side ours   start_query + next_query_batch to the end of every session
//                 through the real dispatcher, session store and lifecycle
//                 (thread hops, generation checks, byte counting), answers
//                 delivered to a GLib main loop on the main thread as the
//                 program delivers them to its window; the connection is
//                 saved and connected through the commands too.
//   --count yes   (ours only) every session's start also asks for the
//                 collection's count, as the query tab does on each run; the
//                 count is answered on its own and does not end the reading.
//   --side floor  a bare libmongoc cursor with the same find, each document
//                 written as libbson's relaxed Extended JSON.
//
// Measured: process CPU (user + system) over the reads only, wall time, time
// to the first batch, the latency of every batch (an answer of ours; 100
// documents of the floor), the voluntary context switches over the reads (the
// process's, and the main thread's alone), and the process's peak RSS.
#include <bson/bson.h>
#include <glib.h>
#include <mongoc/mongoc.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "ids.hpp"
#include "lib.hpp"
#include "runtime.hpp"

namespace {

using namespace velnor;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string side;
  std::string uri;
  std::string database;
  std::string collection;
  std::uint64_t documents = 0;
  std::uint32_t session = 10000;
  bool count = false;
};

struct Measures {
  std::uint64_t documents = 0;
  std::uint64_t bytes = 0;
  double cpu = 0;
  double wall = 0;
  double first = 0;
  std::vector<double> batches;  // seconds
  long switches = 0;            // voluntary context switches over the reads
  long main_switches = 0;       // those of the main thread alone
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Voluntary context switches of the whole process: each is a thread going to
// sleep (waiting for the server, for a queue, for a lock).
long voluntary_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Those of the calling thread: the main thread, which for ours stands where
// the window's main thread is (it waits for each answer) and for the floor
// is the one thread that reads.
long thread_switches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "query_paging_bench: %s\n", text.c_str());
  std::exit(1);
}

// ------------------------------------------------------------------ floor

Measures run_floor(const Options& o) {
  mongoc_init();
  mongoc_client_t* client = mongoc_client_new(o.uri.c_str());
  if (client == nullptr) die("invalid connection string");
  mongoc_collection_t* coll =
      mongoc_client_get_collection(client, o.database.c_str(), o.collection.c_str());
  Measures m;
  const double cpu0 = cpu_seconds();
  const long switches0 = voluntary_switches();
  const long main0 = thread_switches();
  const auto start = Clock::now();
  auto mark = start;
  std::uint64_t in_batch = 0;
  while (m.documents < o.documents) {
    const auto limit =
        static_cast<std::int64_t>(std::min<std::uint64_t>(o.session, o.documents - m.documents));
    // The same find as a session of ours: empty filter, sort and projection,
    // batches of 100, a server time limit of 5 seconds; ours asks for one
    // document more, to tell whether any follow its page, which is its cost.
    bson_t filter = BSON_INITIALIZER;
    bson_t opts = BSON_INITIALIZER;
    bson_t empty = BSON_INITIALIZER;
    BSON_APPEND_DOCUMENT(&opts, "sort", &empty);
    BSON_APPEND_DOCUMENT(&opts, "projection", &empty);
    BSON_APPEND_INT64(&opts, "skip", 0);
    BSON_APPEND_INT64(&opts, "limit", limit);
    BSON_APPEND_INT64(&opts, "batchSize", 100);
    BSON_APPEND_INT64(&opts, "maxTimeMS", 5000);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, &opts, nullptr);
    const bson_t* doc = nullptr;
    std::int64_t read = 0;
    while (mongoc_cursor_next(cursor, &doc)) {
      std::size_t length = 0;
      char* text = bson_as_relaxed_extended_json(doc, &length);
      m.bytes += length;
      bson_free(text);
      ++m.documents;
      ++read;
      if (++in_batch == 100) {
        const auto now = Clock::now();
        if (m.batches.empty()) m.first = seconds(now - start);
        m.batches.push_back(seconds(now - mark));
        mark = now;
        in_batch = 0;
      }
    }
    bson_error_t error;
    if (mongoc_cursor_error(cursor, &error)) die(std::string("find failed: ") + error.message);
    mongoc_cursor_destroy(cursor);
    if (in_batch > 0) {
      const auto now = Clock::now();
      if (m.batches.empty()) m.first = seconds(now - start);
      m.batches.push_back(seconds(now - mark));
      mark = now;
      in_batch = 0;
    }
    if (read < limit) die("the collection holds fewer documents than a session reads");
  }
  m.wall = seconds(Clock::now() - start);
  m.cpu = cpu_seconds() - cpu0;
  m.switches = voluntary_switches() - switches0;
  m.main_switches = thread_switches() - main0;
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  return m;
}

// ------------------------------------------------------------------- ours

// Drives the commands one after another from the main loop, as the page
// does: each answer arrives on the main context and the next call is made
// from there.
class Pager {
 public:
  Pager(const Options& o, ManagedState& state)
      : o_(o), dispatcher_(&state, nullptr, bridge::all_bodies()) {}

  // One command, the main loop running until it answers.
  bridge::Answer call(const std::string& message) {
    bridge::Answer out;
    bool done = false;
    dispatcher_.dispatch_message(message, [&](bridge::Answer answer) {
      out = std::move(answer);
      done = true;
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    return out;
  }

  Measures run(const std::string& id) {
    id_ = id;
    loop_ = g_main_loop_new(nullptr, FALSE);
    cpu0_ = cpu_seconds();
    switches0_ = voluntary_switches();
    main0_ = thread_switches();
    start_ = Clock::now();
    g_idle_add(
        [](gpointer self) -> gboolean {
          static_cast<Pager*>(self)->next_session();
          return G_SOURCE_REMOVE;
        },
        this);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    m_.wall = seconds(Clock::now() - start_);
    m_.cpu = cpu_seconds() - cpu0_;
    m_.switches = voluntary_switches() - switches0_;
    m_.main_switches = thread_switches() - main0_;
    return m_;
  }

 private:
  void next_session() {
    if (m_.documents >= o_.documents) {
      g_main_loop_quit(loop_);
      return;
    }
    const auto limit = std::min<std::uint64_t>(o_.session, o_.documents - m_.documents);
    query_ = ids::new_uuid_v4();
    json::object args{{"id", id_},
                      {"database", o_.database},
                      {"collection", o_.collection},
                      {"filter", "{}"},
                      {"sort", "{}"},
                      {"projection", "{}"},
                      {"limit", limit},
                      {"skip", 0},
                      {"fromEnd", false},
                      {"budgetMib", 256},
                      {"requestId", query_}};
    send(json::serialize(json::object{{"cmd", "start_query"}, {"args", std::move(args)}}));
    if (o_.count) {
      json::object count{
          {"id", id_}, {"database", o_.database}, {"collection", o_.collection}, {"filter", "{}"}};
      ++counting_;
      dispatcher_.dispatch_message(
          json::serialize(json::object{{"cmd", "count_query"}, {"args", std::move(count)}}),
          [this](bridge::Answer) { --counting_; });
    }
  }

 public:
  // Counts still unanswered when the reading ended: the main loop runs until
  // they are, so that nothing answers into a finished pager.
  void finish_counts() {
    while (counting_ > 0) g_main_context_iteration(nullptr, TRUE);
  }

 private:
  void send(const std::string& message) {
    const auto sent = Clock::now();
    dispatcher_.dispatch_message(message, [this, sent](bridge::Answer answer) {
      // What the window would be handed.
      const std::string reply = bridge::envelope(answer);
      const auto now = Clock::now();
      if (m_.batches.empty()) m_.first = seconds(now - start_);
      m_.batches.push_back(seconds(now - sent));
      if (!answer.ok) die("paging failed: " + answer.json);
      m_.bytes += reply.size();
      m_.documents += count_documents(reply);
      if (more(reply)) {
        send("{\"cmd\":\"next_query_batch\",\"args\":{\"queryId\":\"" + query_ + "\"}}");
      } else {
        next_session();
      }
    });
  }

  // Every document of a reply begins with its "_id" field (the server puts
  // it first); nested values of these data sets have no "_id".
  static std::uint64_t count_documents(const std::string& reply) {
    static constexpr std::string_view kDocument =
        "{\"type\":\"object\",\"fields\":[{\"name\":\"_id\"";
    std::uint64_t n = 0;
    const char* at = reply.data();
    const char* end = reply.data() + reply.size();
    while ((at = static_cast<const char*>(memmem(at, static_cast<std::size_t>(end - at),
                                                 kDocument.data(), kDocument.size()))) != nullptr) {
      ++n;
      at += kDocument.size();
    }
    return n;
  }

  // "hasMore" is the reply's last member but for a stop reason or "beyondPage".
  static bool more(const std::string& reply) {
    const std::size_t tail = reply.size() > 64 ? reply.size() - 64 : 0;
    return reply.find("\"hasMore\":true", tail) != std::string::npos;
  }

  const Options& o_;
  bridge::Dispatcher dispatcher_;
  GMainLoop* loop_ = nullptr;
  std::string id_;
  std::string query_;
  int counting_ = 0;
  double cpu0_ = 0;
  long switches0_ = 0;
  long main0_ = 0;
  Clock::time_point start_;
  Measures m_;
};

Measures run_ours(const Options& o) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "velnor-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) die("no temporary directory");
  const fs::path dir = pattern;
  ManagedState state;
  state.registry = ConnectionLifecycle::from_directory(dir);
  Pager pager(o, state);
  const auto created = pager.call(json::serialize(json::object{
      {"cmd", "create_connection"},
      {"args", json::object{{"draft", json::object{{"name", "bench"}, {"uri", o.uri}}}}}}));
  if (!created.ok) die("create_connection failed: " + created.json);
  const std::string id(json::parse(created.json).at("id").as_string());
  const auto connected = pager.call(json::serialize(
      json::object{{"cmd", "connect_connection"}, {"args", json::object{{"id", id}}}}));
  if (!connected.ok) die("connect_connection failed: " + connected.json);
  Measures m = pager.run(id);
  pager.finish_counts();
  (void)pager.call(json::serialize(
      json::object{{"cmd", "remove_connection"}, {"args", json::object{{"id", id}}}}));
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return m;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--side")
      o.side = value;
    else if (key == "--uri")
      o.uri = value;
    else if (key == "--db")
      o.database = value;
    else if (key == "--coll")
      o.collection = value;
    else if (key == "--documents")
      o.documents = std::stoull(value);
    else if (key == "--session")
      o.session = static_cast<std::uint32_t>(std::stoul(value));
    else if (key == "--count")
      o.count = value == "yes";
    else
      die("unknown option " + key);
  }
  if (o.uri.empty() || o.database.empty() || o.collection.empty() || o.documents == 0)
    die("usage: --side ours|floor --uri URI --db NAME --coll NAME --documents N [--session N] "
        "[--count yes]");
  if (o.count && o.side != "ours") die("--count is for --side ours");
  Measures m;
  if (o.side == "ours") {
    // As the program's start-up does.
    bound_allocator();
    m = run_ours(o);
  } else if (o.side == "floor") {
    m = run_floor(o);
  } else {
    die("--side must be ours or floor");
  }
  std::printf(
      "{\"side\":\"%s\",\"documents\":%llu,\"bytes\":%llu,\"cpu\":%.6f,\"wall\":%.6f,"
      "\"first\":%.6f,\"p50\":%.6f,\"p95\":%.6f,\"batches\":%zu,\"switches\":%ld,"
      "\"mainSwitches\":%ld,\"rssKib\":%ld}\n",
      o.side.c_str(), static_cast<unsigned long long>(m.documents),
      static_cast<unsigned long long>(m.bytes), m.cpu, m.wall, m.first, percentile(m.batches, 0.5),
      percentile(m.batches, 0.95), m.batches.size(), m.switches, m.main_switches, peak_rss_kib());
  std::fflush(stdout);
  // Exit without tearing the runtime down: its threads may still hold
  // pooled clients whose disposal talks to the server.
  std::_Exit(0);
}
