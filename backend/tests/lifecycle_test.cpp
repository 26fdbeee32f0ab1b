// ConnectionLifecycle against the real test server (FerretDB on loopback) and
// the real secret store: connect, test, reconnect and disconnect; listings,
// server information and replica-set status; the generation checks and time
// limits under real races, made through a loopback TCP proxy that holds back
// or cuts the server's traffic.
#include "db/lifecycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "bridge/dispatcher.hpp"
#include "db/driver.hpp"
#include "ferretdb_server.hpp"
#include "ids.hpp"
#include "lib.hpp"
#include "runtime.hpp"
#include "tcp_proxy.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// Awaits the operation and passes its value or its exception to the promise. The coroutine is
// spawned detached, which would discard an exception, so it is caught here and thrown again in the
// thread that calls get().
template <typename T>
asio::awaitable<void> deliver(asio::awaitable<T> op, std::shared_ptr<std::promise<T>> promise) {
  try {
    promise->set_value(co_await std::move(op));
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

// Spawns the operation on a strand of its own and returns at once, which lets a test act while the
// operation is under way. The coroutine keeps the promise alive, so a test may drop the future
// early.
template <typename T>
std::future<T> start(asio::awaitable<T> op) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(runtime::new_strand(), deliver(std::move(op), promise), asio::detached);
  return future;
}

// The blocking form of start(), for steps that need no overlap. After 60 s the process is aborted:
// there is no T to return, and the stuck operation may still use objects of the test.
template <typename T>
T run(asio::awaitable<T> op) {
  auto future = start(std::move(op));
  if (future.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish";
    std::abort();
  }
  return future.get();
}

// With the default of 0 ms this only polls. It never takes the result, so get() can still be
// called afterwards.
template <typename T>
bool finished(std::future<T>& future, std::chrono::milliseconds within = 0ms) {
  return future.wait_for(within) == std::future_status::ready;
}

// Success becomes the empty string, so one EXPECT_EQ checks both the outcome and the exact error
// text, and a mismatch prints the text that came instead.
std::string error_of(const Status& status) { return status ? "" : status.error(); }

// A variable that is set but empty counts as no bus.
bool has_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

// Creates `database`.`collection` directly, outside the code under test.
void create_collection(const std::string& uri, const std::string& database,
                       const std::string& collection) {
  // The ASSERT macros leave only this helper. After a failure here the calling test is marked as
  // failed but continues with its next line.
  auto client = driver::Client::create(uri, {});
  ASSERT_TRUE(client);
  auto popped = (*client)->pop();
  ASSERT_TRUE(popped);
  bson_t cmd = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&cmd, "create", collection.c_str());
  auto reply = (*popped)->command(database.c_str(), cmd);
  bson_destroy(&cmd);
  ASSERT_TRUE(reply) << reply.error().message;
}

// Every command a client sends, in order, as relaxed Extended JSON with its
// database (driver-added fields such as "$db" and "lsid" left out).
// Shared with the clients' observers, which may outlive the test body (a
// pool ends its sessions when it is destroyed).
struct Recorder : std::enable_shared_from_this<Recorder> {
  // Guards `commands`, which the observer fills from the threads that send commands while the test
  // thread reads it.
  std::mutex mutex;
  std::vector<std::pair<std::string, json::object>> commands;

  driver::CommandObserver observer() {
    // The returned function holds a shared pointer to the recorder, so the recorder must itself
    // have been made with make_shared; otherwise shared_from_this throws.
    return [self = shared_from_this()](std::string_view database, std::string_view,
                                       const driver::Document& cmd) {
      json::object o = json::parse(cmd.json()).as_object();
      // erase() moves the last field into the gap it leaves, so the command's own fields keep
      // their order as long as the driver's additions stand at the end.
      for (const char* noise : {"$db", "lsid", "$clusterTime", "$readPreference"}) o.erase(noise);
      std::lock_guard lock(self->mutex);
      self->commands.emplace_back(std::string(database), std::move(o));
    };
  }
  // The first recorded command named `name`, as compact JSON, with its database.
  std::string find(const std::string& name) {
    std::lock_guard lock(mutex);
    for (auto& [database, o] : commands) {
      // MongoDB takes the first key of a command document as the command's name, so only that key
      // is compared. A field of the same name further in does not match.
      if (!o.empty() && o.begin()->key() == name) return database + " " + json::serialize(o);
    }
    return "";
  }
  // Returns a copy in the order of sending, so a test can compare the positions of two commands
  // without holding the lock.
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [database, o] : commands) {
      if (!o.empty()) out.emplace_back(o.begin()->key());
    }
    return out;
  }
};

// Standard error, sent to a file while the object lives.
class StderrCapture {
 public:
  StderrCapture() {
    // Text buffered before the switch must reach the real standard error, so it is flushed before
    // descriptor 2 is replaced.
    std::fflush(stderr);
    // The switch is made on the descriptor and not on the stream, so anything written straight to
    // descriptor 2 is caught as well. The duplicate is what the destructor puts back.
    saved_ = ::dup(2);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    // The reverse order of the constructor: what is still buffered goes to the file first, and
    // only then is the old descriptor put back and the file closed.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::fclose(file_);
  }
  // Returns everything captured so far and can be called while capturing goes on. Descriptor 2 and
  // file_ share one file position, so reading to the end also leaves later output after the text
  // already there.
  std::string text() {
    std::fflush(stderr);
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// Each test gets an empty data directory and a lifecycle over it, while the secrets go to the
// session's real secret store. Those would outlive the directory, which is why the ids are
// collected in saved_ and removed one by one at the end.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto uri = test::mongodb_uri();
    VELNOR_NEEDS(uri, "VELNOR_TEST_MONGODB_URI is not set");
    VELNOR_NEEDS(has_session_bus(), "needs a D-Bus session with a secret store");
    server_uri_ = *uri;
    server_port_ = *test::port_of(server_uri_);
    lifecycle_ = ConnectionLifecycle::from_directory(dir_.path());
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp stopped early, and then no lifecycle was made and
    // nothing was saved.
    if (!lifecycle_) return;
    // Leave no secret behind in the keyring.
    for (const auto& id : saved_) {
      (void)run(lifecycle_->disconnect(id));
      (void)run(lifecycle_->remove(id));
    }
  }

  // Stores a connection without contacting its server. The id is noted for TearDown. If the insert
  // fails, the failure is recorded and the test goes on with an empty id.
  std::string save(const std::string& uri, const std::string& name = "test") {
    auto info = connections::validate_connection_uri(uri);
    EXPECT_TRUE(info) << uri;
    auto saved =
        run(lifecycle_->insert_protected_with_color({name, uri}, *info, std::nullopt, false));
    EXPECT_TRUE(saved) << (saved ? "" : saved.error());
    std::string id = saved ? saved->id : std::string();
    saved_.push_back(id);
    return id;
  }

  // An id that is absent from the states is recorded as a failure of its own, so a lost entry
  // cannot pass for a disconnected one.
  bool connected(const std::string& id) {
    auto states = run(lifecycle_->states());
    EXPECT_TRUE(states);
    for (const auto& s : *states) {
      if (s.id == id) return s.connected;
    }
    ADD_FAILURE() << "no state for " << id;
    return false;
  }

  // A listing held back by the proxy until released.
  std::future<Result<std::vector<std::string>>> held_listing(testing::TcpProxy& proxy,
                                                             const std::string& id) {
    // The stall has to be set before the listing starts, or the command could slip through. The
    // helper returns once the proxy holds the command, so the caller's next step falls in the
    // middle of the operation. The caller must later release or cut the proxy, otherwise the
    // listing can end only by a time limit.
    proxy.stall_command("listDatabases");
    auto listing = start(lifecycle_->list_databases(id));
    EXPECT_TRUE(proxy.wait_for_held(1));
    return listing;
  }

  // Declared before lifecycle_ and therefore destroyed after it, so the directory still exists
  // when the fixture lets go of the lifecycle.
  test::TempDir dir_;
  std::string server_uri_;
  std::uint16_t server_port_ = 0;
  std::shared_ptr<ConnectionLifecycle> lifecycle_;
  std::vector<std::string> saved_;
};

TEST_F(LifecycleTest, StatesListEverySavedConnectionOpeningTheStore) {
  // The first step on a fresh directory has to open the store by itself and answer with an empty
  // list, not with an error.
  auto empty = run(lifecycle_->states());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(lifecycle::to_json(*empty), "[]");

  // The connection saved second is expected first. That agrees with the names, "a-first" before
  // "b-second", and not with the order of saving.
  const std::string a = save(server_uri_, "b-second");
  const std::string b = save(server_uri_, "a-first");
  auto states = run(lifecycle_->states());
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 2u);
  EXPECT_EQ(lifecycle::to_json(*states),
            R"([{"id":")" + b + R"(","connected":false},{"id":")" + a + R"(","connected":false}])");

  // Being saved is not enough for an operation: without a connect it is refused, and nothing
  // connects on its behalf.
  auto listing = run(lifecycle_->list_databases(a));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), "connection is not connected");
}

