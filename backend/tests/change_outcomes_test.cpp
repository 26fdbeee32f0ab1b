// What a change the user makes comes to when it meets a fault, told in the
// one outcome shape by every feature. Each row is one change, asked for as
// the page asks (the real dispatcher), under one fault, with the outcome it
// must answer. The server is a private FerretDB with authentication on,
// reached through the test proxy, so that its own refusals are real:
//
// - refused before sending (the driver's own refusal): "not_sent", and not
//   one message of the change reaches the proxy. FerretDB takes documents up
//   to 16 MiB, as large as any change here may be; the second proxy tells
//   the driver, in the server's hello, that the server takes at most 1 KiB,
//   so that the real driver refuses a 32 KiB change itself.
// - no server to choose (the proxy closes every connection and the server
//   was lost): "not_sent", and not one byte reaches the proxy.
// - not authorized (a connection without a login): FerretDB answers code 13
//   at the top level; "rejected" with the server's code and words.
// - cut after the send: the command reached the server, its answer is cut
//   off; "unknown".
//
// Further changes join the table as rows of their own (`rows()`).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "admin_fixture.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/driver.hpp"
#include "db/lifecycle.hpp"
#include "ferretdb_server.hpp"
#include "ids.hpp"
#include "tcp_proxy.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace json = boost::json;
using test::run_task;

enum class Fault { RefusedBeforeSending, NoServer, NotAuthorized, CutAfterSending };

const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::RefusedBeforeSending:
      return "refused before sending";
    case Fault::NoServer:
      return "no server to choose";
    case Fault::NotAuthorized:
      return "not authorized";
    case Fault::CutAfterSending:
      return "cut after the send";
  }
  return "";
}

class ChangeOutcomes;

// One change under one fault. `args` gives the command's arguments on the
// connection `id`; `large` asks for a change of at least 32 KiB (the row of
// the driver's own refusal). `sent` is the command the driver sends for it.
struct Row {
  std::string change;
  Fault fault;
  std::string command;
  std::string sent;
  std::function<json::object(ChangeOutcomes&, const std::string& id, bool large)> args;
};

class ChangeOutcomes : public ::testing::Test {
 protected:
  void SetUp() override {
    VELNOR_NEEDS(test::FerretDb::program(), "ferretdb is not installed");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    VELNOR_NEEDS(bus != nullptr && *bus != '\0', "needs a D-Bus session with a secret store");
    password_ = ids::new_uuid_v4();
    server_ = std::make_unique<test::FerretDb>(
        std::vector<std::string>{"--test-enable-new-auth", "--setup-database=admin",
                                 "--setup-username=root", "--setup-password=" + password_});
    ASSERT_TRUE(server_->ready());
    proxy_ = std::make_unique<testing::TcpProxy>(server_->port());
    small_proxy_ = std::make_unique<testing::TcpProxy>(server_->port());
    small_proxy_->rewrite_replies(
        {"hello", "isMaster", "ismaster"}, [](const driver::Document& reply) {
          driver::Document out;
          bson_copy_to_excluding_noinit(&reply.get(), out.mut(), "maxBsonObjectSize", nullptr);
          BSON_APPEND_INT32(out.mut(), "maxBsonObjectSize", 1024);
          return out;
        });
    database_ = "outcomes_" + ids::new_uuid_v4().substr(0, 8);
    state_.registry = ConnectionLifecycle::from_directory(dir_.path());
    const std::string login = "root:" + password_ + "@";
    // One pool per connection: a socket time-out of the connection's own.
    const std::string options = "?authSource=admin&socketTimeoutMS=30000";
    owner_ = connect(*proxy_, login, options);
    guest_ = connect(*proxy_, "", "?socketTimeoutMS=30000");
    small_ = connect(*small_proxy_, login, options);
  }

  void TearDown() override {
    if (proxy_) {
      proxy_->refuse(false);
      proxy_->release();
    }
    if (!state_.registry) return;
    for (const auto& id : {owner_, guest_, small_}) {
      if (id.empty()) continue;
      (void)run_task(state_.registry->disconnect(id));
      (void)run_task(state_.registry->remove(id));
    }
  }

