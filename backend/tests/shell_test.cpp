// Start-up pieces that need no window: the embedded files and their request
// rules, crash-report bookkeeping, the replaced-copy variable, the runtime's
// time limits and the purge task; and the test server that every run has.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <sodium.h>
#include <sys/utsname.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "db/query_sessions.hpp"
#include "deadlines.hpp"
#include "diagnostics.hpp"
#include "embedded_files.hpp"
#include "lib.hpp"
#include "runtime.hpp"
#include "test_support.hpp"
#include "updates.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + text + "'";
}

TEST(EmbeddedFiles, EveryStoredStreamDecodesAndScriptsCarryTheirHashes) {
  EmbeddedFiles files;
  std::vector<std::string> expected_hashes;
  std::string bundle_hash;
  for (const auto& key : files.keys()) {
    auto plain = files.get(key);
    ASSERT_TRUE(plain.has_value()) << key;
    EXPECT_FALSE(plain->empty()) << key;
    if (key.size() > 3 && key.compare(key.size() - 3, 3, ".js") == 0)
      expected_hashes.push_back(sha256_source(*plain));
  }
  std::sort(expected_hashes.begin(), expected_hashes.end());
  auto hashes = files.script_hashes("/index.html");
  auto sorted = hashes;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expected_hashes);
  EXPECT_EQ(hashes.size(), 2u);
  for (const auto& hash : hashes) EXPECT_EQ(hash.size(), 53u);
}

TEST(EmbeddedFiles, BrokenOrTrailingBytesDoNotDecode) {
  const unsigned char garbage[] = {0xff, 0xff, 0xff, 0x00};
  EXPECT_FALSE(brotli_decode(garbage, sizeof garbage).has_value());
  const auto& file = assets::kFiles[0];
  std::string padded(reinterpret_cast<const char*>(file.data), file.size);
  padded += "x";
  EXPECT_FALSE(brotli_decode(reinterpret_cast<const unsigned char*>(padded.data()), padded.size()));
  EXPECT_FALSE(brotli_decode(file.data, file.size - 1).has_value());
}