TEST_F(LifecycleTest, TestConnectReconnectDisconnect) {
  const std::string id = save(server_uri_);

  // A test proves the server answers and leaves the connection unconnected.
  EXPECT_EQ(error_of(run(lifecycle_->test(id))), "");
  EXPECT_FALSE(connected(id));
  auto before = run(lifecycle_->list_databases(id));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "connection is not connected");

  EXPECT_EQ(error_of(run(lifecycle_->connect(id))), "");
  EXPECT_TRUE(connected(id));

  const std::string database = "lifecycle_" + ids::new_uuid_v4().substr(0, 8);
  // The expected order is that of the bytes, in which an upper-case Z (0x5A) comes before a
  // lower-case a (0x61). A sort that ignored case would give alpha, beta, Zeta.
  for (const char* name : {"beta", "Zeta", "alpha"}) create_collection(server_uri_, database, name);
  auto collections = run(lifecycle_->list_collections(id, database));
  ASSERT_TRUE(collections) << collections.error();
  EXPECT_EQ(*collections, (std::vector<std::string>{"Zeta", "alpha", "beta"}));
  // A database the server does not know gives an empty list and no error.
  auto missing = run(lifecycle_->list_collections(id, "no_such_database_here"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto databases = run(lifecycle_->list_databases(id));
  ASSERT_TRUE(databases) << databases.error();
  // The server may hold databases of other tests, so only the order and the presence of this
  // test's database are checked, not the whole list.
  EXPECT_TRUE(std::is_sorted(databases->begin(), databases->end()));
  EXPECT_NE(std::find(databases->begin(), databases->end(), database), databases->end());

  auto info = run(lifecycle_->server_info(id));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->topology, "standalone");
  EXPECT_FALSE(info->set_name.has_value());
  ASSERT_TRUE(info->version.has_value());
  EXPECT_FALSE(info->version->empty());

  // Reconnecting a connected connection installs a new client.
  EXPECT_EQ(error_of(run(lifecycle_->connect(id))), "");
  EXPECT_TRUE(connected(id));

  EXPECT_EQ(error_of(run(lifecycle_->disconnect(id))), "");
  EXPECT_FALSE(connected(id));
  auto after = run(lifecycle_->server_info(id));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "connection is not connected");
  // Disconnecting is repeatable: it succeeds on a connection that is already disconnected and also
  // on an id that was never saved.
  EXPECT_EQ(error_of(run(lifecycle_->disconnect(id))), "");
  EXPECT_EQ(error_of(run(lifecycle_->disconnect("not-a-saved-id"))), "");
}

// Connect and test need the saved entry and report that it is missing. An operation looks for a
// connected client instead, so for the same unknown id it answers just as it would for a saved but
// unconnected one.
TEST_F(LifecycleTest, UnsavedIdsAreNotFound) {
  const std::string unknown = ids::new_uuid_v4();
  EXPECT_EQ(error_of(run(lifecycle_->connect(unknown))), "connection not found");
  EXPECT_EQ(error_of(run(lifecycle_->test(unknown))), "connection not found");
  auto listing = run(lifecycle_->list_databases(unknown));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), "connection is not connected");
}

TEST_F(LifecycleTest, CollectionNamesAreCheckedBeforeAnyConnectionWork) {
  // The connection is left unconnected on purpose. If the name were checked later, the answer
  // would be "connection is not connected" and not the text about the name.
  const std::string id = save(server_uri_);
  for (const char* name : {"", "a b", "a.b", "a$b"}) {
    auto listing = run(lifecycle_->list_collections(id, name));
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error(), "invalid MongoDB database name") << name;
  }
}

TEST_F(LifecycleTest, UnreachableServerCannotBeConnected) {
  const test::RefusingPort closed;
  const std::string id = save("mongodb://127.0.0.1:" + std::to_string(closed.port()) + "/");
  // The expected text is a fixed one and carries nothing of the driver's own error.
  EXPECT_EQ(error_of(run(lifecycle_->connect(id))), "could not connect to MongoDB");
  EXPECT_FALSE(connected(id));
}

TEST_F(LifecycleTest, ConnectionChangesEndQuerySessionsAndAllowancesButTestsDoNot) {
  const std::string id = save(server_uri_);
  const WritePolicy& policy = lifecycle_->write_policy();
  // With the connection protected, a permit depends on an allowance that has been given. The test
  // then holds a permit and a claimed query session across each change: testing must leave both
  // valid, while connecting and disconnecting must end both.
  Protection protection;
  protection.connection = true;
  ASSERT_TRUE(policy.set(id, protection));
  ASSERT_TRUE(policy.allow(Scope::make(id), 5));
  auto permit = policy.permit(id);
  ASSERT_TRUE(permit) << permit.error();
  auto sessions = lifecycle_->query_sessions();
  auto watch = sessions->claim(ids::new_uuid_v4(), id);
  ASSERT_TRUE(watch);

  EXPECT_EQ(error_of(run(lifecycle_->test(id))), "");
  EXPECT_FALSE(watch->cancelled());
  EXPECT_TRUE(permit->check());

  EXPECT_EQ(error_of(run(lifecycle_->connect(id))), "");
  EXPECT_TRUE(watch->cancelled());
  auto check = permit->check();
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), std::string(write_policy::kPermissionChanged));

  // The connect above ended the first allowance, so the disconnect half needs a new allowance, a
  // new permit and a new session of its own.
  ASSERT_TRUE(policy.allow(Scope::make(id), 5));
  auto second_permit = policy.permit(id);
  ASSERT_TRUE(second_permit);
  auto second = sessions->claim(ids::new_uuid_v4(), id);
  ASSERT_TRUE(second);
  EXPECT_EQ(error_of(run(lifecycle_->disconnect(id))), "");
  EXPECT_TRUE(second->cancelled());
  // The permit object still exists, but its check looks at the current state, so it fails as soon
  // as the disconnect has ended the allowance.
  EXPECT_FALSE(second_permit->check());
}