  std::string connect(testing::TcpProxy& proxy, const std::string& login,
                      const std::string& options) {
    const std::string uri =
        "mongodb://" + login + "127.0.0.1:" + std::to_string(proxy.port()) + "/" + options;
    auto info = connections::validate_connection_uri(uri);
    EXPECT_TRUE(info) << uri;
    if (!info) return {};
    auto saved = run_task(state_.registry->insert_protected_with_color({"outcomes", uri}, *info,
                                                                       std::nullopt, false));
    EXPECT_TRUE(saved) << (saved ? "" : saved.error());
    if (!saved) return {};
    auto connected = run_task(state_.registry->connect(saved->id));
    EXPECT_TRUE(connected) << (connected ? "" : connected.error());
    return saved->id;
  }

  bridge::Answer call(const std::string& command, const json::object& args) {
    bridge::Dispatcher dispatcher(&state_, nullptr, bridge::all_bodies());
    dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
    auto answer = std::make_shared<std::promise<bridge::Answer>>();
    auto future = answer->get_future();
    dispatcher.dispatch(command, args,
                        [answer](bridge::Answer a) { answer->set_value(std::move(a)); });
    if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) std::abort();
    return future.get();
  }

  // Whether the owner's connection reaches the server again: after a cut the
  // first command finds a closed socket (and is not sent again); the driver
  // connects anew for the next one.
  bool reaches_server() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (run_task(state_.registry->list_databases(owner_))) return true;
    }
    return false;
  }

  // The connection a fault is met on, and the proxy in front of it.
  std::string connection(Fault fault) const {
    switch (fault) {
      case Fault::RefusedBeforeSending:
        return small_;
      case Fault::NotAuthorized:
        return guest_;
      case Fault::NoServer:
      case Fault::CutAfterSending:
        return owner_;
    }
    return {};
  }
  testing::TcpProxy& proxy_of(Fault fault) {
    return fault == Fault::RefusedBeforeSending ? *small_proxy_ : *proxy_;
  }

  // Puts the fault in place for the rows that follow, once.
  void enter(Fault fault) {
    if (fault != Fault::NoServer) return;
    proxy_->refuse(true);
    proxy_->cut();
    // The first command after the cut finds the closed socket: the server is
    // lost to the driver from then on, and no new connection is let in.
    EXPECT_FALSE(run_task(state_.registry->list_databases(owner_)));
  }
  void leave(Fault fault) {
    if (fault != Fault::NoServer) return;
    proxy_->refuse(false);
    EXPECT_TRUE(reaches_server());
  }

  // Runs one row and checks the outcome its fault calls for.
  void check(const Row& row) {
    SCOPED_TRACE(row.change + ", " + fault_name(row.fault));
    const std::string id = connection(row.fault);
    testing::TcpProxy& proxy = proxy_of(row.fault);
    const json::object args = row.args(*this, id, row.fault == Fault::RefusedBeforeSending);
    const std::size_t before = proxy.received().size();
    bridge::Answer answer{false, {}};
    if (row.fault == Fault::CutAfterSending) {
      proxy.hold_reply(row.sent);
      auto pending = std::async(std::launch::async, [&] { return call(row.command, args); });
      EXPECT_TRUE(proxy.wait_for_held_replies(1));
      proxy.cut();
      answer = pending.get();
      proxy.release();
    } else {
      answer = call(row.command, args);
    }
    ASSERT_TRUE(answer.ok) << answer.json;
    const json::value parsed = json::parse(answer.json);
    ASSERT_TRUE(parsed.is_object()) << answer.json;
    const json::object& outcome = parsed.as_object();
    // A member, or null when the outcome has none.
    const auto member = [&](const char* key) {
      const json::value* found = outcome.if_contains(key);
      return found != nullptr ? *found : json::value();
    };
    const auto text = [&](const char* key) {
      const json::value value = member(key);
      return value.is_string() ? std::string(value.as_string()) : std::string();
    };
    const auto received = proxy.received();
    std::vector<testing::TcpProxy::Message> during(received.begin() + static_cast<long>(before),
                                                   received.end());
    std::size_t sent = 0;
    for (const auto& message : during) sent += message.name == row.sent;
    switch (row.fault) {
      case Fault::RefusedBeforeSending:
      case Fault::NoServer: {
        EXPECT_EQ(text("status"), "not_sent") << answer.json;
        EXPECT_TRUE(member("code").is_null()) << answer.json;
        EXPECT_FALSE(text("message").empty()) << answer.json;
        // Not one message of the change: only the driver's own heartbeats,
        // and with no server, not one byte.
        std::size_t bytes = 0;
        for (const auto& message : during) {
          const bool heartbeat =
              message.name == "hello" || message.name == "isMaster" || message.name == "ismaster";
          if (!heartbeat || row.fault == Fault::NoServer) bytes += message.bytes;
        }
        EXPECT_EQ(bytes, 0u) << answer.json;
        break;
      }
      case Fault::NotAuthorized:
        EXPECT_EQ(text("status"), "rejected") << answer.json;
        EXPECT_EQ(member("code"), json::value(13)) << answer.json;
        EXPECT_EQ(text("codeName"), "Unauthorized") << answer.json;
        // FerretDB's own words.
        EXPECT_NE(text("message").find("authentication"), std::string::npos) << answer.json;
        EXPECT_EQ(sent, 1u) << answer.json;
        break;
      case Fault::CutAfterSending:
        EXPECT_EQ(text("status"), "unknown") << answer.json;
        EXPECT_EQ(sent, 1u) << answer.json;
        EXPECT_TRUE(reaches_server());
        break;
    }
  }

  // {"id", "database", "collection": "c"}
  json::object target(const std::string& id) const {
    return {{"id", id}, {"database", database_}, {"collection", "c"}};
  }
  static std::string filler(bool large) { return std::string(large ? 32 * 1024 : 8, 'x'); }
  // The BsonValue of {_id: 1, s: filler}.
  static json::value document(bool large) {
    return json::parse(R"({"type":"object","fields":[{"name":"_id","value":{"type":"int32",)"
                       R"("value":1}},{"name":"s","value":{"type":"string","value":")" +
                       filler(large) + R"("}}]})");
  }

  static std::vector<Row> rows();

  test::TempDir dir_;
  ManagedState state_;
  std::string password_;
  std::unique_ptr<test::FerretDb> server_;
  std::unique_ptr<testing::TcpProxy> proxy_;
  std::unique_ptr<testing::TcpProxy> small_proxy_;
  std::string database_;
  std::string owner_;
  std::string guest_;
  std::string small_;
};

