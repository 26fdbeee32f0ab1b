// The command bridge as the page meets it: name matching, argument reading in
// declared order with the exact texts, managed objects, sync and async answers.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "bridge/dispatcher.hpp"
#include "db/bson_value.hpp"
#include "lib.hpp"
#include "platform/app_handle.hpp"
#include "runtime.hpp"
#include "test_support.hpp"

namespace velnor::bridge {
namespace {

namespace json = boost::json;

// Records what commands ask the desktop to open; no browser can be started here.
class RecordingApp : public platform::AppHandle {
 public:
  // The address is recorded before the failure is returned, so refused attempts count in opened as
  // well.
  Status open_uri(const std::string& uri) override {
    opened.push_back(uri);
    if (fail_open) return fail("no handler for https addresses");
    return {};
  }
  std::optional<std::filesystem::path> data_directory() const override { return std::nullopt; }
  void push(std::uint64_t, std::string) override {}
  std::vector<std::string> opened;
  bool fail_open = false;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    state_.registry = ConnectionLifecycle::from_directory(std::filesystem::path(dir_.path()));
    state_.claims = std::make_shared<JobClaims>();
    state_.pending = std::make_shared<PendingUpdate>();
  }

  // Dispatches and waits for the one answer, wherever it is delivered.
  Answer call(const std::string& command, const std::string& args_json, const Bodies& bodies) {
    Dispatcher dispatcher(&state_, &app_, bodies);
    // Runs the delivery at once on whichever thread answers, so no main loop is needed to receive
    // it.
    dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
    // Shared with the answering thread, which may still be inside set_value
    // when the waiting thread wakes.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    auto answers = std::make_shared<std::atomic<int>>(0);
    dispatcher.dispatch(command, json::parse(args_json).as_object(), [answer, answers](Answer a) {
      // Counted before the promise is set, so the waiting thread finds at least 1 once the future
      // is ready. A second answer arriving by then would show up in the check below.
      ++*answers;
      answer->set_value(std::move(a));
    });
    // An ASSERT cannot be used here, because it returns without a value and this method must
    // return an Answer.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Answer result = future.get();
    EXPECT_EQ(answers->load(), 1);
    return result;
  }
  // Uses the real command bodies; tests that only care about argument reading pass echo_bodies
  // instead.
  Answer call(const std::string& command, const std::string& args_json = "{}") {
    return call(command, args_json, all_bodies());
  }

  // Bodies that echo their arguments, so that argument reading is tested on
  // every declared command shape without running the commands themselves.
  static Bodies echo_bodies() {
    Bodies bodies;
    for (const auto& spec : command_table()) {
      // Finds the command's declaration by name at call time, so the closure captures nothing and
      // one form serves every command. Keys are added in declared order, whatever order the page
      // sent them in, and undeclared keys never appear in the answer.
      auto echo = [](Invocation& call) {
        json::object seen;
        for (const auto& spec : command_table())
          if (spec.name == call.command())
            for (const auto& arg : spec.args)
              if (call.has(arg.key)) seen[arg.key] = true;
        return ok_json(json::serialize(seen));
      };
      if (spec.sync) {
        bodies[spec.name].sync = echo;
      } else {
        // The invocation is taken by value, so the coroutine frame shares ownership and the
        // arguments stay alive until the body has finished.
        bodies[spec.name].async =
            [echo](std::shared_ptr<Invocation> call) -> boost::asio::awaitable<Answer> {
          co_return echo(*call);
        };
      }
    }
    return bodies;
  }

  test::TempDir dir_;
  ManagedState state_;
  RecordingApp app_;
};

// Both numbers are fixed on purpose of the check: adding, removing or reclassifying a command
// needs a matching change here.
TEST_F(BridgeTest, TableDeclaresNinetyCommandsTwentyFourOfThemShort) {
  const auto& table = command_table();
  EXPECT_EQ(table.size(), 90u);
  EXPECT_EQ(std::count_if(table.begin(), table.end(), [](const CommandSpec& s) { return s.sync; }),
            24);
}

// Names match exactly, without trimming or case folding, and the refusal quotes the name
// untouched, including its trailing space. A plugin name gets a different refusal, which speaks of
// the ACL.
TEST_F(BridgeTest, UnknownNamesAreRefusedWithTheNameAsSent) {
  for (std::string name :
       {"List_databases", "list_databases ", "list_database", "", "LIST_DATABASES"}) {
    Answer answer = call(name, "{}", echo_bodies());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, json::serialize(json::value("Command " + name + " not found")));
  }
  Answer acl = call("plugin:window|close", "{}", echo_bodies());
  EXPECT_EQ(acl.json, "\"Command plugin:window|close not allowed by ACL\"");
}