TEST(EmbeddedFiles, RequestPathsFindTheirFiles) {
  EmbeddedFiles files;
  const std::string policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'";
  std::string svg_key = "/velnor.svg";
  struct Case {
    std::string path;
    std::string served;
    std::string type;
    bool policy;
  };
  const std::vector<Case> cases = {
      {"", "/index.html", "text/html", true},
      {"/", "/index.html", "text/html", true},
      {"/index", "/index.html", "text/html", true},
      {"/index%2Ehtml", "/index.html", "text/html", true},
      {"/Index.html", "/index.html", "text/html", true},
      {"/connections?x=1", "/index.html", "text/html", true},
      {"/%ff%fe", "/index.html", "text/html", true},
      {"/velnor.svg/", svg_key, "image/svg+xml", false},
      {"/velnor.svg?x=1#top", svg_key, "image/svg+xml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    AssetResponse answer = serve_asset(files, c.path, policy);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.served_key, c.served);
    EXPECT_EQ(answer.content_type, c.type);
    EXPECT_EQ(answer.content_security_policy.has_value(), c.policy);
  }
  auto hashes = files.script_hashes("/index.html");
  EXPECT_EQ(*serve_asset(files, "/", policy).content_security_policy,
            policy + "; script-src 'self' " + hashes[0] + " " + hashes[1]);
}

TEST(EmbeddedFiles, PolicyAmendmentKeepsExistingScriptSources) {
  EXPECT_EQ(amend_policy("default-src 'self'; script-src 'self' 'h1'", {"'h1'", "'h2'"}),
            "default-src 'self'; script-src 'self' 'h1' 'h2'");
  EXPECT_EQ(amend_policy("script-src 'h0';", {}), "script-src 'h0' 'self'");
}

TEST(ReplacedPid, OnlyAPositiveDecimalOtherThanOursCounts) {
  struct Case {
    const char* text;
    std::optional<pid_t> expected;
  };
  const std::vector<Case> cases = {
      {nullptr, std::nullopt},       {"", std::nullopt},     {"abc", std::nullopt},
      {"12x", std::nullopt},         {"-3", std::nullopt},   {"0", std::nullopt},
      {"+7", std::nullopt},          {" 7", std::nullopt},   {"100", 100},
      {"99999999999", std::nullopt}, {"4242", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    EXPECT_EQ(updates::parse_replaced_pid(c.text, 4242), c.expected);
  }
}

TEST(Diagnostics, InstallTurnsLeftOverSessionsIntoReportsAndKeepsTwenty) {
  test::TempDir dir;
  fs::path reports = dir.path() / "crash-reports";
  fs::create_directories(reports);
  for (int i = 0; i < 25; ++i)
    std::ofstream(reports / (std::to_string(1000 + i) + "-x.json")) << "{}";
  std::ofstream(reports / "5000-left.session") << "{}";
  auto installed = diagnostics::install(dir.path(), "2.50.0", false);
  ASSERT_TRUE(installed.ok()) << installed.error();
  int json = 0;
  int sessions = 0;
  for (const auto& entry : fs::directory_iterator(reports)) {
    json += entry.path().extension() == ".json";
    sessions += entry.path().extension() == ".session";
  }
  EXPECT_EQ(json, 20);
  EXPECT_EQ(sessions, 1);
  EXPECT_TRUE(fs::exists(reports / "5000-left.json"));
  EXPECT_FALSE(fs::exists(reports / "1000-x.json"));
  std::ifstream in((*installed)->session_path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"kind\": \"unclean-exit-or-forced-termination\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  // The machine's own architecture, as the kernel names it.
  utsname machine{};
  ASSERT_EQ(uname(&machine), 0);
  EXPECT_NE(text.find("\"architecture\": \"" + std::string(machine.machine) + "\""),
            std::string::npos)
      << text;
}

TEST(Diagnostics, SafeLocationsKeepOnlyBundleFrames) {
  std::vector<std::string> in = {"assets/index-abc.js:1:200", "https://x/assets/a.js:1",
                                 "assets/a.js", "assets/x y.js:1", "assets/index-abc.js:2:3"};
  EXPECT_EQ(diagnostics::safe_locations(in),
            (std::vector<std::string>{"assets/index-abc.js:1:200", "assets/index-abc.js:2:3"}));
  std::vector<std::string> many(25, "assets/a.js:1");
  many[22] = "assets/late.js:1";
  EXPECT_EQ(diagnostics::safe_locations(many).size(), 20u);
}

TEST(Runtime, DeadlineAbandonsABlockingJobAtOnce) {
  namespace asio = boost::asio;
  // The abandoned job outlives the test body: what it waits on is never
  // destroyed, not even at exit.
  static auto* release = new std::promise<void>();
  static auto* released = new std::shared_future<void>(release->get_future().share());
  auto outcome = std::make_shared<std::promise<Result<int>>>();
  asio::co_spawn(
      runtime::new_strand(),
      [outcome]() -> asio::awaitable<void> {
        auto job = [] {
          released->wait();
          return Result<int>(7);
        };
        auto slow = [](decltype(job) job) -> asio::awaitable<Result<int>> {
          co_return co_await runtime::on_blocking(std::move(job));
        };
        outcome->set_value(co_await runtime::with_deadline<int>(slow(std::move(job)), 50ms,
                                                                "MongoDB query batch timed out"));
      },
      asio::detached);
  auto future = outcome->get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  Result<int> result = future.get();
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "MongoDB query batch timed out");
  release->set_value();  // the abandoned job finishes and its result is dropped
}

TEST(Runtime, DeadlineAnswersAJobsOwnErrorAtOnce) {
  namespace asio = boost::asio;
  // A job that fails inside a 10 s limit: by throwing (the race must not wait
  // for the timer as if the job were still running) or by answering an error.
  struct Case {
    const char* name;
    bool throws;
  };
  for (const Case& c : {Case{"throws", true}, Case{"answers an error", false}}) {
    SCOPED_TRACE(c.name);
    auto outcome = std::make_shared<std::promise<std::string>>();
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(
        runtime::new_strand(),
        [outcome, throws = c.throws]() -> asio::awaitable<void> {
          auto job = [throws]() -> Result<int> {
            if (throws) throw std::runtime_error("disk on fire");
            return fail("could not list MongoDB metadata");
          };
          auto body = [](decltype(job) job) -> asio::awaitable<Result<int>> {
            co_return co_await runtime::on_blocking(std::move(job));
          };
          try {
            auto result = co_await runtime::with_deadline<int>(
                body(std::move(job)), 10s, "MongoDB metadata operation timed out");
            outcome->set_value(result ? "ok" : result.error());
          } catch (const std::exception& e) {
            outcome->set_value(std::string("threw: ") + e.what());
          }
        },
        asio::detached);
    auto future = outcome->get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), c.throws ? "threw: disk on fire" : "could not list MongoDB metadata");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
}

TEST(Runtime, DeadlinesFireInTheirOrderOnCommandThreadsUnlessTakenBack) {
  // Added latest-first, so that each earlier one must re-arm the one timer;
  // the taken-back one never fires. A deadline falls due `limit` after the
  // moment it is added, somewhere within its call: the order is judged by
  // those windows, so a test thread stalled between two calls (a loaded
  // machine) moves a deadline's time without failing the test.
  using Clock = std::chrono::steady_clock;
  struct Due {
    Clock::time_point earliest, latest;
  };
  struct Fired {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, Clock::time_point>> fired;
    bool off_command_thread = false;
  };
  auto fired = std::make_shared<Fired>();
  std::map<std::string, Due> due;
  auto deadline = [&](const char* name, std::chrono::milliseconds limit) {
    const auto before = Clock::now();
    const auto id = runtime::at_deadline(limit, [fired, name] {
      const auto at = Clock::now();
      std::lock_guard lock(fired->mutex);
      fired->fired.emplace_back(name, at);
      fired->off_command_thread |= !runtime::on_runtime_worker();
      fired->changed.notify_all();
    });
    due[name] = {before + limit, Clock::now() + limit};
    return id;
  };
  const char* const kTakenBack = "150 ms, taken back";
  const auto last = deadline("300 ms", 300ms);
  const auto taken_back = deadline(kTakenBack, 150ms);
  deadline("100 ms", 100ms);
  deadline("20 ms", 20ms);
  const bool took_back = runtime::cancel_deadline(taken_back);
  // Only a test thread stalled past its time lets it fire first.
  if (!took_back) {
    EXPECT_GE(Clock::now(), due[kTakenBack].earliest);
  }
  EXPECT_FALSE(runtime::cancel_deadline(taken_back));
  const std::size_t expected = took_back ? 3 : 4;
  std::unique_lock lock(fired->mutex);
  ASSERT_TRUE(fired->changed.wait_for(lock, 5s, [&] { return fired->fired.size() >= expected; }));
  EXPECT_FALSE(runtime::cancel_deadline(last));
  EXPECT_EQ(fired->fired.size(), expected);
  for (std::size_t i = 0; i < fired->fired.size(); ++i) {
    const auto& [name, at] = fired->fired[i];
    if (took_back) {
      EXPECT_NE(name, kTakenBack) << "fired though taken back";
    }
    EXPECT_GE(at, due[name].earliest) << name << " fired early";
    // One that fires after another cannot have been due surely before it.
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_FALSE(due[name].latest < due[fired->fired[j].first].earliest)
          << name << " fired after " << fired->fired[j].first;
    }
  }
  EXPECT_FALSE(fired->off_command_thread);
}