std::vector<Row> ChangeOutcomes::rows() {
  using C = ChangeOutcomes;
  const auto save = [](C& f, const std::string& id, bool large) {
    json::object args = f.target(id);
    args["original"] = document(large);
    args["replacement"] = document(large);
    return args;
  };
  const auto remove = [](C& f, const std::string& id, bool large) {
    json::object args = f.target(id);
    args["original"] = document(large);
    return args;
  };
  const auto insert = [](C& f, const std::string& id, bool large) {
    json::object args = f.target(id);
    args["source"] = "{_id: '" + ids::new_uuid_v4() + "', s: '" + filler(large) + "'}";
    return args;
  };
  const auto set = [](C& f, const std::string& id, bool large) {
    json::object args = f.target(id);
    args["filter"] = nullptr;
    args["path"] = json::array{"s"};
    args["value"] = json::object{{"type", "string"}, {"value", filler(large)}};
    return args;
  };
  const auto rename = [](C& f, const std::string& id, bool large) {
    json::object args = f.target(id);
    args["filter"] = "{s: '" + filler(large) + "'}";
    args["path"] = json::array{"a"};
    args["name"] = "b";
    return args;
  };
  struct Change {
    const char* name;
    const char* command;
    const char* sent;
    std::function<json::object(C&, const std::string&, bool)> args;
  };
  const std::vector<Change> documents = {
      {"save a document", "save_document", "update", save},
      {"delete a document", "delete_document", "delete", remove},
      {"insert a document", "insert_document", "insert", insert},
      {"bulk update", "bulk_update", "update", set},
      {"bulk rename", "bulk_rename", "update", rename},
  };
  std::vector<Row> out;
  for (Fault fault : {Fault::NotAuthorized, Fault::RefusedBeforeSending, Fault::CutAfterSending,
                      Fault::NoServer}) {
    for (const auto& change : documents) {
      out.push_back({change.name, fault, change.command, change.sent, change.args});
    }
  }
  return out;
}

TEST_F(ChangeOutcomes, EachFaultIsToldAsWhatItIs) {
  std::optional<Fault> current;
  for (const Row& row : rows()) {
    if (current != row.fault) {
      if (current) leave(*current);
      enter(row.fault);
      current = row.fault;
    }
    check(row);
  }
  if (current) leave(*current);
}

}  // namespace
}  // namespace velnor