TEST_F(LifecycleTest, ScramAuthentication) {
  VELNOR_NEEDS(test::FerretDb::program(), "ferretdb is not installed");
  // A server of its own with authentication switched on. The three connections differ only in
  // their login: the right password, a wrong one, and none at all.
  test::FerretDb secured({"--test-enable-new-auth", "--setup-database=admin",
                          "--setup-username=velnor", "--setup-password=s3cret-pw"});
  ASSERT_TRUE(secured.ready());
  const std::string good = save(secured.uri("velnor:s3cret-pw@", "?authSource=admin"));
  const std::string wrong = save(secured.uri("velnor:not-it@", "?authSource=admin"));
  const std::string anonymous = save(secured.uri());

  EXPECT_EQ(error_of(run(lifecycle_->connect(good))), "");
  auto listing = run(lifecycle_->list_databases(good));
  EXPECT_TRUE(listing) << listing.error();

  {
    // The driver would log the failed login; nothing may reach any log.
    StderrCapture capture;
    // Told as what it is, in a text of the program's own.
    EXPECT_EQ(error_of(run(lifecycle_->test(wrong))), lifecycle::kLoginRefused);
    EXPECT_EQ(error_of(run(lifecycle_->connect(wrong))), lifecycle::kLoginRefused);
    // Read while the capture is still in place and after both attempts, so one look covers the
    // test and the connect. Neither the driver's message nor the password may appear in it.
    const std::string logged = capture.text();
    EXPECT_EQ(logged.find("Authentication"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("not-it"), std::string::npos) << logged;
  }
  // A refused login must not leave a client installed.
  EXPECT_FALSE(connected(wrong));

  // The ping needs no login, so the connection stands; a listing the user
  // may not run fails with the listing's own text.
  EXPECT_EQ(error_of(run(lifecycle_->connect(anonymous))), "");
  auto refused = run(lifecycle_->list_databases(anonymous));
  ASSERT_FALSE(refused);
  // The server's own words and code say why.
  EXPECT_TRUE(refused.error().starts_with("could not list MongoDB metadata: ")) << refused.error();
  // Code 13 is MongoDB's Unauthorized. The program's own prefix and the server's reason are
  // checked separately, as the text between them may vary.
  EXPECT_NE(refused.error().find("requires authentication (code 13"), std::string::npos)
      << refused.error();
}

TEST_F(LifecycleTest, CommandDocumentsAsSent) {
  auto recorder = std::make_shared<Recorder>();
  // The replacement still calls the program's own connect_client and adds only the observer, so
  // the recorded commands are those of a real connection.
  lifecycle_->set_connect_function([recorder](const std::string& uri) {
    return lifecycle::connect_client(uri, recorder->observer());
  });
  const std::string id = save(server_uri_);
  ASSERT_EQ(error_of(run(lifecycle_->connect(id))), "");
  ASSERT_TRUE(run(lifecycle_->list_databases(id)));
  // The database does not have to exist: what matters here is the command that is sent, not its
  // result.
  ASSERT_TRUE(run(lifecycle_->list_collections(id, "some_database")));
  ASSERT_TRUE(run(lifecycle_->server_info(id)));

  // Compared as whole texts, so an added, missing or reordered field fails the test, as does a
  // wrong database in front.
  EXPECT_EQ(recorder->find("ping"), R"(admin {"ping":1})");
  EXPECT_EQ(recorder->find("listDatabases"),
            R"(admin {"listDatabases":1,"nameOnly":true,"authorizedDatabases":true})");
  EXPECT_EQ(recorder->find("listCollections"),
            R"(some_database {"listCollections":1,"nameOnly":true})");
  EXPECT_EQ(recorder->find("hello"), R"(admin {"hello":1})");
  EXPECT_EQ(recorder->find("buildInfo"), R"(admin {"buildInfo":1})");
  auto names = recorder->names();
  // The search covers only the commands before the first hello. std::find returns the end of that
  // range, which is `hello` itself, when no buildInfo was sent earlier.
  auto hello = std::find(names.begin(), names.end(), "hello");
  ASSERT_NE(hello, names.end());
  EXPECT_EQ(std::find(names.begin(), hello, "buildInfo"), hello) << "buildInfo before hello";
}

// The test server has no replSetGetStatus or replSetGetConfig: this checks
// the set detection it does support and the exact commands sent; the
// snapshot itself is tested on fixtures in replica_set_test.cpp.
TEST_F(LifecycleTest, ReplicaSetMemberDetectionAndStatusCommands) {
  VELNOR_NEEDS(test::FerretDb::program(), "ferretdb is not installed");
  test::FerretDb member({"--repl-set-name=rs0"});
  ASSERT_TRUE(member.ready());
  auto recorder = std::make_shared<Recorder>();
  // The same recording connect function as in the test above, here to see which status commands go
  // out even though the server refuses them.
  lifecycle_->set_connect_function([recorder](const std::string& uri) {
    return lifecycle::connect_client(uri, recorder->observer());
  });
  const std::string id = save(member.uri());
  ASSERT_EQ(error_of(run(lifecycle_->connect(id))), "");

  auto info = run(lifecycle_->server_info(id));
  ASSERT_TRUE(info) << info.error();
  // The comparison starts at "topology", because the version in front of it depends on the
  // installed server.
  EXPECT_EQ(info->to_json().substr(info->to_json().find("\"topology\"")),
            R"("topology":"replicaSet","setName":"rs0"})");

  auto status = run(lifecycle_->replica_set_status(id));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            "This server or hosted service does not support replica set status. Connect directly "
            "to a replica set that permits replSetGetStatus; some hosted tiers restrict this "
            "command.");
  // Both commands also carry a limit for the server, 5000 ms for the status and 1500 ms for the
  // configuration, so the server is asked to stop by itself and the program's own timers are not
  // the only bound.
  EXPECT_EQ(recorder->find("replSetGetStatus"), R"(admin {"replSetGetStatus":1,"maxTimeMS":5000})");
  EXPECT_EQ(recorder->find("replSetGetConfig"), R"(admin {"replSetGetConfig":1,"maxTimeMS":1500})");

  // A configuration read that hangs costs at most its own two seconds: the
  // status failure is still answered within the operation's limit.
  testing::TcpProxy proxy(member.port());
  const std::string slow = save(proxy.uri());
  ASSERT_EQ(error_of(run(lifecycle_->connect(slow))), "");
  // Set after the connect and only for this one command, so the status command still gets its
  // reply through the proxy and the configuration read alone hangs.
  proxy.stall_command("replSetGetConfig");
  auto answered = run(lifecycle_->replica_set_status(slow));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), status.error());
  // One held command shows that the configuration read really was sent and was still unanswered
  // when the status came back.
  EXPECT_EQ(proxy.held(), 1u);
  proxy.release();

  // A standalone server is refused before any status command is sent.
  const std::string standalone = save(server_uri_);
  ASSERT_EQ(error_of(run(lifecycle_->connect(standalone))), "");
  auto refused = run(lifecycle_->replica_set_status(standalone));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "This server is not running as a replica set member. Replica set status is not "
            "available for standalone servers.");
}

TEST_F(LifecycleTest, TwoConnectsAtOnceTheEarlierIsSuperseded) {
  testing::TcpProxy proxy(server_port_);
  const std::string id = save(proxy.uri());
  // Both attempts get stuck at their ping, so the second certainly begins while the first is
  // unfinished. After the release both pings succeed, and only the order in which the attempts
  // began decides which of them is installed.
  proxy.stall_command("ping");
  auto first = start(lifecycle_->connect(id));
  ASSERT_TRUE(proxy.wait_for_held(1));
  // The second attempt has to reach its own ping while the first is still held. If connects to one
  // id waited for each other, the second hold would never be seen.
  auto second = start(lifecycle_->connect(id));
  ASSERT_TRUE(proxy.wait_for_held(2));
  proxy.release();
  EXPECT_EQ(error_of(first.get()), "connection attempt was superseded or disconnected");
  EXPECT_EQ(error_of(second.get()), "");
  EXPECT_TRUE(connected(id));
}

TEST_F(LifecycleTest, DisconnectDuringConnectLeavesItDisconnected) {
  testing::TcpProxy proxy(server_port_);
  const std::string id = save(proxy.uri());
  proxy.stall_command("ping");
  auto connecting = start(lifecycle_->connect(id));
  ASSERT_TRUE(proxy.wait_for_held(1));
  // run() returns here while the ping is still held, so a disconnect does not wait for the attempt
  // it overtakes.
  EXPECT_EQ(error_of(run(lifecycle_->disconnect(id))), "");
  proxy.release();
  // The ping itself succeeds after the release. The attempt fails because it looks again, after
  // its network work, whether it is still the latest change to this connection.
  EXPECT_EQ(error_of(connecting.get()), "connection attempt was superseded or disconnected");
  EXPECT_FALSE(connected(id));
}

TEST_F(LifecycleTest, ConnectDuringTestSupersedesTheTest) {
  testing::TcpProxy proxy(server_port_);
  const std::string id = save(proxy.uri());
  proxy.stall_command("ping");
  // A test installs no client, yet it counts as an attempt: a later connect to the same id
  // overtakes it just as it would overtake another connect.
  auto testing_it = start(lifecycle_->test(id));
  ASSERT_TRUE(proxy.wait_for_held(1));
  auto connecting = start(lifecycle_->connect(id));
  ASSERT_TRUE(proxy.wait_for_held(2));
  proxy.release();
  EXPECT_EQ(error_of(testing_it.get()), "connection attempt was superseded or disconnected");
  EXPECT_EQ(error_of(connecting.get()), "");
  EXPECT_TRUE(connected(id));
}

TEST_F(LifecycleTest, DisconnectDuringAnOperationRefusesItsResult) {
  testing::TcpProxy proxy(server_port_);
  const std::string id = save(proxy.uri());
  ASSERT_EQ(error_of(run(lifecycle_->connect(id))), "");
  auto listing = held_listing(proxy, id);
  // The disconnect goes through although an operation is under way on the same connection.
  EXPECT_EQ(error_of(run(lifecycle_->disconnect(id))), "");
  proxy.release();
  auto result = listing.get();
  // The server's reply does arrive after the release. It is discarded, because the connection it
  // was asked on is no longer the current one.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "connection changed or disconnected");
}

TEST_F(LifecycleTest, ReconnectDuringAnOperationRefusesTheOldConnectionsResult) {
  testing::TcpProxy proxy(server_port_);
  const std::string id = save(proxy.uri());
  ASSERT_EQ(error_of(run(lifecycle_->connect(id))), "");
  auto listing = held_listing(proxy, id);
  // Only listDatabases is stalled, so the ping of the reconnect passes the proxy and the new
  // client is installed while the old listing is still held.
  EXPECT_EQ(error_of(run(lifecycle_->connect(id))), "");
  proxy.release();
  auto result = listing.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "connection changed or disconnected");
  // The new connection answers.
  EXPECT_TRUE(run(lifecycle_->list_databases(id)));
}