TEST_F(BridgeTest, EveryDeclaredNameDispatches) {
  Bodies bodies = echo_bodies();
  for (const auto& spec : command_table()) {
    // Empty arguments are enough: a command either accepts them or complains about a missing key,
    // and neither answer contains "not found".
    Answer answer = call(spec.name, "{}", bodies);
    // Refused for its arguments, perhaps, but never as an unknown command.
    EXPECT_EQ(answer.json.find("not found"), std::string::npos) << spec.name;
  }
}

// Reading stops at the first argument, in declared order, that is missing or has the wrong type,
// and its text becomes the whole answer. An accepted call shows up as the echo of the keys that
// were read.
TEST_F(BridgeTest, ArgumentsAreReadInOrderWithExactTexts) {
  struct Case {
    std::string command;
    std::string args;
    std::string expected;  // the answer's JSON
  };
  // The members stand without their braces, so each row can append further arguments before
  // closing the object.
  const std::string q = R"("id":"c","database":"d","collection":"e","filter":"{}")";
  // The value model's own text for the same refusal.
  const std::string int32_missing_value =
      bson_value::from_json(json::parse(R"({"type":"int32"})")).error();
  // Null is refused for a required string such as projection, but an optional argument such as
  // appearance counts as absent, so only draft is echoed. For limit, 4294967296 is one above the
  // largest u32 value and is refused, while 0 is in range. The -1 refused for limit is accepted
  // for expireAfterSeconds. A malformed channel text has its own message without the "invalid
  // args" opening, but a channel of the wrong JSON type gets the usual one.
  const std::vector<Case> cases = {
      {"list_databases", "{}",
       R"("invalid args `id` for command `list_databases`: command list_databases missing required key id")"},
      {"list_databases", R"({"id":3})",
       R"("invalid args `id` for command `list_databases`: invalid type: integer `3`, expected a string")"},
      {"list_databases", R"({"id":null})",
       R"("invalid args `id` for command `list_databases`: invalid type: null, expected a string")"},
      {"start_query", "{" + q + "}",
       R"("invalid args `sort` for command `start_query`: command start_query missing required key sort")"},
      {"start_query", "{" + q + R"(,"sort":"{}","projection":null,"limit":1})",
       R"("invalid args `projection` for command `start_query`: invalid type: null, expected a string")"},
      {"query_documents", "{" + q + R"(,"limit":4294967296})",
       R"("invalid args `limit` for command `query_documents`: invalid value: integer `4294967296`, expected u32")"},
      {"query_documents", "{" + q + R"(,"limit":-1})",
       R"("invalid args `limit` for command `query_documents`: invalid value: integer `-1`, expected u32")"},
      {"query_documents", "{" + q + R"(,"limit":1.5})",
       R"("invalid args `limit` for command `query_documents`: invalid type: floating point `1.5`, expected u32")"},
      {"query_documents", "{" + q + R"(,"limit":0})",
       R"({"id":true,"database":true,"collection":true,"filter":true,"limit":true})"},
      {"create_connection", R"({"draft":{"name":"a","uri":"mongodb://h"},"protect":"yes"})",
       R"("invalid args `protect` for command `create_connection`: invalid type: string \"yes\", expected a boolean")"},
      {"create_connection", R"({"draft":{"name":"a","uri":"mongodb://h"},"appearance":null})",
       R"({"draft":true})"},
      {"create_connection", R"({"draft":{"name":"a","uri":"mongodb://h"},"extra":1})",
       R"({"draft":true})"},
      {"modify_index",
       R"({"id":"c","database":"d","collection":"e","name":"n","expireAfterSeconds":-1})",
       R"({"id":true,"database":true,"collection":true,"name":true,"expireAfterSeconds":true})"},
      {"write_protection_status", "{}", "{}"},
      {"start_aggregation",
       R"({"id":"c","database":"d","collection":"e","pipeline":"[]","limit":1,"budgetMib":1,"requestId":"r"})",
       R"({"id":true,"database":true,"collection":true,"pipeline":true,"limit":true,"budgetMib":true,"requestId":true})"},
      {"download_update", R"({"progress":"__CHANNEL__:x1"})",
       R"("invalid channel value `__CHANNEL__:x1`, expected a string in the `__CHANNEL__:ID` format")"},
      {"download_update", R"({"progress":7})",
       R"("invalid args `progress` for command `download_update`: invalid type: integer `7`, expected a string")"},
      {"download_update", R"({"progress":"__CHANNEL__:42"})", R"({"progress":true})"},
      {"delete_document",
       R"({"id":"c","database":"d","collection":"e","original":{"type":"int32"}})",
       R"("invalid args `original` for command `delete_document`: )" + int32_missing_value + "\""},
      {"delete_document",
       R"({"id":"c","database":"d","collection":"e","original":{"type":"int32","value":5}})",
       R"({"id":true,"database":true,"collection":true,"original":true})"},
      {"bulk_update", R"({"id":"c","database":"d","collection":"e","path":["a",1]})",
       R"("invalid args `path` for command `bulk_update`: invalid type: integer `1`, expected a string")"},
  };
  Bodies bodies = echo_bodies();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    Answer answer = call(c.command, c.args, bodies);
    EXPECT_EQ(answer.json, c.expected);
  }
}

