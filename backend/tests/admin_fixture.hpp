// The fixture of the read-only administration tests: a saved connection to
// the test server (FerretDB on loopback) through a loopback proxy, so that a
// test can answer a command with a reply shaped like MongoDB 7.0's or hold
// one back; the commands the driver starts, recorded as canonical Extended
// JSON; calls through the real dispatcher; and a direct client beside the
// code under test for setting data up.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/driver.hpp"
#include "db/lifecycle.hpp"
#include "ferretdb_server.hpp"
#include "ids.hpp"
#include "runtime.hpp"
#include "tcp_proxy.hpp"
#include "test_support.hpp"

namespace velnor::test {

template <typename T>
T run_task(boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto deliver = [](asio::awaitable<T> op,
                    std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
    p->set_value(co_await std::move(op));
  };
  asio::co_spawn(runtime::new_strand(), deliver(std::move(op), promise), asio::detached);
  if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) std::abort();
  return future.get();
}

// The commands named in `names` as the driver starts them, as canonical
// Extended JSON without the members that change from run to run.
struct CommandRecorder : std::enable_shared_from_this<CommandRecorder> {
  std::set<std::string> names;
  std::mutex mutex;
  std::vector<std::string> commands;

  driver::CommandObserver observer() {
    return [self = shared_from_this()](std::string_view, std::string_view name,
                                       const driver::Document& command) {
      if (self->names.count(std::string(name)) == 0) return;
      bson_t kept = BSON_INITIALIZER;
      bson_copy_to_excluding_noinit(&command.get(), &kept, "lsid", "$db", "$clusterTime",
                                    "$readPreference", nullptr);
      // The driver withholds the body of a command that may carry a
      // password (createUser, updateUser): the command is kept by its name.
      if (bson_empty(&kept)) bson_append_null(&kept, name.data(), static_cast<int>(name.size()));
      char* json = bson_as_canonical_extended_json(&kept, nullptr);
      std::lock_guard lock(self->mutex);
      self->commands.emplace_back(json);
      bson_free(json);
      bson_destroy(&kept);
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(commands, {});
  }
};

// An index editor's definition of the index a_1 (one ascending key "a"),
// with `changes` over it.
inline boost::json::object index_definition(boost::json::object changes = {}) {
  boost::json::object out{
      {"name", ""},
      {"keys", boost::json::array{boost::json::object{{"field", "a"}, {"kind", "asc"}}}},
      {"unique", false},
      {"sparse", false},
      {"hidden", false},
      {"background", false},
      {"partialFilter", ""},
      {"collation", ""},
      {"options", ""}};
  for (auto& [key, value] : changes) out[key] = value;
  return out;
}

class AdminFixture : public ::testing::Test {
 protected:
  // The server behind the proxy (the shared test server, or the fixture's
  // own when it is secured), and what the saved connection string adds to
  // the proxy's address: credentials ("user:password@") and options.
  virtual std::optional<std::string> target_uri() {
    if (!server_) return mongodb_uri();
    if (!server_->ready()) return std::nullopt;
    return server_->uri(credentials(), options());
  }
  virtual std::string credentials() { return server_ ? "root:" + root_password_ + "@" : ""; }
  virtual std::string options() { return server_ ? "?authSource=admin" : ""; }
  std::string saved_uri() {
    return "mongodb://" + credentials() + "127.0.0.1:" + std::to_string(proxy_->port()) + "/" +
           options();
  }