TEST_F(LifecycleTest, CutConnectionFailsTheListingWithItsOwnText) {
  testing::TcpProxy proxy(server_port_);
  const std::string id = save(proxy.uri());
  ASSERT_EQ(error_of(run(lifecycle_->connect(id))), "");
  auto listing = held_listing(proxy, id);
  // New connections are refused before the existing ones are cut, so the driver cannot reconnect
  // in between and complete the listing after all.
  proxy.refuse(true);
  proxy.cut();
  auto result = listing.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "could not list MongoDB metadata");
  // A failed operation leaves the connection as it was. Only connect, disconnect and changes to
  // the entry alter that state.
  EXPECT_TRUE(connected(id));
}

TEST_F(LifecycleTest, ConnectTimeLimitKeepsThePreviousClient) {
  testing::TcpProxy proxy(server_port_);
  const std::string id = save(proxy.uri());
  ASSERT_EQ(error_of(run(lifecycle_->connect(id))), "");
  // Set after the first connect, which needs a ping of its own to succeed.
  proxy.stall_command("ping");
  // The same attempt as connect, with a short limit for the test.
  auto timed_out = run(lifecycle_->attempt(
      id, 1s, true, [](const std::string& uri) { return lifecycle::connect_client(uri); }));
  EXPECT_EQ(error_of(timed_out), "MongoDB connection attempt timed out");
  proxy.release();
  // The attempt that ran out of time replaced nothing, so the client from the first connect is
  // still installed and answers the listing below.
  EXPECT_TRUE(connected(id));
  EXPECT_TRUE(run(lifecycle_->list_databases(id)));
}

TEST_F(LifecycleTest, FailedReconnectKeepsTheOldClientButEndsWhatWasBegun) {
  testing::TcpProxy proxy(server_port_);
  const std::string id = save(proxy.uri());
  ASSERT_EQ(error_of(run(lifecycle_->connect(id))), "");
  // Two things are begun on the old client before the reconnect: this query session and a listing
  // held in the proxy. Both must end although the reconnect fails, because an attempt ends earlier
  // work when it starts and not when it succeeds.
  auto watch = lifecycle_->query_sessions()->claim(ids::new_uuid_v4(), id);
  ASSERT_TRUE(watch);
  auto listing = held_listing(proxy, id);
  proxy.refuse(true);  // the server is down for new connections
  EXPECT_EQ(error_of(run(lifecycle_->connect(id))), "could not connect to MongoDB");
  EXPECT_TRUE(connected(id));
  EXPECT_TRUE(watch->cancelled());
  proxy.release();
  // The old client remains installed, and yet the listing begun before the attempt is refused,
  // just as it would be after a successful reconnect.
  auto result = listing.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "connection changed or disconnected");
}

TEST_F(LifecycleTest, OperationTimeLimitAndWriteAttemptPhases) {
  testing::TcpProxy proxy(server_port_);
  const std::string id = save(proxy.uri());
  ASSERT_EQ(error_of(run(lifecycle_->connect(id))), "");
  // Only inserts are held, so the connect has gone through and the body can take its client from
  // the pool without delay.
  proxy.stall_command("insert");

  // A write whose driver call is held past the limit: it began, so the
  // caller must report an unknown outcome.
  auto begun = std::make_shared<lifecycle::WriteAttempt>();
  auto body = [begun](lifecycle::Client client) -> asio::awaitable<Result<int>> {
    auto job = [client, begun]() -> Result<int> {
      // The client is taken before begin(), so a pool that fails to give one still counts as a
      // write that was not attempted.
      auto popped = client->pop();
      if (!popped) return fail("pop");
      // begin() is the last step before the driver call. Once it has returned true the write may
      // have reached the server; when it returns false the job must not write at all.
      if (!begun->begin()) return fail("not attempted");
      bson_t cmd = BSON_INITIALIZER;
      BSON_APPEND_UTF8(&cmd, "insert", "writes");
      bson_t docs;
      // Nested BSON is built in place inside its parent, so the inner document has to be closed
      // before the array, and the array before the command is used. Array elements take their
      // index as key, hence "0".
      BSON_APPEND_ARRAY_BEGIN(&cmd, "documents", &docs);
      bson_t one;
      BSON_APPEND_DOCUMENT_BEGIN(&docs, "0", &one);
      BSON_APPEND_INT32(&one, "n", 1);
      bson_append_document_end(&docs, &one);
      bson_append_array_end(&cmd, &docs);
      auto reply = (*popped)->command("lifecycle_writes", cmd);
      bson_destroy(&cmd);
      return reply ? Result<int>(1) : fail("write failed");
    };
    co_return co_await runtime::on_blocking(std::move(job));
  };
  auto timed_out =
      run(lifecycle_->operation<int>(id, 1s, "write timed out before attempt", body, begun));
  ASSERT_FALSE(timed_out);
  // operation() answers with the text it was given whether or not the write had begun. A caller
  // that must tell the two cases apart asks attempted(), as the next line does.
  EXPECT_EQ(timed_out.error(), "write timed out before attempt");
  EXPECT_TRUE(begun->attempted());

  // A body still waiting to write when the limit passes may never write.
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  auto late = std::make_shared<lifecycle::WriteAttempt>();
  auto late_began = std::make_shared<std::promise<bool>>();
  auto late_result = late_began->get_future();
  auto waiting = [late, opened, late_began](lifecycle::Client) -> asio::awaitable<Result<int>> {
    auto job = [late, opened, late_began]() -> Result<int> {
      opened.wait();
      // Reached only after the limit has passed. The answer of begin() is handed out through a
      // promise, because the operation's own result has already been given by then.
      late_began->set_value(late->begin());
      return 0;
    };
    co_return co_await runtime::on_blocking(std::move(job));
  };
  auto abandoned = run(lifecycle_->operation<int>(id, 300ms, "timed out", waiting, late));
  EXPECT_EQ(abandoned.error(), "timed out");
  // Opening the gate lets the abandoned job go on. It must find that begin() now refuses, so that
  // a write reported as not attempted can no longer happen.
  gate->set_value();
  ASSERT_EQ(late_result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(late_result.get());
  EXPECT_FALSE(late->attempted());
  proxy.release();
}

TEST_F(LifecycleTest, BodyErrorsPassOnlyAnUnchangedConnection) {
  const std::string id = save(server_uri_);
  ASSERT_EQ(error_of(run(lifecycle_->connect(id))), "");
  // Fails at once and without any network use, so whatever text comes back was chosen by
  // operation() alone.
  auto failing = [](lifecycle::Client) -> asio::awaitable<Result<int>> {
    co_return fail("the body's own text");
  };
  auto unchanged = run(lifecycle_->operation<int>(id, 5s, "t", failing));
  EXPECT_EQ(unchanged.error(), "the body's own text");

  auto self = lifecycle_;
  // Disconnects its own connection from inside the operation. This can finish only because
  // operation() holds no lock that disconnect needs while the body runs.
  auto disconnecting = [self, id](lifecycle::Client) -> asio::awaitable<Result<int>> {
    (void)co_await self->disconnect(id);
    co_return fail("the body's own text");
  };
  auto changed = run(lifecycle_->operation<int>(id, 5s, "t", disconnecting));
  // The body returned the same error as before, but the connection changed meanwhile, and that
  // text takes precedence over the body's.
  EXPECT_EQ(changed.error(), "connection changed or disconnected");
}

// A ping on the client an operation was given, as a driver call; `done`
// learns when the call itself ended (which may be long after the operation).
asio::awaitable<Result<int>> ping_body(lifecycle::Client client,
                                       std::shared_ptr<std::promise<void>> done) {
  // The job owns its client, so the client stays valid until the driver call returns, even when
  // the operation was abandoned long before.
  auto job = [client = std::move(client), done]() -> Result<int> {
    auto popped = client->pop();
    // This error stays in place when the pool gives no client. Otherwise the outcome of the ping
    // replaces it.
    Result<int> out = fail("no client");
    if (popped) {
      bson_t ping = BSON_INITIALIZER;
      BSON_APPEND_INT32(&ping, "ping", 1);
      auto reply = (*popped)->command("admin", ping);
      bson_destroy(&ping);
      out = reply ? Result<int>(1) : Result<int>(fail(reply.error().message));
    }
    // Signalled on success and on failure alike. Callers that do not need to know when the thread
    // is free pass a null pointer.
    if (done) done->set_value();
    return out;
  };
  co_return co_await runtime::on_driver(std::move(job));
}

TEST_F(LifecycleTest, ShortAndLongPoolsAndTheUsersSocketTimeout) {
  testing::TcpProxy proxy(server_port_);
  // The short pool's socket time-out shortened to seconds; the long pool's
  // stays the program's own.
  driver::Client::Options options;
  options.socket_timeout = 3s;
  lifecycle_->set_connect_function(
      [options](const std::string& uri) { return lifecycle::connect_client(uri, options); });
  // Three connections to the same server, so that each has pools of its own: one for the short
  // limit, one for the long limit, and one whose string sets a socket time-out of 1000 ms.
  const std::string short_id = save(proxy.uri());
  const std::string long_id = save(proxy.uri());
  const std::string user_id = save(proxy.uri("?socketTimeoutMS=1000"));
  for (const auto& id : {short_id, long_id, user_id}) {
    ASSERT_EQ(error_of(run(lifecycle_->connect(id))), "");
  }
  // The pings are stalled only after all three have connected, since connecting needs a ping as
  // well.
  proxy.stall_command("ping");

  // Allowed 60 s, above the short time-out: it runs on the long pool. Its
  // ping is held before the others are sent.
  auto long_op = start(lifecycle_->operation<int>(
      long_id, 60s, "timed out", [](lifecycle::Client c) { return ping_body(c, nullptr); }));
  // With its ping held before the clock below is started, the long operation is the oldest of the
  // three. That is what makes the later check, that it is still waiting, meaningful.
  ASSERT_TRUE(proxy.wait_for_held(1));
  const auto began = std::chrono::steady_clock::now();
  const auto since = [&] { return std::chrono::steady_clock::now() - began; };

  // Abandoned at its 1 s limit; the call itself ends with the short pool's
  // socket time-out and frees its thread.
  auto freed = std::make_shared<std::promise<void>>();
  auto freed_at = freed->get_future();
  auto short_op = start(lifecycle_->operation<int>(
      short_id, 1s, "timed out", [freed](lifecycle::Client c) { return ping_body(c, freed); }));
  // Allowed 60 s too, but the user's string cuts its socket after 1 s.
  auto user_op = start(lifecycle_->operation<int>(
      user_id, 60s, "timed out", [](lifecycle::Client c) { return ping_body(c, nullptr); }));

  ASSERT_EQ(user_op.wait_for(20s), std::future_status::ready);
  auto user = user_op.get();
  ASSERT_FALSE(user);
  // The operation's limit is 60 s, so an error that arrives within the 20 s allowed here, and with
  // another text, comes from the socket being cut.
  EXPECT_NE(user.error(), "timed out");

  ASSERT_EQ(short_op.wait_for(20s), std::future_status::ready);
  auto abandoned = short_op.get();
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error(), "timed out");
  ASSERT_EQ(freed_at.wait_for(20s), std::future_status::ready);
  // The operation gives up after 1 s while its thread stays in the driver until the socket
  // time-out of 3 s. The bound lies 100 ms below that as tolerance. A value near 1000 ms would
  // mean that giving up had also cut the socket.
  EXPECT_GE(since(), 2900ms) << "the short pool's socket was cut before its time-out";

  // The long pool's ping went out before the short one, whose socket has
  // been cut: on a short socket it would have ended by now.
  EXPECT_FALSE(finished(long_op));
  proxy.release();
  ASSERT_EQ(long_op.wait_for(10s), std::future_status::ready);
  auto answered = long_op.get();
  EXPECT_TRUE(answered) << answered.error();
  // Ends whatever connections still run through the proxy before the test leaves.
  proxy.cut();
}