TEST_F(BridgeTest, MissingDiagnosticsRefusesOnlyTheCommandsThatTakeIt) {
  Bodies bodies = echo_bodies();
  // The echo body never touches the managed state and would have answered with success, so this
  // refusal must come from the dispatcher before the body runs.
  Answer refused = call("record_diagnostic", R"({"event":"documents","locations":[]})", bodies);
  EXPECT_FALSE(refused.ok);
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the message and leaves the rest of its wording open.
  EXPECT_EQ(
      refused.json.rfind("\"state not managed for field `state` on command `record_diagnostic`", 0),
      0u)
      << refused.json;
  EXPECT_TRUE(call("application_info").ok);
}

// Arguments the command does not declare are ignored, even one called name, which also appears in
// the answer. The expected text contains the version, so it has to change along with the program's
// version.
TEST_F(BridgeTest, ApplicationInfoAnswersTheSameWhateverTheArguments) {
  for (std::string args : {"{}", R"({"x":1,"name":"other"})"}) {
    Answer answer = call("application_info", args);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json,
              R"({"name":"Velnor","platform":"linux","version":"0.7.0","startWarnings":[]})");
  }
}

TEST_F(BridgeTest, HelpLinksGoToTheOpenerAndReportItsFailure) {
  EXPECT_EQ(call("open_documentation").json, "null");
  EXPECT_EQ(call("open_community").json, "null");
  // Checked before fail_open is set, since the failing calls below are recorded too.
  EXPECT_EQ(app_.opened.size(), 2u);
  app_.fail_open = true;
  // The two commands treat a failure differently: open_downloads replaces the opener's message
  // with its own text, while open_documentation passes it on.
  EXPECT_EQ(call("open_downloads").json, "\"Could not open the download page.\"");
  EXPECT_EQ(call("open_documentation").json, "\"no handler for https addresses\"");
}

// The slow call is dispatched first but cannot finish until the fast one has been answered, so the
// order is forced and not left to timing. If calls were run strictly one after another, the gate
// would never open and the wait below would time out.
TEST_F(BridgeTest, AsyncCallsAreAnsweredInTheOrderTheyFinish) {
  Bodies bodies;
  auto release_first = std::make_shared<std::promise<void>>();
  auto first_released = release_first->get_future().share();
  // The body captures only a pointer: the test outlives every call.
  const std::shared_future<void>* gate = &first_released;
  bodies["list_databases"].async =
      [gate](std::shared_ptr<Invocation> call) -> boost::asio::awaitable<Answer> {
    if (call->text("id") == "slow") {
      auto wait = [gate] {
        gate->wait();
        return 0;
      };
      // The wait goes through on_blocking so that it does not hold up the command thread, which
      // the fast call may need.
      co_await runtime::on_blocking(wait);
    }
    co_return ok_json(json::serialize(json::value(call->text("id"))));
  };
  Dispatcher dispatcher(&state_, &app_, bodies);
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> order;
    std::promise<void> both;
  };
  auto shared = std::make_shared<Shared>();
  auto both = shared->both.get_future();
  dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
  // The first answer opens the gate for the slow call and the second wakes the test. Counting
  // under the lock makes sure each promise is set just once, even when answers arrive on different
  // threads.
  auto record = [shared, release_first](Answer a) {
    std::lock_guard lock(shared->mutex);
    shared->order.push_back(a.json);
    if (shared->order.size() == 1) release_first->set_value();
    if (shared->order.size() == 2) shared->both.set_value();
  };
  dispatcher.dispatch("list_databases", json::parse(R"({"id":"slow"})").as_object(), record);
  dispatcher.dispatch("list_databases", json::parse(R"({"id":"fast"})").as_object(), record);
  ASSERT_EQ(both.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The answering thread sets the promise while it holds this mutex, so taking it here waits until
  // record is done with the list.
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->order, (std::vector<std::string>{"\"fast\"", "\"slow\""}));
}

