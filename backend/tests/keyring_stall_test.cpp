// A keyring that never answers its unlock prompt must stall nothing but the
// call that asked for the secret: queries page through the real dispatcher,
// the saved connections list, and the prompting call ends with its own error.
// Runs in this test binary re-run in a child mode, inside a private D-Bus
// session with its own gnome-keyring, since it locks the keyring and owns the
// prompter's bus names.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <future>

#include "bridge/dispatcher.hpp"
#include "connections_support.hpp"
#include "db/driver.hpp"
#include "db/lifecycle.hpp"
#include "ids.hpp"
#include "lib.hpp"
#include "locked_keyring.hpp"
#include "runtime.hpp"

namespace velnor {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The parent test sets both variables on the child it starts. The mere presence of the first turns
// this binary into the child, and the second carries the directory of the connection store.
constexpr const char* kModeVariable = "VELNOR_KEYRING_CHILD";
constexpr const char* kDirVariable = "VELNOR_KEYRING_DIR";

// Stands in for gtest's assertions, because the child leaves before the test runner has started. A
// failure is printed and flushed at once, so its text is already out if a later step hangs, and
// the count decides the exit code.
struct Checks {
  int failed = 0;
  void expect(bool ok, const std::string& what) {
    if (!ok) {
      ++failed;
      std::printf("FAILED: %s\n", what.c_str());
      std::fflush(stdout);
    }
  }
};

// A command through the real dispatcher; its answer arrives on `future`.
std::future<bridge::Answer> dispatch(ManagedState& state, const std::string& command,
                                     const json::object& args) {
  // Built on the first call and kept for the whole process. It holds the `state` of that first
  // call, so each later call must pass the same object, and that object must outlive the last
  // command.
  static bridge::Dispatcher* dispatcher = [&] {
    auto* d = new bridge::Dispatcher(&state, nullptr, bridge::all_bodies());
    // Deliveries run directly on whichever thread produces them, since no page or event loop
    // exists here to pass them to.
    d->set_delivery([](std::function<void()> fn) { fn(); });
    return d;
  }();
  // The callback shares ownership of the promise, so an answer that comes after the caller has
  // stopped waiting still has a valid place to go.
  auto answer = std::make_shared<std::promise<bridge::Answer>>();
  auto future = answer->get_future();
  dispatcher->dispatch(command, args,
                       [answer](bridge::Answer a) { answer->set_value(std::move(a)); });
  return future;
}

// The answer if it came within `limit`.
std::optional<bridge::Answer> within(std::future<bridge::Answer>& future,
                                     std::chrono::milliseconds limit) {
  // A time-out leaves the future untouched and it may be asked again. Once an answer has been
  // returned the future is used up and must not be passed here a second time.
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// The whole scenario, run inside the child. It returns the exit code: 0 when no check failed,
// otherwise 1. A step that the rest depends on returns 1 at once instead of going on.
int prompt_stall(const fs::path& dir) {
  Checks check;
  auto uri = test::mongodb_uri();
  check.expect(uri.has_value(), "VELNOR_TEST_MONGODB_URI is set");
  if (!uri) return 1;
  ManagedState state;
  state.registry = ConnectionLifecycle::from_directory(dir);

  const std::string database = "keyring_" + ids::new_uuid_v4().substr(0, 8);
  {
    auto client = driver::Client::create(*uri, {});
    // Without a client there is nothing to pop from, so a default error takes the place of the pop
    // result and the single check below covers both failures.
    auto popped =
        client ? (*client)->pop() : Result<driver::PooledClientPtr, driver::Error>(driver::Error{});
    check.expect(popped.ok(), "reach the test server directly");
    if (!popped) return 1;
    mongoc_collection_t* coll =
        mongoc_client_get_collection((*popped)->get(), database.c_str(), "docs");
    // The result of each insert is ignored here. A lost document shows up later, when the paged
    // total is compared with 1000.
    for (int i = 0; i < 1000; ++i) {
      bson_t doc = BSON_INITIALIZER;
      BSON_APPEND_INT32(&doc, "_id", i);
      mongoc_collection_insert_one(coll, &doc, nullptr, nullptr, nullptr);
      bson_destroy(&doc);
    }
    // The collection handle belongs to the popped client, so it has to be destroyed before that
    // client goes back to its pool at the end of the block.
    mongoc_collection_destroy(coll);
  }

  // Saving and connecting both come before the keyring is locked, so that neither can wait on the
  // prompt that is under test.
  auto created = dispatch(state, "create_connection",
                          json::object{{"draft", json::object{{"name", "A"}, {"uri", *uri}}}});
  auto created_answer = within(created, 30s);
  check.expect(created_answer && created_answer->ok, "save a connection while unlocked");
  if (!created_answer || !created_answer->ok) return 1;
  const std::string id(json::parse(created_answer->json).at("id").as_string());
  auto connected = dispatch(state, "connect_connection", json::object{{"id", id}});
  auto connected_answer = within(connected, 30s);
  check.expect(connected_answer && connected_answer->ok, "connect while unlocked");
  if (!connected_answer || !connected_answer->ok) return 1;

  // The watch has to be in place before the keyring is locked and read, so that the very first
  // request for a password is counted.
  test::PromptWatch prompts(/*silent=*/true);
  check.expect(prompts.ready(), "own the prompter names");
  check.expect(test::lock_default_collection(), "lock the keyring");

  // Reading the connection string asks for the unlock; nobody answers.
  const auto asked_at = std::chrono::steady_clock::now();
  auto prompting = dispatch(state, "get_connection_uri", json::object{{"id", id}});
  // A counted prompt shows that the call has got as far as the keyring. Starting the query earlier
  // could let it finish before there was any stall to measure against.
  check.expect(test::eventually([&] { return prompts.calls() > 0; }, 20s),
               "the keyring asks for its password");
  check.expect(prompting.wait_for(0s) != std::future_status::ready,
               "the prompting call is still waiting");

  // Meanwhile a query pages to its end, every batch on time.
  const std::string request = ids::new_uuid_v4();
  // The limit of 10000 lies above the 1000 stored documents, so paging ends because the data runs
  // out. The requestId sent here is the queryId that asks for each following batch.
  auto started = dispatch(state, "start_query",
                          json::object{{"id", id},
                                       {"database", database},
                                       {"collection", "docs"},
                                       {"filter", "{}"},
                                       {"sort", "{}"},
                                       {"projection", "{}"},
                                       {"limit", 10000},
                                       {"skip", 0},
                                       {"fromEnd", false},
                                       {"budgetMib", 256},
                                       {"requestId", request}});
  auto batch = within(started, 5s);
  int batches = 0;
  std::size_t documents = 0;
  // Three things end the loop: a batch that is late, a batch that failed, and one whose hasMore is
  // false. After the first two the total normally stays short of 1000, so the check below the loop
  // fails as well.
  while (true) {
    check.expect(batch.has_value(), "batch " + std::to_string(batches) + " answers on time");
    if (!batch) break;
    check.expect(batch->ok, "batch " + std::to_string(batches) + ": " + batch->json);
    if (!batch->ok) break;
    ++batches;
    auto value = json::parse(batch->json);
    documents += value.at("documents").as_array().size();
    if (!value.at("hasMore").as_bool()) break;
    auto next = dispatch(state, "next_query_batch", json::object{{"queryId", request}});
    batch = within(next, 5s);
  }
  check.expect(documents == 1000, "all documents paged: " + std::to_string(documents));
  auto listed = dispatch(state, "list_connections", json::object{});
  auto listed_answer = within(listed, 5s);
  check.expect(listed_answer && listed_answer->ok, "list_connections answers on time");
  // Passes while the call is still waiting, or otherwise once more than two seconds have gone by
  // since it was asked. With an ended call, 3 s on the clock passes and 1 s fails.
  check.expect(prompting.wait_for(0s) != std::future_status::ready ||
                   std::chrono::steady_clock::now() - asked_at > 2s,
               "the prompt was still open while the query paged");

  // The prompting call ends with its own error.
  auto ended = within(prompting, 120s);
  check.expect(ended.has_value(), "the prompting call ends");
  if (ended) {
    check.expect(!ended->ok, "the prompting call fails: " + ended->json);
    std::printf("prompting call ended after %lld ms: %s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - asked_at)
                                           .count()),
                ended->json.c_str());
  }
  std::fflush(stdout);
  return check.failed == 0 ? 0 : 1;
}

// Entered before the test runner starts when this binary is re-run as a child.
const bool kChildModeRan = [] {
  const char* mode = std::getenv(kModeVariable);
  // In an ordinary test run the variable is absent, the initializer only yields false, and the
  // test runner starts as usual.
  if (!mode) return false;
  const char* dir = std::getenv(kDirVariable);
  // An unknown mode or a missing directory gives 2, which the parent can tell from the 1 of a
  // failed check.
  const int code = dir != nullptr && std::string(mode) == "prompt-stall" ? prompt_stall(dir) : 2;
  // _Exit flushes no stdio buffers and runs no destructors, so without these two calls, output
  // still buffered for the parent would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}();

TEST(LockedKeyring, APromptNobodyAnswersStallsOnlyTheCallThatAsked) {
  for (const char* program : {"dbus-run-session", "gnome-keyring-daemon"}) {
    ASSERT_TRUE(test::find_program(program)) << program << " is not installed";
  }
  VELNOR_NEEDS(test::mongodb_uri(), "VELNOR_TEST_MONGODB_URI is not set");
  test::ScratchDir work;
  const fs::path& w = work.path();
  fs::create_directories(w / "home");
  fs::create_directories(w / "runtime");
  // The XDG rules ask for a runtime directory that only its owner can enter, so the default
  // permissions are narrowed before anything is started in it.
  fs::permissions(w / "runtime", fs::perms::owner_all);
  fs::create_directories(w / "store");
  // The shell unlocks the daemon with a password on standard input and then replaces itself with
  // this binary, which `sh -c` receives as $0. The private bus therefore lasts as long as the
  // child. The home, data, config and runtime paths all point into the scratch directory, which
  // keeps the user's own keyring out of the test.
  auto done =
      test::run({"dbus-run-session", "--", "sh", "-c",
                 "echo -n scenario | gnome-keyring-daemon --unlock --components=secrets "
                 ">/dev/null && exec \"$0\"",
                 test::self_executable()},
                {std::string(kModeVariable) + "=prompt-stall",
                 std::string(kDirVariable) + "=" + (w / "store").string(),
                 "HOME=" + (w / "home").string(), "XDG_DATA_HOME=" + (w / "home" / "data").string(),
                 "XDG_CONFIG_HOME=" + (w / "home" / "config").string(),
                 "XDG_RUNTIME_DIR=" + (w / "runtime").string()});
  // Printed for a passing run too, so that the measured duration of the prompting call can be read
  // in the log.
  std::printf("%s", done.output.c_str());
  EXPECT_EQ(done.status, 0) << done.output;
}

}  // namespace
}  // namespace velnor