// Stands in for a keyring that waits on the user's password for one entry:
// no real password prompt can be answered in a test. Every other call goes
// to the real secret store.
class GatedCredentials : public CredentialStore {
 public:
  // Only reads of `gated_key` wait, and only in get(). Several reads may wait on the same gate,
  // which is why it is a shared future.
  GatedCredentials(std::string gated_key, std::shared_future<void> gate)
      : gated_key_(std::move(gated_key)), gate_(std::move(gate)) {}
  Status set(const std::string& key, const std::string& secret) override {
    return real_.set(key, secret);
  }
  Result<std::string> get(const std::string& key) override {
    std::optional<std::shared_future<void>> gate;
    {
      std::lock_guard lock(mutex_);
      // The gate is copied under the lock and waited on outside it. Waiting with the lock held
      // would block arm(), disarm() and the reads of all other keys.
      gate = gate_;
    }
    if (key == gated_key_ && gate) {
      // Raised before the wait, so a test that sees the count knows that a read has arrived at the
      // gate. Nothing here lowers it again; a test that uses several rounds resets it.
      ++waiting;
      gate->wait();
    }
    return real_.get(key);
  }
  // Reads that may not ask the user pass ungated, since they never wait for a password.
  Result<std::string> get_without_prompt(const std::string& key) override {
    return real_.get_without_prompt(key);
  }
  Status remove(const std::string& key) override { return real_.remove(key); }
  // Lets reads through until the next arm().
  void disarm() {
    std::lock_guard lock(mutex_);
    gate_.reset();
  }
  void arm(std::shared_future<void> gate) {
    std::lock_guard lock(mutex_);
    gate_ = std::move(gate);
  }
  std::atomic<int> waiting{0};

 private:
  KeychainStore real_;
  std::string gated_key_;
  std::mutex mutex_;
  std::optional<std::shared_future<void>> gate_;
};

TEST_F(LifecycleTest, SecretIsReadOutsideTheLifecycleLock) {
  const std::string other = save(server_uri_);
  const std::string waiting = save(server_uri_);
  std::promise<void> unlock;
  // Once `unlock` is set the shared future stays ready, so the final connect of this test reads
  // the same key without waiting.
  auto gated = std::make_shared<GatedCredentials>(waiting, unlock.get_future().share());
  auto access = lifecycle::StoreAccess::system();
  access.credentials = gated;
  // The same data directory, opened by a lifecycle whose keyring waits.
  lifecycle_.reset();
  lifecycle_ = ConnectionLifecycle::from_directory(dir_.path(), access);
  ASSERT_EQ(error_of(run(lifecycle_->connect(other))), "");

  auto connecting = start(lifecycle_->connect(waiting));
  // From here on the connect is known to be inside the keyring read. The two steps below would
  // hang with it if that read were made under a lock.
  ASSERT_TRUE(test::eventually([&] { return gated->waiting.load() == 1; }));
  // Everything else goes on while the keyring waits.
  EXPECT_TRUE(run(lifecycle_->states()));
  EXPECT_TRUE(run(lifecycle_->list_databases(other)));

  // The connection string changes before the secret arrives: the attempt
  // must not connect with the string it read.
  auto info = connections::validate_connection_uri(server_uri_);
  ASSERT_TRUE(info);
  // The new string has the same text as the old one. That the credential was replaced at all is
  // enough to end the attempt.
  auto changed = run(lifecycle_->update_with_color(
      waiting, "test", CredentialChange{server_uri_, *info}, ColorChange::keep()));
  ASSERT_TRUE(changed) << changed.error();
  unlock.set_value();
  EXPECT_EQ(error_of(connecting.get()), "connection attempt was superseded or disconnected");
  EXPECT_FALSE(connected(waiting));
  // The overtaken attempt leaves nothing behind that would hinder a new one, which now reads the
  // updated secret.
  EXPECT_EQ(error_of(run(lifecycle_->connect(waiting))), "");
}

TEST_F(LifecycleTest, SavedTlsFlagFollowsTheConnectionString) {
  auto info = connections::validate_connection_uri(server_uri_);
  ASSERT_TRUE(info);
  // The stored flag is made to disagree with the string, which uses no TLS. The successful test
  // below has to correct the saved entry, and the listing then shows false.
  info->uses_tls = true;  // as if saved before the string changed its TLS use
  auto saved = run(
      lifecycle_->insert_protected_with_color({"tls", server_uri_}, *info, std::nullopt, false));
  ASSERT_TRUE(saved);
  const std::string id = saved->id;
  // Saved without the fixture's helper, so the id has to be noted by hand for TearDown.
  saved_.push_back(id);
  ASSERT_EQ(error_of(run(lifecycle_->test(id))), "");
  auto listed = run(lifecycle_->list());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(listed->front().uri_info.uses_tls);
}

// A secret store whose writes end abnormally (an exception out of a step of
// the connection store): nothing real fails this way on demand.
class ThrowingCredentials : public CredentialStore {
 public:
  // Only writing throws. Reading and removing reach the real store, so a connection saved earlier
  // can still be connected and its secret cleaned up.
  Status set(const std::string&, const std::string&) override {
    throw std::runtime_error("a step that ends abnormally");
  }
  Result<std::string> get(const std::string& key) override { return real_.get(key); }
  Result<std::string> get_without_prompt(const std::string& key) override {
    return real_.get_without_prompt(key);
  }
  Status remove(const std::string& key) override { return real_.remove(key); }