TEST_F(BridgeTest, TaskCommandsAnswerAfterTheirBlockingWork) {
  // A short pipeline parses on the command thread, a long one on the blocking
  // pool; both answer the same way.
  const std::string long_value(20000, 'v');
  // The text is 19 characters in one round and 20000 in the other, which puts the two sources on
  // different sides of the size limit. The trace prints the size because the long value would
  // flood the output.
  for (const std::string& value : {std::string("a fairly long value"), long_value}) {
    SCOPED_TRACE(value.size());
    Answer parsed =
        call("parse_aggregation", R"({"source":"[{$match: {name: ')" + value + R"('}}]"})");
    EXPECT_TRUE(parsed.ok);
    // The source is shell style, with bare keys and single quotes. Fields come back as a list of
    // name and value pairs and not as JSON members, which keeps their order explicit.
    EXPECT_EQ(parsed.json,
              R"([{"type":"object","fields":[{"name":"$match","value":{"type":"object","fields":[)"
              R"({"name":"name","value":{"type":"string","value":")" +
                  value + R"("}}]}}]}])");
  }
  Answer missing = call("parse_aggregation", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json, R"("invalid args `source` for command `parse_aggregation`: command )"
                          R"(parse_aggregation missing required key source")");
}

// A task without a coroutine reads its arguments and runs on a command
// thread, never on the dispatching one, and answers once, through the
// delivery, however often its body replies.
TEST_F(BridgeTest, TasksWithoutACoroutineRunOnTheCommandThreadsAndAnswerOnce) {
  // These are written on a command thread and read by the test thread, hence the atomics.
  struct Seen {
    std::atomic<bool> on_worker{false};
    std::atomic<int> runs{0};
    std::atomic<int> deliveries{0};
  };
  auto seen = std::make_shared<Seen>();
  Bodies bodies;
  bodies["parse_aggregation"].plain = [seen](std::shared_ptr<Invocation> call, Reply reply) {
    // Stored before the first reply, so the value is in place when the test wakes on the answer.
    seen->on_worker = runtime::on_runtime_worker();
    ++seen->runs;
    reply(ok_json(json::serialize(json::value(call->text("source")))));
    // This second reply must be dropped before it reaches the delivery; the counts of deliveries
    // and answers below would otherwise be 2.
    reply(ok_json("\"a second answer\""));
  };
  Dispatcher dispatcher(&state_, &app_, bodies);
  dispatcher.set_delivery([seen](std::function<void()> fn) {
    // Counted before the callback runs, because the callback wakes the test, which then reads this
    // number.
    ++seen->deliveries;
    fn();
  });
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  auto answers = std::make_shared<std::atomic<int>>(0);
  dispatcher.dispatch("parse_aggregation", json::parse(R"({"source":"[]"})").as_object(),
                      [answer, answers](Answer a) {
                        // Only the first answer sets the promise. Setting it twice would throw
                        // inside the callback, whereas the counter lets a surplus answer fail as a
                        // plain expectation.
                        if (++*answers == 1) answer->set_value(std::move(a));
                      });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Answer result = future.get();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.json, R"("[]")");
  EXPECT_TRUE(seen->on_worker.load());
  EXPECT_EQ(seen->runs.load(), 1);
  EXPECT_EQ(seen->deliveries.load(), 1);
  EXPECT_EQ(answers->load(), 1);
}