  void SetUp() override {
    if (secured_) {
      // A FerretDB of the fixture's own with its new authentication on (the
      // only mode in which FerretDB manages users and refuses a connection
      // without a login); its user "root" is the saved connection's login.
      // The password is made up at run time.
      VELNOR_NEEDS(FerretDb::program(), "ferretdb is not installed");
      root_password_ = ids::new_uuid_v4();
      server_ = std::make_unique<FerretDb>(
          std::vector<std::string>{"--test-enable-new-auth", "--setup-database=admin",
                                   "--setup-username=root", "--setup-password=" + root_password_});
      ASSERT_TRUE(server_->ready());
    }
    auto uri = target_uri();
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    VELNOR_NEEDS(uri && bus != nullptr && *bus != '\0',
                 "needs the test server and a D-Bus session with a secret store");
    server_uri_ = *uri;
    const auto port = uri->substr(uri->rfind(':') + 1);
    proxy_ =
        std::make_unique<testing::TcpProxy>(static_cast<std::uint16_t>(std::atoi(port.c_str())));
    database_ = "admin_reads_" + ids::new_uuid_v4().substr(0, 8);
    state_.registry = ConnectionLifecycle::from_directory(dir_.path());
    recorder_ = std::make_shared<CommandRecorder>();
    recorder_->names = {"find", "getMore", "aggregate", "killCursors"};
    state_.registry->set_connect_function([recorder = recorder_](const std::string& target) {
      return lifecycle::connect_client(target, recorder->observer());
    });
    id_ = save_and_connect("admin reads", saved_uri());
    ASSERT_FALSE(HasFailure());
    auto direct = driver::Client::create(server_uri_, {});
    ASSERT_TRUE(direct);
    direct_ = *direct;
  }

  // Saves a connection to `uri` and connects it: its id, or "" when it
  // could not be saved.
  std::string save_and_connect(const std::string& name, const std::string& uri) {
    auto info = connections::validate_connection_uri(uri);
    EXPECT_TRUE(info) << uri;
    if (!info) return {};
    auto saved = run_task(
        state_.registry->insert_protected_with_color({name, uri}, *info, std::nullopt, false));
    EXPECT_TRUE(saved) << (saved ? "" : saved.error());
    if (!saved) return {};
    auto connected = run_task(state_.registry->connect(saved->id));
    EXPECT_TRUE(connected) << (connected ? "" : connected.error());
    return saved->id;
  }

  void TearDown() override {
    if (!state_.registry) return;
    if (proxy_) {
      proxy_->clear_answers();
      proxy_->release();
    }
    (void)run_task(state_.registry->disconnect(id_));
    (void)run_task(state_.registry->remove(id_));
    if (direct_) {
      auto popped = direct_->pop();
      mongoc_database_t* db = mongoc_client_get_database((*popped)->get(), database_.c_str());
      mongoc_database_drop(db, nullptr);
      mongoc_database_destroy(db);
    }
  }

  bridge::Answer call(const std::string& command, const boost::json::object& args,
                      platform::AppHandle* app = nullptr) {
    bridge::Dispatcher dispatcher(&state_, app, bridge::all_bodies());
    dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
    auto answer = std::make_shared<std::promise<bridge::Answer>>();
    auto future = answer->get_future();
    dispatcher.dispatch(command, args,
                        [answer](bridge::Answer a) { answer->set_value(std::move(a)); });
    if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) std::abort();
    return future.get();
  }

  // The error text of a failed answer.
  static std::string error_of(const bridge::Answer& answer) {
    EXPECT_FALSE(answer.ok) << answer.json;
    if (answer.ok) return "";
    auto parsed = boost::json::parse(answer.json);
    return parsed.is_string() ? std::string(parsed.as_string()) : answer.json;
  }

  void insert(const std::string& collection, const std::vector<driver::Document>& docs) {
    auto popped = direct_->pop();
    ASSERT_TRUE(popped);
    mongoc_collection_t* coll =
        mongoc_client_get_collection((*popped)->get(), database_.c_str(), collection.c_str());
    for (const auto& doc : docs) {
      bson_error_t error;
      ASSERT_TRUE(mongoc_collection_insert_one(coll, &doc.get(), nullptr, nullptr, &error))
          << error.message;
    }
    mongoc_collection_destroy(coll);
  }

  // Set by a fixture's constructor: SetUp starts the fixture's own server.
  bool secured_ = false;
  std::string root_password_;
  std::unique_ptr<FerretDb> server_;
  TempDir dir_;
  ManagedState state_;
  std::string server_uri_;
  std::string database_;
  std::string id_;
  std::unique_ptr<testing::TcpProxy> proxy_;
  std::shared_ptr<CommandRecorder> recorder_;
  std::shared_ptr<driver::Client> direct_;
};

}  // namespace velnor::test