 private:
  KeychainStore real_;
};

TEST_F(LifecycleTest, DamagedLockRefusesEveryLaterStep) {
  // Saved through the ordinary lifecycle, because the one built below cannot store a secret.
  const std::string id = save(server_uri_);
  ASSERT_EQ(error_of(run(lifecycle_->connect(id))), "");
  lifecycle_.reset();
  auto access = lifecycle::StoreAccess::system();
  access.open = [](const std::filesystem::path& directory) {
    return ConnectionRegistry::with_store(directory, std::make_unique<ThrowingCredentials>());
  };
  lifecycle_ = ConnectionLifecycle::from_directory(dir_.path(), access);
  // Connecting only reads the secret, so it works with this store. That gives the test a live
  // client to be refused later.
  ASSERT_EQ(error_of(run(lifecycle_->connect(id))), "");
  auto info = connections::validate_connection_uri(server_uri_);
  ASSERT_TRUE(info);
  auto thrown =
      run(lifecycle_->insert_protected_with_color({"b", server_uri_}, *info, std::nullopt, false));
  // The exception does not reach the caller. It comes back as an ordinary error, and from then on
  // every step answers the same, since nobody can tell how far the interrupted change had got.
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "connection registry is unavailable");
  auto states = run(lifecycle_->states());
  ASSERT_FALSE(states);
  EXPECT_EQ(states.error(), "connection registry is unavailable");
  EXPECT_EQ(error_of(run(lifecycle_->connect(id))), "connection registry is unavailable");
  // Operations, which never wait on the store, are refused as well.
  auto listed = run(lifecycle_->list_databases(id));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "connection registry is unavailable");
  // The store can no longer be reached to clean up: a fresh one does it.
  lifecycle_ = ConnectionLifecycle::from_directory(std::filesystem::path("/nonexistent"));
  auto cleaner = ConnectionLifecycle::from_directory(dir_.path());
  (void)run(cleaner->remove(id));
  // `cleaner` has already removed the entry, so nothing is left for TearDown to do.
  saved_.clear();
}

TEST_F(LifecycleTest, StoreHeldElsewhereIsRetriedByTheNextStep) {
  // The fixture's lifecycle opens its store on its first step and not when it is made, so the
  // store is still free to be taken here.
  auto other = ConnectionRegistry::open(dir_.path());
  ASSERT_TRUE(other);
  auto refused = run(lifecycle_->states());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "connection storage is unavailable; reopen the application before retrying");
  // Gives the store up. The same lifecycle then succeeds, which shows that a failed opening is not
  // remembered and that the next step tries again.
  other->reset();
  EXPECT_TRUE(run(lifecycle_->states()));
}

// Long jobs: what job_client, backup_credentials and backup_target_current
// answer for every kind of connection that is not (or no longer) connected.
TEST_F(LifecycleTest, JobAccessTextsWhenNotConnected) {
  const std::string never = save(server_uri_);
  const std::string tested = save(server_uri_);
  ASSERT_EQ(error_of(run(lifecycle_->test(tested))), "");
  const std::string removed = save(server_uri_);
  ASSERT_EQ(error_of(run(lifecycle_->connect(removed))), "");
  // The token is taken while the connection is up, so the "removed" case below asks with one that
  // was once valid and not with an arbitrary one.
  auto before = run(lifecycle_->job_client(removed));
  ASSERT_TRUE(before) << before.error();
  ASSERT_TRUE(run(lifecycle_->remove(removed)));

  // Belongs to no connection, so it serves every case that never had a token of its own.
  const lifecycle::Token any = lifecycle::new_token();
  struct Case {
    std::string name, id;
    lifecycle::Token token;
  };
  const std::vector<Case> cases = {
      {"never connected", never, any},
      {"after a test", tested, any},
      {"removed", removed, before->token},
      {"unknown id", ids::new_uuid_v4(), any},
  };
  for (const auto& c : cases) {
    auto job = run(lifecycle_->job_client(c.id));
    ASSERT_FALSE(job) << c.name;
    EXPECT_EQ(job.error(), "Connect both connections before copying.") << c.name;
    auto tools = run(lifecycle_->backup_credentials(c.id));
    ASSERT_FALSE(tools) << c.name;
    EXPECT_EQ(tools.error(), "Connect before starting database tools.") << c.name;
    // This check answers a plain yes or no, so an unknown, removed or unconnected id is simply not
    // current, and no error text is involved.
    EXPECT_FALSE(run(lifecycle_->backup_target_current(c.id, c.token))) << c.name;
  }

  // A store held by another copy of the program, and no directory at all:
  // their own texts, and false.
  const std::string store_text =
      "connection storage is unavailable; reopen the application before retrying";
  const std::string directory_text =
      "connection storage directory is unavailable; reopen the application before retrying";
  test::TempDir elsewhere;
  // Another owner takes the store before the first lifecycle below uses it. The second lifecycle
  // is built from a text instead of a path, which stands for a directory that could not be
  // determined.
  auto held = ConnectionRegistry::open(elsewhere.path());
  ASSERT_TRUE(held);
  for (const auto& [lifecycle, text] :
       {std::pair{ConnectionLifecycle::from_directory(elsewhere.path()), store_text},
        std::pair{ConnectionLifecycle::from_directory(directory_text), directory_text}}) {
    EXPECT_EQ(run(lifecycle->job_client(never)).error(), text);
    EXPECT_EQ(run(lifecycle->backup_credentials(never)).error(), text);
    EXPECT_FALSE(run(lifecycle->backup_target_current(never, any)));
  }
}

TEST_F(LifecycleTest, JobAccessAcrossDisconnectsAndReconnects) {
  const std::string id = save(server_uri_);
  const std::string other = save(server_uri_);
  ASSERT_EQ(error_of(run(lifecycle_->connect(id))), "");
  ASSERT_EQ(error_of(run(lifecycle_->connect(other))), "");
  auto job = run(lifecycle_->job_client(id));
  ASSERT_TRUE(job) << job.error();
  auto tools = run(lifecycle_->backup_credentials(id));
  ASSERT_TRUE(tools) << tools.error();
  // The string as the real keyring holds it, and the same connection epoch.
  EXPECT_EQ(tools->uri, server_uri_);
  // Both calls answer with the token of the same connect, which allows a long job to combine the
  // client of one with the credentials of the other.
  EXPECT_EQ(tools->token, job->token);
  EXPECT_TRUE(run(lifecycle_->backup_target_current(id, job->token)));
  // A token equal in content but another object, and another id's token.
  EXPECT_FALSE(run(lifecycle_->backup_target_current(id, lifecycle::new_token())));
  auto other_job = run(lifecycle_->job_client(other));
  ASSERT_TRUE(other_job);
  // The remaining two combinations: a valid token counts only together with the id it was given
  // for.
  EXPECT_FALSE(run(lifecycle_->backup_target_current(id, other_job->token)));
  EXPECT_FALSE(run(lifecycle_->backup_target_current(other, job->token)));

  // Disconnected and connected again: the job's checks stay false, while its
  // client (of the long pool) still answers.
  ASSERT_EQ(error_of(run(lifecycle_->disconnect(id))), "");
  EXPECT_FALSE(run(lifecycle_->backup_target_current(id, job->token)));
  ASSERT_EQ(error_of(run(lifecycle_->connect(id))), "");
  EXPECT_FALSE(run(lifecycle_->backup_target_current(id, job->token)));
  // The job holds its client itself, so a disconnect takes the client away from the lifecycle but
  // not from a job that is already running.
  EXPECT_TRUE(run(ping_body(job->client, nullptr)));
  auto again = run(lifecycle_->job_client(id));
  ASSERT_TRUE(again);
  // The new connect brings a new token, so work begun before the disconnect cannot pass for work
  // on the new connection.
  EXPECT_NE(again->token, job->token);
  EXPECT_TRUE(run(lifecycle_->backup_target_current(id, again->token)));
}