// The answer callback of a task without a coroutine, and what it holds (in
// the program, the window's reply handle), ends on the thread that delivers
// the answer, also when the thread that answered still holds the reply.
TEST_F(BridgeTest, AnswerCallbacksEndOnTheDeliveringThread) {
  // The member order matters: opened is initialised from open, so open has to be declared first.
  struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::mutex mutex;
    std::vector<std::thread> threads;
  };
  auto gate = std::make_shared<Gate>();
  // Opens the gate and joins the answering threads however the test ends.
  struct Join {
    std::shared_ptr<Gate> gate;
    ~Join() {
      // The gate must open before the joins, since each thread waits on it while holding its
      // reply; joining first would never return.
      gate->open.set_value();
      std::lock_guard lock(gate->mutex);
      for (auto& thread : gate->threads) thread.join();
    }
  } join{gate};
  // Answers from a thread of its own, which keeps the reply until the gate
  // opens (as a driver job holds its reply until it has unwound).
  auto answer_late = [gate](Reply reply) {
    // The body may run on a command thread, so the list of threads is guarded against the test
    // thread that joins them.
    std::lock_guard lock(gate->mutex);
    // The reply is moved into the thread's closure and stays there after it has been called, until
    // the gate opens. That is the situation under test: answered, but the reply still held
    // elsewhere.
    gate->threads.emplace_back([reply = std::move(reply), opened = gate->opened] {
      reply(ok_null());
      opened.wait();
    });
  };
  Bodies bodies;
  bodies["parse_aggregation"].plain = [answer_late](std::shared_ptr<Invocation>, Reply reply) {
    answer_late(std::move(reply));
  };
  // The same late answer is given through handoff, so both kinds of body without a coroutine are
  // held to the rule.
  bodies["next_query_batch"].handoff = [answer_late](std::shared_ptr<Invocation>, Reply reply) {
    answer_late(std::move(reply));
  };
  for (const auto& [command, args] : {std::pair{"parse_aggregation", R"({"source":"[]"})"},
                                      std::pair{"next_query_batch", R"({"queryId":"q"})"}}) {
    SCOPED_TRACE(command);
    Dispatcher dispatcher(&state_, &app_, bodies);
    auto delivered = std::make_shared<std::promise<std::function<void()>>>();
    auto delivery = delivered->get_future();
    // Keeps the delivered function instead of running it, so the test thread can play the part of
    // the delivering thread later.
    dispatcher.set_delivery(
        [delivered](std::function<void()> fn) { delivered->set_value(std::move(fn)); });
    // Its destructor reports which thread dropped the last reference, and so where the callback's
    // captures ended.
    struct Witness {
      std::promise<std::thread::id> ended;
      ~Witness() { ended.set_value(std::this_thread::get_id()); }
    };
    auto witness = std::make_shared<Witness>();
    auto ended = witness->ended.get_future();
    auto answers = std::make_shared<std::atomic<int>>(0);
    // The witness is moved into the callback, leaving no reference in the test. A copy left here
    // would keep it alive past the checks below.
    dispatcher.dispatch(command, json::parse(args).as_object(),
                        [witness = std::move(witness), answers](Answer) { ++*answers; });
    ASSERT_EQ(delivery.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The function taken from the future is a temporary, so it is called and destroyed within this
    // statement, on this thread.
    delivery.get()();
    EXPECT_EQ(answers->load(), 1);
    // A wait of zero seconds means the witness must be gone already. The answering thread is still
    // stopped at the gate with its reply, so a reply that kept the callback alive would fail here.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(ended.get(), std::this_thread::get_id());
  }
}