TEST(Runtime, ADeadlineThatFallsDueWhileAnEarlierOneRunsFiresAfterIt) {
  // The first deadline's work outlasts the second's time: another command
  // thread is free to take the timer meanwhile, yet the second waits.
  struct Fired {
    std::mutex mutex;
    std::vector<std::string> names;
    std::promise<void> second;
  };
  auto fired = std::make_shared<Fired>();
  runtime::at_deadline(10ms, [fired] {
    std::this_thread::sleep_for(150ms);
    std::lock_guard lock(fired->mutex);
    fired->names.emplace_back("first, slow");
  });
  runtime::at_deadline(40ms, [fired] {
    std::lock_guard lock(fired->mutex);
    fired->names.emplace_back("second");
    fired->second.set_value();
  });
  ASSERT_EQ(fired->second.get_future().wait_for(5s), std::future_status::ready);
  std::lock_guard lock(fired->mutex);
  EXPECT_EQ(fired->names, (std::vector<std::string>{"first, slow", "second"}));
}

TEST(PurgeTask, PurgesRepeatedlyAndEndsWithTheStore) {
  auto sessions = ConnectionLifecycle::from_directory(fs::path("/nonexistent"))->query_sessions();
  spawn_purge_task(sessions, 20ms);
  EXPECT_TRUE(test::eventually([&] { return sessions->purge_count() >= 3; }, 5s));
  std::weak_ptr<QuerySessions> weak = sessions;
  sessions.reset();
  // The task holds the store only for one purge at a time.
  EXPECT_TRUE(test::eventually([&] { return weak.expired(); }, 5s));
}

TEST(TestServer, AnswersPing) {
  auto uri = test::mongodb_uri();
  VELNOR_NEEDS(uri, "VELNOR_TEST_MONGODB_URI is not set");
  mongoc_init();
  bson_error_t error;
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri->c_str(), &error);
  ASSERT_NE(parsed, nullptr) << error.message;
  mongoc_client_t* client = mongoc_client_new_from_uri(parsed);
  bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
  bson_t reply;
  bool ok = mongoc_client_command_simple(client, "admin", ping, nullptr, &reply, &error);
  EXPECT_TRUE(ok) << error.message;
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init_find(&it, &reply, "ok") && bson_iter_as_double(&it) == 1.0);
  bson_destroy(&reply);
  bson_destroy(ping);
  mongoc_client_destroy(client);
  mongoc_uri_destroy(parsed);
}

}  // namespace
}  // namespace velnor