TEST_F(LifecycleTest, BlockOnAnswersOnPoolThreadsAndRefusesRuntimeWorkers) {
  const std::string id = save(server_uri_);
  ASSERT_EQ(error_of(run(lifecycle_->connect(id))), "");
  auto job = run(lifecycle_->job_client(id));
  ASSERT_TRUE(job);
  // One check, posted in turn to four kinds of thread. block_on answers with an optional: a value
  // is the result of the check, and nullopt means that it refused to wait on this thread.
  const auto check = [this, id, token = job->token] {
    return runtime::block_on(lifecycle_->backup_target_current(id, token));
  };
  // The lambdas use the promises by reference. That is valid because each get() waits for its own
  // lambda before the promise goes out of scope.
  std::promise<std::optional<bool>> on_pool;
  asio::post(runtime::blocking_pool(), [&] { on_pool.set_value(check()); });
  EXPECT_EQ(on_pool.get_future().get(), std::optional<bool>(true));
  std::promise<std::optional<bool>> on_driver;
  runtime::driver_pool().post([&] { on_driver.set_value(check()); });
  EXPECT_EQ(on_driver.get_future().get(), std::optional<bool>(true));
  // A runtime worker would wait for the runtime it occupies: refused at once.
  std::promise<std::optional<bool>> on_worker;
  asio::post(runtime::io(), [&] { on_worker.set_value(check()); });
  // nullopt and not false: the refusal must be distinguishable from a target that is no longer
  // current. The store executor below is refused in the same way.
  EXPECT_EQ(on_worker.get_future().get(), std::nullopt);
  std::promise<std::optional<bool>> on_store;
  asio::post(runtime::store_executor(), [&] { on_store.set_value(check()); });
  EXPECT_EQ(on_store.get_future().get(), std::nullopt);
}

// The secret of backup_credentials is read under no lock: while the keyring
// waits for its user, other connections' work goes on; a disconnect in that
// time is answered as if it had come first.
TEST_F(LifecycleTest, KeyringReadHeldOpenDelaysNoOtherConnection) {
  const std::string other = save(server_uri_);
  const std::string waiting = save(server_uri_);
  auto gated = std::make_shared<GatedCredentials>(waiting, std::shared_future<void>());
  // The store was built with an empty future, on which nothing may wait. The gate is therefore
  // removed before the first connect, which reads the secret.
  gated->disarm();
  auto access = lifecycle::StoreAccess::system();
  access.credentials = gated;
  lifecycle_.reset();
  lifecycle_ = ConnectionLifecycle::from_directory(dir_.path(), access);
  ASSERT_EQ(error_of(run(lifecycle_->connect(other))), "");
  ASSERT_EQ(error_of(run(lifecycle_->connect(waiting))), "");

  // The same held read twice, first undisturbed and then with a disconnect while it waits. The
  // disconnect comes last because it leaves the connection unconnected.
  for (const bool disconnect : {false, true}) {
    std::promise<void> unlock;
    // The counter is never lowered by the store itself. Without this reset it would reach 2 in the
    // second round and the wait for 1 would fail.
    gated->waiting = 0;
    // A future that has been set stays ready, so each round needs a new gate.
    gated->arm(unlock.get_future().share());
    auto reading = start(lifecycle_->backup_credentials(waiting));
    ASSERT_TRUE(test::eventually([&] { return gated->waiting.load() == 1; }));
    EXPECT_TRUE(run(lifecycle_->list_databases(other)));
    EXPECT_TRUE(run(lifecycle_->states()));
    // Even for the connection whose secret is being read, a job can still get its client.
    EXPECT_TRUE(run(lifecycle_->job_client(waiting)));
    if (disconnect) {
      ASSERT_EQ(error_of(run(lifecycle_->disconnect(waiting))), "");
    }
    EXPECT_FALSE(finished(reading));
    unlock.set_value();
    auto read = reading.get();
    // The secret itself does arrive in both rounds. After the disconnect it must not be handed
    // out, and the answer is the one for a connection that was never up.
    if (disconnect) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), "Connect before starting database tools.");
    } else {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->uri, server_uri_);
    }
  }
}

TEST_F(LifecycleTest, DamagedLockMakesEveryJobCheckFalse) {
  const std::string id = save(server_uri_);
  lifecycle_.reset();
  auto access = lifecycle::StoreAccess::system();
  access.open = [](const std::filesystem::path& directory) {
    return ConnectionRegistry::with_store(directory, std::make_unique<ThrowingCredentials>());
  };
  lifecycle_ = ConnectionLifecycle::from_directory(dir_.path(), access);
  ASSERT_EQ(error_of(run(lifecycle_->connect(id))), "");
  auto job = run(lifecycle_->job_client(id));
  ASSERT_TRUE(job);
  // Shown to be true before the damage, so the false further down can only come from the damaged
  // lock.
  EXPECT_TRUE(run(lifecycle_->backup_target_current(id, job->token)));
  auto info = connections::validate_connection_uri(server_uri_);
  ASSERT_TRUE(info);
  ASSERT_FALSE(
      run(lifecycle_->insert_protected_with_color({"b", server_uri_}, *info, std::nullopt, false)));
  // The token and the connection have not changed. The check has no way to report an error, so it
  // says false whenever it can no longer be sure.
  EXPECT_FALSE(run(lifecycle_->backup_target_current(id, job->token)));
  EXPECT_EQ(run(lifecycle_->job_client(id)).error(), "connection registry is unavailable");
  EXPECT_EQ(run(lifecycle_->backup_credentials(id)).error(), "connection registry is unavailable");
  // The same clean-up as in the earlier damaged-lock test: the damaged lifecycle must let go of
  // the directory before another one can open it.
  lifecycle_ = ConnectionLifecycle::from_directory(std::filesystem::path("/nonexistent"));
  auto cleaner = ConnectionLifecycle::from_directory(dir_.path());
  (void)run(cleaner->remove(id));
  saved_.clear();
}

// Text that does not parse is recorded as a failure and replaced by an empty document, so the
// remaining cases still run.
driver::Document doc(const std::string& text) {
  auto parsed = driver::Document::from_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(*parsed) : driver::Document();
}

// Routers and unusual hello replies cannot come from the test server: these
// are replies shaped like a MongoDB 7.0 server's.
TEST(ServerInfo, TopologyFromHello) {
  struct Case {
    const char* hello;
    const char* build;  // nullptr: buildInfo failed
    const char* expected;
  };
  // The message must be exactly "isdbgrid": capitals or a trailing space leave the server
  // standalone. A router that also has a setName is still sharded. An empty setName counts as a
  // set, while a number is ignored. A version that is no string becomes null, but an empty string
  // is kept.
  const Case cases[] = {
      {R"({"isWritablePrimary": true, "ok": 1.0})", R"({"version": "7.0.12", "ok": 1.0})",
       R"({"version":"7.0.12","topology":"standalone","setName":null})"},
      {R"({"setName": "rs0", "ok": 1.0})", R"({"version": "7.0.12"})",
       R"({"version":"7.0.12","topology":"replicaSet","setName":"rs0"})"},
      {R"({"setName": "", "ok": 1.0})", nullptr,
       R"({"version":null,"topology":"replicaSet","setName":""})"},
      {R"({"setName": 5, "ok": 1.0})", R"({"version": 7})",
       R"({"version":null,"topology":"standalone","setName":null})"},
      {R"({"msg": "isdbgrid", "ok": 1.0})", R"({"version": ""})",
       R"({"version":"","topology":"sharded","setName":null})"},
      {R"({"msg": "isdbgrid", "setName": "cfg", "ok": 1.0})", nullptr,
       R"({"version":null,"topology":"sharded","setName":"cfg"})"},
      {R"({"msg": "ISDBGRID", "ok": 1.0})", nullptr,
       R"({"version":null,"topology":"standalone","setName":null})"},
      {R"({"msg": "isdbgrid ", "ok": 1.0})", nullptr,
       R"({"version":null,"topology":"standalone","setName":null})"},
  };
  for (const auto& c : cases) {
    auto hello = doc(c.hello);
    std::optional<driver::Document> build;
    // A failed buildInfo is passed on as a null pointer, which gives a null version and leaves the
    // topology untouched.
    if (c.build != nullptr) build = doc(c.build);
    auto info = lifecycle::server_info(hello.get(), build ? &build->get() : nullptr);
    EXPECT_EQ(info.to_json(), c.expected) << c.hello;
  }
}

TEST(LifecycleWithoutDirectory, EveryStepAnswersTheDirectoryText) {
  const std::string text =
      "connection storage directory is unavailable; reopen the application before retrying";
  // Built from a text instead of a path, the lifecycle has no directory, and the text becomes the
  // answer of each step that would need one.
  auto lifecycle = ConnectionLifecycle::from_directory(text);
  EXPECT_EQ(lifecycle->directory().error(), text);
  auto states = run(lifecycle->states());
  ASSERT_FALSE(states);
  EXPECT_EQ(states.error(), text);
  EXPECT_EQ(error_of(run(lifecycle->connect(ids::new_uuid_v4()))), text);
  auto listing = run(lifecycle->list_databases(ids::new_uuid_v4()));
  EXPECT_EQ(listing.error(), text);
  // The write policy exists and refuses.
  EXPECT_FALSE(lifecycle->write_policy().permit("x"));
}