// Whatever a command throws, at either boundary and whatever its type, the
// page gets one answer and nothing escapes into GTK or the runtime.
TEST_F(BridgeTest, AnythingThrownBecomesTheCallsOneAnswer) {
  // A declared record whose reader throws something that is no exception.
  static const CommandSpec kThrowingReaders[] = {
      {"application_info",
       true,
       {},
       {ArgSpec{"x", ArgType::Record, false,
                [](const json::value&) -> Result<std::any> { throw 7; }}}},
      {"list_databases",
       false,
       {},
       {ArgSpec{"x", ArgType::Record, false,
                [](const json::value&) -> Result<std::any> {
                  throw std::runtime_error("reader broke");
                }}}},
      {"count_query",
       false,
       {},
       {ArgSpec{"x", ArgType::Record, false,
                [](const json::value&) -> Result<std::any> {
                  throw std::runtime_error("reader broke");
                }}}},
  };
  // The bodies throw both standard exceptions and other values. Only a standard exception has a
  // text to add after "internal error: "; 42 or a thrown string gives the bare "internal error".
  Bodies bodies;
  bodies["application_info"].sync = [](Invocation&) -> Answer { throw 42; };
  bodies["open_community"].sync = [](Invocation&) -> Answer {
    throw std::logic_error("body broke");
  };
  bodies["list_databases"].async =
      [](std::shared_ptr<Invocation>) -> boost::asio::awaitable<Answer> {
    throw 42;
    // Never reached, but it makes the lambda a coroutine. Without it the throw would happen while
    // the lambda is being called and not while its result is awaited.
    co_return ok_null();
  };
  bodies["server_info"].async = [](std::shared_ptr<Invocation>) -> boost::asio::awaitable<Answer> {
    auto nothing = [] { return 0; };
    // Suspends first, so the throw comes after the coroutine has been resumed, a different path
    // from the body above that throws straight away.
    co_await runtime::on_blocking(nothing);
    throw std::string("not an exception");
    co_return ok_null();
  };
  // The plain bodies throw without having used their Reply, so the one answer has to come from the
  // dispatcher.
  bodies["connect_connection"].plain = [](std::shared_ptr<Invocation>, Reply) { throw 42; };
  bodies["disconnect_connection"].plain = [](std::shared_ptr<Invocation>, Reply) {
    throw std::out_of_range("plain body broke");
  };
  // This body would answer with success, so the error expected for count_query shows that the
  // throwing reader ended the call before the body ran.
  bodies["count_query"].plain = [](std::shared_ptr<Invocation>, Reply reply) { reply(ok_null()); };
  struct Case {
    std::string command;
    bool throwing_readers;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"application_info", false, R"("internal error")"},
      {"open_community", false, R"("internal error: body broke")"},
      {"list_databases", false, R"("internal error")"},
      {"server_info", false, R"("internal error")"},
      {"application_info", true, R"("internal error")"},
      {"list_databases", true, R"("internal error: reader broke")"},
      {"connect_connection", false, R"("internal error")"},
      {"disconnect_connection", false, R"("internal error: plain body broke")"},
      {"count_query", true, R"("internal error: reader broke")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.throwing_readers ? " (reader)" : " (body)"));
    Dispatcher dispatcher(&state_, &app_, bodies);
    dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
    if (c.throwing_readers) {
      // Swaps the command table for the one with throwing readers. The dispatcher gets pointers
      // into it, so the array is static, which also lets this lambda use it without a capture.
      dispatcher.set_commands([](std::string_view name) -> const CommandSpec* {
        for (const auto& spec : kThrowingReaders)
          if (spec.name == name) return &spec;
        return nullptr;
      });
    }
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    // One set of arguments fits all rows: id satisfies the commands that require it, and x is
    // present so that the replaced declarations call their readers. With the normal table x is
    // just an undeclared key.
    dispatcher.dispatch(c.command, json::parse(R"({"id":"a","x":{}})").as_object(),
                        [answer](Answer a) { answer->set_value(std::move(a)); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Answer result = future.get();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.json, c.answer);
  }
}

TEST_F(BridgeTest, PageMessagesCarryNameAndArgumentsAsJsonText) {
  Dispatcher dispatcher(&state_, &app_, all_bodies());
  std::vector<std::string> answers;
  // The window wraps the answer it owns, in the answer's own text; the
  // copying form must give the same.
  auto keep = [&](Answer a) {
    // The copying form has to run first, because the next line moves the answer away.
    const std::string copied = envelope(a);
    answers.push_back(envelope(std::move(a)));
    EXPECT_EQ(answers.back(), copied);
  };
  // These calls are answered before dispatch_message returns, so the callback can capture locals
  // by reference and the answers are compared without waiting.
  dispatcher.dispatch_message(R"({"cmd":"application_info","args":{}})", keep);
  // The args member is left out, yet the answer is still the refusal of the unknown name and not a
  // complaint about the message.
  dispatcher.dispatch_message(R"({"cmd":"nope"})", keep);
  dispatcher.dispatch_message("not json", keep);
  // On success the answer's JSON is placed under value as it is, not quoted as a string; on
  // failure it goes under error. Text that does not parse has no command name to report, so it
  // gets a general refusal.
  EXPECT_EQ(answers,
            (std::vector<std::string>{
                R"({"ok":true,"value":{"name":"Velnor","platform":"linux","version":"0.7.0",)"
                R"("startWarnings":[]}})",
                R"({"ok":false,"error":"Command nope not found"})",
                R"({"ok":false,"error":"invalid command message"})"}));
}

}  // namespace
}  // namespace velnor::bridge