// The commands as the page calls them.
class LifecycleCommandsTest : public LifecycleTest {
 protected:
  // Sends one command and waits for its answer. The dispatcher is made anew for each call, so
  // nothing carries over between two calls except state_.
  bridge::Answer call(const std::string& command, const std::string& args) {
    bridge::Dispatcher dispatcher(&state_, nullptr, bridge::all_bodies());
    dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
    auto answer = std::make_shared<std::promise<bridge::Answer>>();
    auto future = answer->get_future();
    dispatcher.dispatch(command, json::parse(args).as_object(),
                        [answer](bridge::Answer a) { answer->set_value(std::move(a)); });
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready) << command;
    return future.get();
  }
  void SetUp() override {
    LifecycleTest::SetUp();
    // The return inside the base SetUp leaves only that function, so the skip has to be checked
    // again here.
    if (IsSkipped()) return;
    // The commands and the fixture share one lifecycle, so a test can prepare a connection
    // directly and then observe it through the commands.
    state_.registry = lifecycle_;
  }
  ManagedState state_;
};

TEST_F(LifecycleCommandsTest, ConnectListAndDisconnect) {
  const std::string id = save(server_uri_);
  const std::string args = R"({"id":")" + id + R"("})";
  // Answers are JSON texts. A command without a result answers null, and an error is a quoted
  // string, which is why the error texts below carry quotation marks of their own.
  EXPECT_EQ(call("test_connection", args).json, "null");
  auto connect = call("connect_connection", args);
  EXPECT_TRUE(connect.ok);
  EXPECT_EQ(connect.json, "null");
  EXPECT_EQ(call("list_connection_states", "{}").json,
            R"([{"id":")" + id + R"(","connected":true}])");
  auto databases = call("list_databases", args);
  ASSERT_TRUE(databases.ok) << databases.json;
  EXPECT_TRUE(json::parse(databases.json).is_array());
  auto collections = call("list_collections", R"({"id":")" + id + R"(","database":"a b"})");
  EXPECT_FALSE(collections.ok);
  EXPECT_EQ(collections.json, R"("invalid MongoDB database name")");
  auto info = call("server_info", args);
  ASSERT_TRUE(info.ok);
  EXPECT_NE(info.json.find(R"("topology":"standalone","setName":null})"), std::string::npos);
  EXPECT_EQ(call("reconnect_connection", args).json, "null");
  EXPECT_EQ(call("disconnect_connection", args).json, "null");
  auto status = call("replica_set_status", args);
  EXPECT_FALSE(status.ok);
  EXPECT_EQ(status.json, R"("connection is not connected")");
  // The missing key is reported by the dispatcher's argument check, with both the argument and the
  // command named in the text.
  auto missing = call("connect_connection", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(
      missing.json,
      R"("invalid args `id` for command `connect_connection`: command connect_connection missing required key id")");
}

TEST_F(LifecycleCommandsTest, OtherCommandsAnswerWhileADriverCallHangs) {
  testing::TcpProxy proxy(server_port_);
  const std::string stuck = save(proxy.uri());
  const std::string healthy = save(server_uri_);
  ASSERT_EQ(error_of(run(lifecycle_->connect(stuck))), "");
  ASSERT_EQ(error_of(run(lifecycle_->connect(healthy))), "");
  proxy.stall_command("listDatabases");

  // A dispatcher of its own, because call() would block the test until the stalled command had
  // ended. The other commands use further dispatchers over the same state.
  bridge::Dispatcher dispatcher(&state_, nullptr, bridge::all_bodies());
  dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
  std::promise<bridge::Answer> hung;
  auto hung_answer = hung.get_future();
  dispatcher.dispatch("list_databases", json::parse(R"({"id":")" + stuck + R"("})").as_object(),
                      [&hung](bridge::Answer a) { hung.set_value(std::move(a)); });
  // The other commands are sent only once the listing is known to be stuck at its server.
  ASSERT_TRUE(proxy.wait_for_held(1));

  auto states = call("list_connection_states", "{}");
  EXPECT_TRUE(states.ok);
  auto info = call("server_info", R"({"id":")" + healthy + R"("})");
  EXPECT_TRUE(info.ok) << info.json;
  // Checked after the other answers are in, so they cannot have been waiting for the listing to
  // end.
  EXPECT_FALSE(finished(hung_answer));

  // The listing's own ten seconds.
  ASSERT_EQ(hung_answer.wait_for(30s), std::future_status::ready);
  auto timed_out = hung_answer.get();
  EXPECT_FALSE(timed_out.ok);
  EXPECT_EQ(timed_out.json, R"("MongoDB metadata operation timed out")");
}

TEST_F(LifecycleCommandsTest, SeventyStalledOperationsStarveNoOtherCommand) {
  testing::TcpProxy proxy(server_port_);
  const std::string stuck = save(proxy.uri());
  const std::string healthy = save(server_uri_);
  ASSERT_EQ(error_of(run(lifecycle_->connect(stuck))), "");
  ASSERT_EQ(error_of(run(lifecycle_->connect(healthy))), "");
  constexpr int kStalled = 70;  // more than the 64 threads every blocking call once shared

  // Each stalled call gets a connection of its own first: slowed down, the
  // warm-up calls overlap, so that the pool opens one per call. All seventy
  // start within a few milliseconds, so 100 ms per message is overlap enough.
  // They list the collections of one empty database, on the same pool as the
  // database listing: a server that holds every database of a long test run
  // takes long enough over seventy database listings at once that the last
  // ones ran into the listing's own ten-second limit.
  proxy.set_delay(100ms);
  {
    // The calls go through the lifecycle directly and overlap. All are awaited before the delay is
    // lifted, so their connections are idle in the pool when the stalled calls need them.
    std::vector<std::future<Result<std::vector<std::string>>>> warm;
    for (int i = 0; i < kStalled; ++i) {
      warm.push_back(start(lifecycle_->list_collections(stuck, "starve_warm_up")));
    }
    for (auto& w : warm) {
      auto listed = w.get();
      ASSERT_TRUE(listed) << listed.error();
    }
  }
  proxy.set_delay(0ms);

  // Now the server accepts and never answers.
  proxy.stall_all();
  bridge::Dispatcher dispatcher(&state_, nullptr, bridge::all_bodies());
  dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
  std::vector<std::future<bridge::Answer>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    auto answer = std::make_shared<std::promise<bridge::Answer>>();
    stalled.push_back(answer->get_future());
    dispatcher.dispatch("list_databases", json::parse(R"({"id":")" + stuck + R"("})").as_object(),
                        [answer](bridge::Answer a) { answer->set_value(std::move(a)); });
  }
  // All seventy must be waiting at the server at the same time. With fewer, a limit on the number
  // of threads could go unnoticed.
  ASSERT_TRUE(proxy.wait_for_held(kStalled));

  // Meanwhile other commands answer, while every stalled call still waits for
  // its server (they end only by their own ten-second limit).
  const auto timed = [&](const std::string& command, const std::string& args) {
    auto answer = call(command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    // Counted after the command has answered. If even one stalled call had ended, the command
    // might have run only on the thread which that call gave back.
    const auto answered = std::count_if(stalled.begin(), stalled.end(),
                                        [](auto& future) { return finished(future); });
    EXPECT_EQ(answered, 0) << command << " answered only after a stalled call had ended";
    return answer;
  };
  // Serialized as a JSON string, with its quotation marks and escapes, so that it can be placed
  // directly into the argument texts below.
  const std::string uri_json = json::serialize(json::value(server_uri_));
  auto created =
      timed("create_connection", R"({"draft":{"name":"created","uri":)" + uri_json + "}}");
  // Created through a command and not through the fixture's helper, so its id has to be noted for
  // TearDown to remove the secret.
  if (created.ok) saved_.push_back(std::string(json::parse(created.json).at("id").as_string()));
  timed("validate_connection_uri", R"({"uri":)" + uri_json + "}");
  // Runs on the connection that bypasses the proxy and on a collection this test never fills. It
  // has to get a thread and a client of its own while the other calls are stuck.
  timed("start_query", R"({"id":")" + healthy +
                           R"(","database":"starve","collection":"none","filter":"{}","sort":"{}",)"
                           R"("projection":"{}","limit":10,"skip":0,"fromEnd":false,"budgetMib":1,)"
                           R"("requestId":")" +
                           ids::new_uuid_v4() + R"("})");

  // Every stalled call answers its own time-out text.
  for (auto& answer : stalled) {
    // The calls began together and their limits run out together, so 30 s for each is a generous
    // bound on the ten-second limit and not a sum over seventy.
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    auto a = answer.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, R"("MongoDB metadata operation timed out")");
  }
  // The held connections would otherwise keep driver threads waiting after the test, since the
  // operations have been given up but their calls have not ended.
  proxy.cut();
}

}  // namespace
}  // namespace velnor
