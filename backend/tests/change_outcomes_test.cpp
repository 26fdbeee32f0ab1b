// What a change the user makes comes to when it meets a fault, told in the
// one outcome shape by every feature. Each row is one change, asked for as
// the page asks (the real dispatcher), under one fault, with the outcome it
// must answer. The server is the administration fixture's private FerretDB
// with authentication on, reached through the test proxy, so that its own
// refusals are real:
//
// - refused before sending (the driver's own refusal): "not_sent", and not
//   one message of the change reaches the proxy. FerretDB takes documents up
//   to 16 MiB, as large as any change here may be; the second proxy tells
//   the driver, in the server's hello, that the server takes at most 1 KiB,
//   so that the real driver refuses a 32 KiB change itself.
// - no server to choose: a replica set of one member (the fourth proxy
//   tells the driver so in the server's hello) whose member turns secondary;
//   every hello is answered, so the driver would send any command it could
//   route, yet no change can choose a primary: "not_sent", and nothing but
//   the driver's own hellos reaches the proxy.
// - write protection on the whole connection: "blocked" with protection's
//   reason, and nothing but heartbeats reaches the proxy.
// - the permit lapses while the change waits: a temporary allowance is
//   revoked right before the send, on the driver's thread (the write pause,
//   or for an import the start of its worker): "blocked", the change never
//   sent.
// - no free client: every client of the connection's pool is held, and an
//   index command's own limit ends while it waits for one, or a bulk write
//   gives up waiting for one: "not_sent", a bulk write in the words every
//   write of documents uses for it. Once the rows are done the clients are
//   freed, the commands still waiting for one take it and end, and not one of
//   them reaches the server.
// - a rebuild whose create the server refused (a clash with the old index)
//   and whose drop then cannot be sent, as the allowance ends or no client
//   is free: what the server said of the create ("rejected" with its code),
//   never "not sent", since the create reached it.
// - invalid input (a bad path or new name, a NUL, ".." or an edge full stop
//   in a collection name) on a write-protected connection: "not_sent" in the
//   program's words for it, before protection is asked, nothing sent.
// - nothing in the way: a valid bulk update and rename, an index on a
//   collection whose name holds full stops, and a copy are applied.
// - in no row does protection's internal marker reach the answer.
// - not authorized (a connection without a login): FerretDB answers code 13
//   at the top level; "rejected" with the server's code and words. A change
//   that looks its target up first is refused at that lookup, and the change
//   itself is never sent.
// - cut after the send: the command reached the server, its answer is cut
//   off; "unknown".
// - the program's own refusals, for the writes of one document: a server
//   that says it is MongoDB 4.4 (the third proxy rewrites maxWireVersion in
//   its hello to 9), too old for the filter a save or delete sends, and a
//   pool of one client held by another query, so that the write waits for a
//   free client and gives up: "not_sent" with the reason. Write protection,
//   and an allowance that ends while the write waits: "blocked" with the
//   protection's words. In each, not one message of the change reaches the
//   proxy.
//
// Further changes join the table as rows of their own (`rows()`).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "admin_fixture.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/bulk_update.hpp"
#include "db/collection_copy.hpp"
#include "db/document_edit.hpp"
#include "db/document_insert.hpp"
#include "db/driver.hpp"
#include "db/index_attempt.hpp"
#include "db/lifecycle.hpp"
#include "db/write_policy.hpp"
#include "ids.hpp"
#include "tcp_proxy.hpp"
#include "test_support.hpp"
#include "transfer_fixture.hpp"

namespace velnor {
namespace {

namespace json = boost::json;
using test::run_task;

enum class Fault {
  RefusedBeforeSending,
  NoServer,
  NotAuthorized,
  CutAfterSending,
  OldServer,
  NoFreeClient,
  NoFreeLongClient,
  PermitLapses,
  WriteProtected,
  RefusedThenLapses,
  RefusedThenNoClient,
  InvalidInput,
  Nothing,
};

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
    case Fault::OldServer:
      return "a server too old for the filter";
    case Fault::NoFreeClient:
      return "no free client";
    case Fault::PermitLapses:
      return "the allowance ends while the write waits";
    case Fault::WriteProtected:
      return "write protected";
    case Fault::NoFreeLongClient:
      return "no free client of the long-lived pool";
    case Fault::RefusedThenLapses:
      return "the server refused the first step, then the allowance ends";
    case Fault::RefusedThenNoClient:
      return "the server refused the first step, then no client is free";
    case Fault::InvalidInput:
      return "invalid input on a write-protected connection";
    case Fault::Nothing:
      return "nothing in the way";
  }
  return "";
}

class ChangeOutcomes;

// One change under one fault. `args` gives the command's arguments on the
// connection `id`; `large` asks for a change of at least 32 KiB (the row of
// the driver's own refusal). `sent` is the command the driver sends for it,
// `checked` the lookup sent before it ("" for none). `prepare`, when given,
// readies the server's side for the fault before the row runs. `refusal` is
// what the server answers a connection without a login.
struct Refusal {
  std::int32_t code;
  std::string code_name;
  // Words of the server's own message.
  std::string words;
};
const Refusal kUnauthorized{13, "Unauthorized", "authentication"};

struct Row {
  using Args = std::function<json::object(ChangeOutcomes&, const std::string& id, bool large)>;
  using Prepare = std::function<void(ChangeOutcomes&, Fault)>;
  std::string change;
  Fault fault;
  std::string command;
  std::string sent;
  std::string checked;
  Args args;
  Prepare prepare;
  Refusal refusal = kUnauthorized;
  // Invalid input, or no free client for a write of documents: the reason
  // the change answers; nothing in the way: its status word.
  std::string expected;
};

class ChangeOutcomes : public test::TransferFixture {
 protected:
  ChangeOutcomes() { secured_ = true; }
  // One pool per connection: a socket time-out of the connection's own.
  std::string options() override { return AdminFixture::options() + "&socketTimeoutMS=30000"; }

  void SetUp() override {
    TransferFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    small_proxy_ = std::make_unique<testing::TcpProxy>(server_->port());
    small_proxy_->rewrite_replies(
        {"hello", "isMaster", "ismaster"}, [](const driver::Document& reply) {
          driver::Document out;
          bson_copy_to_excluding_noinit(&reply.get(), out.mut(), "maxBsonObjectSize", nullptr);
          BSON_APPEND_INT32(out.mut(), "maxBsonObjectSize", 1024);
          return out;
        });
    const std::string address = "127.0.0.1:" + std::to_string(small_proxy_->port()) + "/";
    small_ = save_and_connect("outcomes", "mongodb://" + credentials() + address + options());
    guest_ = save_and_connect("outcomes", "mongodb://127.0.0.1:" + std::to_string(proxy_->port()) +
                                              "/?socketTimeoutMS=30000");
    old_proxy_ = std::make_unique<testing::TcpProxy>(server_->port());
    old_proxy_->rewrite_replies(
        {"hello", "isMaster", "ismaster"}, [](const driver::Document& reply) {
          driver::Document out;
          bson_copy_to_excluding_noinit(&reply.get(), out.mut(), "maxWireVersion", nullptr);
          BSON_APPEND_INT32(out.mut(), "maxWireVersion", 9);
          return out;
        });
    old_ = save_and_connect("outcomes", "mongodb://" + credentials() + "127.0.0.1:" +
                                            std::to_string(old_proxy_->port()) + "/" + options());
    single_ = save_and_connect("outcomes", "mongodb://" + credentials() +
                                               "127.0.0.1:" + std::to_string(proxy_->port()) + "/" +
                                               options() + "&maxPoolSize=1");
    // A replica set of one member: the server, as this proxy tells the
    // driver in every hello it forwards, its primary until secondary_ is
    // set. Every hello is answered, by the real server.
    set_proxy_ = std::make_unique<testing::TcpProxy>(server_->port());
    const std::string member = "127.0.0.1:" + std::to_string(set_proxy_->port());
    set_proxy_->rewrite_replies(
        {"hello", "isMaster", "ismaster"}, [this, member](const driver::Document& reply) {
          const bool secondary = secondary_;
          driver::Document out;
          bson_copy_to_excluding_noinit(&reply.get(), out.mut(), "isWritablePrimary", "ismaster",
                                        "secondary", "setName", "hosts", "me", "primary", nullptr);
          BSON_APPEND_BOOL(out.mut(), "isWritablePrimary", !secondary);
          BSON_APPEND_BOOL(out.mut(), "ismaster", !secondary);
          BSON_APPEND_BOOL(out.mut(), "secondary", secondary);
          BSON_APPEND_UTF8(out.mut(), "setName", "outcomes");
          bson_t hosts;
          BSON_APPEND_ARRAY_BEGIN(out.mut(), "hosts", &hosts);
          BSON_APPEND_UTF8(&hosts, "0", member.c_str());
          bson_append_array_end(out.mut(), &hosts);
          BSON_APPEND_UTF8(out.mut(), "me", member.c_str());
          return out;
        });
    unselectable_ = save_and_connect("outcomes", "mongodb://" + credentials() + member + "/" +
                                                     options() + "&replicaSet=outcomes");
    if (!state_.copy_jobs) state_.copy_jobs = std::make_shared<CopyJobs>(state_.claims);
    ASSERT_FALSE(HasFailure());
  }

  void TearDown() override {
    if (proxy_) proxy_->refuse(false);
    if (small_proxy_) small_proxy_->release();
    if (old_proxy_) old_proxy_->release();
    if (set_proxy_) set_proxy_->release();
    if (state_.registry) {
      state_.registry->set_write_pause({});
      for (const auto& id : {guest_, small_, old_, single_, unselectable_}) {
        if (id.empty()) continue;
        (void)run_task(state_.registry->disconnect(id));
        (void)run_task(state_.registry->remove(id));
      }
    }
    TransferFixture::TearDown();
  }

  // Whether the owner's connection reaches the server again: after a cut the
  // first command finds a closed socket (and is not sent again); the driver
  // connects anew for the next one.
  bool reaches_server() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (run_task(state_.registry->list_databases(id_))) return true;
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
        return unselectable_;
      case Fault::RefusedThenLapses:
      case Fault::RefusedThenNoClient:
      case Fault::InvalidInput:
      case Fault::Nothing:
      case Fault::CutAfterSending:
      case Fault::PermitLapses:
      case Fault::WriteProtected:
      case Fault::NoFreeLongClient:
        return id_;
      case Fault::OldServer:
        return old_;
      case Fault::NoFreeClient:
        return single_;
    }
    return {};
  }
  testing::TcpProxy& proxy_of(Fault fault) {
    if (fault == Fault::OldServer) return *old_proxy_;
    if (fault == Fault::NoServer) return *set_proxy_;
    return fault == Fault::RefusedBeforeSending ? *small_proxy_ : *proxy_;
  }

  // The reason a refusal of the program's own gives for the row's change.
  static std::string reason(const Row& row) {
    switch (row.fault) {
      case Fault::OldServer:
        return document_edit::kNeedsGetField;
      case Fault::NoFreeClient:
        return row.expected;
      default:
        return {};
    }
  }

  // Takes the one client of the pool of `single_` for a query whose answer
  // the proxy holds, until release_client().
  void hold_only_client() {
    proxy_->hold_reply("listDatabases");
    holder_ = std::async(std::launch::async,
                         [this] { return run_task(state_.registry->list_databases(single_)); });
    EXPECT_TRUE(proxy_->wait_for_held_replies(1));
  }
  void release_client() {
    proxy_->release();
    if (holder_.valid()) (void)holder_.get();
  }

  const WritePolicy& policy() const { return state_.registry->write_policy(); }

  // Takes every client of the owner's long-lived pool (index changes run on
  // it) that is free now.
  void hold_long_clients() {
    using namespace std::chrono_literals;
    for (;;) {
      auto popped = long_client_->pop(0ms);
      if (!popped) break;
      held_.push_back(std::move(*popped));
    }
  }
  // Frees the clients the test holds and waits until every command that was
  // waiting for one has had it and ended: the long-lived client is then
  // referred to only as before the fault (by the connection and the test).
  // Not one of those late commands may reach the server.
  void free_and_watch() {
    const std::size_t before = proxy_->received().size();
    held_.clear();
    // Not a time limit: a guard against a hang, far above any real wait.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (long_client_.use_count() > long_baseline_) {
      ASSERT_LT(std::chrono::steady_clock::now(), guard) << "a command still holds the client";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto received = proxy_->received();
    for (std::size_t k = before; k < received.size(); ++k) {
      const std::string& name = received[k].name;
      EXPECT_TRUE(name != "createIndexes" && name != "dropIndexes" && name != "collMod" &&
                  name != "update")
          << name << " reached the server after its change had answered";
    }
  }
  // Runs `act` at the second write pause of each change (the first is
  // before its first command): from the second step on.
  void on_second_pause(std::function<void()> act) {
    state_.registry->set_write_pause([this, act = std::move(act)] {
      if (++pauses_ == 2) act();
    });
  }
  // Revokes every allowance of the owner's connection: the permit of a
  // change in flight lapses.
  std::function<void()> revoke() {
    return [this] { EXPECT_TRUE(policy().revoke(id_)); };
  }

  // Puts the fault in place for the rows that follow, once.
  void enter(Fault fault) {
    using namespace std::chrono_literals;
    switch (fault) {
      case Fault::NoServer:
        secondary_ = true;
        set_proxy_->cut();
        // The first command after the cut finds the closed socket; the
        // driver then asks the member again, and it answers as a secondary.
        EXPECT_FALSE(run_task(state_.registry->list_databases(unselectable_)));
        break;
      case Fault::InvalidInput:
        EXPECT_TRUE(policy().set(id_, Protection{true, {}, {}}));
        break;
      case Fault::RefusedThenLapses:
        EXPECT_TRUE(policy().set(id_, Protection{true, {}, {}}));
        on_second_pause(revoke());
        break;
      case Fault::RefusedThenNoClient: {
        // The create has all the time it needs; the drop waits for a client
        // at most its own second.
        state_.registry->set_index_limits({60s, 60s, 1s});
        auto job = run_task(state_.registry->job_client(id_));
        ASSERT_TRUE(job);
        long_client_ = std::move(job->client);
        long_baseline_ = long_client_.use_count();
        on_second_pause([this] { hold_long_clients(); });
        break;
      }
      case Fault::WriteProtected:
      case Fault::PermitLapses:
        EXPECT_TRUE(policy().set(id_, Protection{true, {}, {}}));
        if (fault == Fault::PermitLapses) {
          state_.registry->set_write_pause(revoke());
          jobs_->set_worker_gate(revoke());
        }
        break;
      case Fault::NoFreeLongClient: {
        state_.registry->set_index_limits({30s, 1s, 1s});
        // An index change runs on the connection's long-lived pool.
        auto job = run_task(state_.registry->job_client(id_));
        ASSERT_TRUE(job);
        long_client_ = std::move(job->client);
        long_baseline_ = long_client_.use_count();
        hold_long_clients();
        EXPECT_FALSE(held_.empty());
        break;
      }
      default:
        break;
    }
  }
  void leave(Fault fault) {
    switch (fault) {
      case Fault::NoServer:
        secondary_ = false;
        break;
      case Fault::InvalidInput:
        EXPECT_TRUE(policy().set(id_, Protection{}));
        break;
      case Fault::RefusedThenLapses:
        state_.registry->set_write_pause({});
        EXPECT_TRUE(policy().revoke(id_));
        EXPECT_TRUE(policy().set(id_, Protection{}));
        break;
      case Fault::RefusedThenNoClient:
        state_.registry->set_write_pause({});
        free_and_watch();
        long_client_.reset();
        state_.registry->set_index_limits({});
        break;
      case Fault::WriteProtected:
      case Fault::PermitLapses:
        state_.registry->set_write_pause({});
        jobs_->set_worker_gate({});
        EXPECT_TRUE(policy().revoke(id_));
        EXPECT_TRUE(policy().set(id_, Protection{}));
        break;
      case Fault::NoFreeLongClient:
        free_and_watch();
        long_client_.reset();
        state_.registry->set_index_limits({});
        break;
      default:
        break;
    }
  }

  // The change's outcome: the command's answer, or for an import the
  // outcome its finished job records.
  json::value outcome_of(const Row& row, const json::object& args) {
    if (row.command == "start_collection_copy") return copied(row, args);
    if (row.command == "start_document_transfer") {
      const json::object status = transfer(args);
      const json::value* recorded = status.if_contains("outcome");
      EXPECT_NE(recorded, nullptr) << json::serialize(status);
      return recorded != nullptr ? *recorded : json::value();
    }
    const bridge::Answer answer = call(row.command, args);
    EXPECT_TRUE(answer.ok) << answer.json;
    if (!answer.ok) return {};
    return json::parse(answer.json);
  }

  // A copy's outcome: the one its record holds once it has ended, else the
  // record itself. When the allowance is to lapse, it is revoked while the
  // copy reads the source's listing, after the copy took its permit.
  json::value copied(const Row& row, const json::object& args) {
    const bool mid_way = row.fault == Fault::PermitLapses;
    if (mid_way) proxy_->hold_reply("listCollections");
    const bridge::Answer started = call(row.command, args);
    EXPECT_TRUE(started.ok) << started.json;
    if (mid_way) {
      if (started.ok) {
        EXPECT_TRUE(proxy_->wait_for_held_replies(1));
        revoke()();
      }
      proxy_->release();
    }
    if (!started.ok) return {};
    const json::object first = json::parse(started.json).as_object();
    const json::object last = copy_finished(std::string(first.at("jobId").as_string()));
    // Every word of the record is for the page.
    EXPECT_EQ(json::serialize(last).find(write_policy::kMarker), std::string::npos)
        << json::serialize(last);
    const json::value* recorded = last.if_contains("outcome");
    return recorded != nullptr ? *recorded : json::value(last);
  }
  json::object copy_finished(const std::string& job_id) {
    // Not a time limit: a guard against a hang, far above any real copy.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < guard) {
      const bridge::Answer answer = call("collection_copy_status", {});
      EXPECT_TRUE(answer.ok) << answer.json;
      if (!answer.ok) return {};
      const json::value all = json::parse(answer.json);
      for (const auto& s : all.as_array()) {
        const json::object& status = s.as_object();
        if (status.at("jobId").as_string() != job_id) continue;
        const std::string word(status.at("status").as_string());
        if (word != "starting" && word != "running") return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "copy " << job_id << " did not end";
    return {};
  }

  // Runs one row and checks the outcome its fault calls for.
  void check(const Row& row) {
    SCOPED_TRACE(row.change + ", " + fault_name(row.fault));
    const std::string id = connection(row.fault);
    testing::TcpProxy& proxy = proxy_of(row.fault);
    if (row.prepare) row.prepare(*this, row.fault);
    pauses_ = 0;
    if (row.fault == Fault::PermitLapses || row.fault == Fault::RefusedThenLapses) {
      // Lifted for this change; revoked while it waits to be sent.
      EXPECT_TRUE(policy().allow(Scope::make(id_), 5));
    }
    const json::object args = row.args(*this, id, row.fault == Fault::RefusedBeforeSending);
    if (row.fault == Fault::NoFreeClient) hold_only_client();
    const std::size_t before = proxy.received().size();
    json::value parsed;
    if (row.fault == Fault::CutAfterSending) {
      proxy.hold_reply(row.sent);
      auto pending = std::async(std::launch::async, [&] { return outcome_of(row, args); });
      EXPECT_TRUE(proxy.wait_for_held_replies(1));
      proxy.cut();
      parsed = pending.get();
      proxy.release();
    } else {
      parsed = outcome_of(row, args);
    }
    if (row.fault == Fault::NoFreeClient) release_client();
    proxy.clear_answers();
    const std::string shown = json::serialize(parsed);
    ASSERT_TRUE(parsed.is_object()) << shown;
    // Protection's words, never its internal marker.
    EXPECT_EQ(shown.find(write_policy::kMarker), std::string::npos) << shown;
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
    const auto count = [&](const std::string& name) {
      std::size_t n = 0;
      for (const auto& message : during) n += message.name == name;
      return n;
    };
    switch (row.fault) {
      case Fault::RefusedBeforeSending:
      case Fault::NoServer: {
        EXPECT_EQ(text("status"), "not_sent") << shown;
        EXPECT_TRUE(member("code").is_null()) << shown;
        EXPECT_FALSE(text("message").empty()) << shown;
        // Not one message of the change: only the driver's own heartbeats
        // (with no server, the handshakes of connections the proxy closes)
        // and the lookup before it.
        const bool lookups = row.fault != Fault::NoServer;
        EXPECT_EQ(bytes_besides(during, lookups ? row.checked : ""), 0u) << shown;
        break;
      }
      case Fault::WriteProtected:
      case Fault::PermitLapses: {
        EXPECT_EQ(text("status"), "blocked") << shown;
        EXPECT_TRUE(member("code").is_null()) << shown;
        // Protection's own reason, whichever the page then shows it in.
        const std::string_view reason = row.fault == Fault::WriteProtected
                                            ? write_policy::kProtected
                                            : write_policy::kPermissionChanged;
        EXPECT_NE(text("message").find(write_policy::reason(reason)), std::string::npos) << shown;
        if (row.fault == Fault::WriteProtected) {
          // Refused before anything: not even a lookup.
          EXPECT_EQ(bytes_besides(during, ""), 0u) << shown;
        } else {
          EXPECT_EQ(count(row.sent), 0u) << shown;
        }
        break;
      }
      case Fault::RefusedThenLapses:
      case Fault::RefusedThenNoClient: {
        // The server's refusal of the create: a clash with the old index.
        EXPECT_EQ(text("status"), "rejected") << shown;
        EXPECT_TRUE(member("code") == json::value(85) || member("code") == json::value(86))
            << shown;
        const std::string why = row.fault == Fault::RefusedThenLapses
                                    ? write_policy::reason(write_policy::kPermissionChanged)
                                    : std::string(indexes::kTimedOutBeforeSending);
        EXPECT_NE(text("message").find(why), std::string::npos) << shown;
        EXPECT_EQ(count("createIndexes"), 1u) << shown;
        EXPECT_EQ(count("dropIndexes"), 0u) << shown;
        break;
      }
      case Fault::InvalidInput:
        EXPECT_EQ(text("status"), "not_sent") << shown;
        EXPECT_TRUE(member("code").is_null()) << shown;
        EXPECT_EQ(text("message"), row.expected) << shown;
        EXPECT_EQ(bytes_besides(during, ""), 0u) << shown;
        break;
      case Fault::Nothing:
        EXPECT_EQ(text("status"), row.expected) << shown;
        EXPECT_TRUE(member("code").is_null()) << shown;
        EXPECT_EQ(count(row.sent), 1u) << shown;
        break;
      case Fault::NoFreeLongClient:
        EXPECT_EQ(text("status"), "not_sent") << shown;
        EXPECT_TRUE(member("code").is_null()) << shown;
        // An index change in its own words; a write of documents as every
        // such write says it.
        EXPECT_EQ(text("message"),
                  row.expected.empty() ? indexes::kTimedOutBeforeSending : row.expected)
            << shown;
        EXPECT_EQ(count(row.sent), 0u) << shown;
        break;
      case Fault::NotAuthorized:
        EXPECT_EQ(text("status"), "rejected") << shown;
        EXPECT_EQ(member("code"), json::value(row.refusal.code)) << shown;
        EXPECT_EQ(text("codeName"), row.refusal.code_name) << shown;
        // FerretDB's own words.
        EXPECT_NE(text("message").find(row.refusal.words), std::string::npos) << shown;
        if (row.checked.empty()) {
          EXPECT_EQ(count(row.sent), 1u) << shown;
        } else {
          // Refused at the lookup: the change itself was never sent.
          EXPECT_EQ(count(row.checked), 1u) << shown;
          EXPECT_EQ(count(row.sent), 0u) << shown;
        }
        break;
      case Fault::CutAfterSending:
        EXPECT_EQ(text("status"), "unknown") << shown;
        EXPECT_EQ(count(row.sent), 1u) << shown;
        EXPECT_TRUE(reaches_server());
        break;
      case Fault::OldServer:
      case Fault::NoFreeClient: {
        EXPECT_EQ(text("status"), "not_sent") << shown;
        EXPECT_TRUE(member("code").is_null()) << shown;
        EXPECT_EQ(text("message"), reason(row)) << shown;
        // Nothing of the change: the driver's own heartbeats at most.
        for (const auto& message : during) {
          EXPECT_TRUE(message.name == "hello" || message.name == "isMaster" ||
                      message.name == "ismaster")
              << message.name << " reached the server: " << shown;
        }
        break;
      }
    }
  }

  // The bytes of the messages besides the driver's heartbeats and the
  // lookup `checked` ("" for none).
  static std::size_t bytes_besides(const std::vector<testing::TcpProxy::Message>& messages,
                                   const std::string& checked) {
    std::size_t bytes = 0;
    for (const auto& message : messages) {
      const bool heartbeat =
          message.name == "hello" || message.name == "isMaster" || message.name == "ismaster";
      const bool lookup = !checked.empty() && message.name == checked;
      if (!(heartbeat || lookup)) bytes += message.bytes;
    }
    return bytes;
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
  // A name of its own for each row.
  static std::string fresh(const std::string& lead) {
    return lead + "_" + ids::new_uuid_v4().substr(0, 8);
  }
  // A collection that exists on the server, put there past the proxy.
  std::string existing_collection(const std::string& database) {
    const std::string name = fresh("c");
    auto popped = direct_->pop();
    EXPECT_TRUE(popped);
    if (!popped) return name;
    mongoc_collection_t* coll =
        mongoc_client_get_collection((*popped)->get(), database.c_str(), name.c_str());
    bson_t doc = BSON_INITIALIZER;
    BSON_APPEND_INT32(&doc, "_id", 1);
    EXPECT_TRUE(mongoc_collection_insert_one(coll, &doc, nullptr, nullptr, nullptr));
    bson_destroy(&doc);
    mongoc_collection_destroy(coll);
    return name;
  }

  // A collection with the index a_1 ({a: 1}), put there past the proxy.
  std::string indexed_collection() {
    const std::string name = existing_collection(database_);
    auto popped = direct_->pop();
    EXPECT_TRUE(popped);
    if (!popped) return name;
    auto command = driver::Document::from_json(
        R"({"createIndexes": ")" + name + R"(", "indexes": [{"key": {"a": 1}, "name": "a_1"}]})");
    EXPECT_TRUE(command);
    if (command) {
      auto created = (*popped)->command(database_.c_str(), command->get());
      EXPECT_TRUE(created) << (created ? "" : created.error().message);
    }
    return name;
  }

  static std::vector<Row> rows();

  std::unique_ptr<testing::TcpProxy> small_proxy_;
  std::unique_ptr<testing::TcpProxy> old_proxy_;
  // The clients of the owner's pool the test holds.
  std::vector<driver::PooledClientPtr> held_;
  // The owner's long-lived client, and how many hold it while no command
  // runs.
  std::shared_ptr<const driver::Client> long_client_;
  long long_baseline_ = 0;
  std::unique_ptr<testing::TcpProxy> set_proxy_;
  std::atomic<bool> secondary_{false};
  std::atomic<int> pauses_{0};
  std::string unselectable_;
  std::string guest_;
  std::string small_;
  std::string old_;
  std::string single_;
  std::future<Result<std::vector<std::string>>> holder_;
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

  // Namespaces. Each looks its target up first: a drop or rename finds the
  // collection or database a row put there, a create finds a fresh name free.
  const auto new_collection = [](C& f, const std::string& id, bool) {
    return json::object{{"id", id}, {"database", f.database_}, {"collection", fresh("c")}};
  };
  const auto new_database = [](C&, const std::string& id, bool) {
    return json::object{{"id", id}, {"database", fresh("outcomes")}, {"collection", "c"}};
  };
  const auto drop_collection = [](C& f, const std::string& id, bool) {
    const std::string name = f.existing_collection(f.database_);
    return json::object{{"id", id},
                        {"database", f.database_},
                        {"collection", name},
                        {"confirmation", f.database_ + "." + name}};
  };
  const auto drop_database = [](C& f, const std::string& id, bool) {
    const std::string database = fresh("outcomes");
    (void)f.existing_collection(database);
    return json::object{{"id", id}, {"database", database}, {"confirmation", database}};
  };
  const auto rename_collection = [](C& f, const std::string& id, bool) {
    return json::object{{"id", id},
                        {"database", f.database_},
                        {"collection", f.existing_collection(f.database_)},
                        {"newName", fresh("renamed")}};
  };

  // Views. FerretDB has no views: a view to redefine or drop is listed by
  // the proxy when the change is to reach the server (the other faults stop
  // at the lookup, before any view is needed).
  const auto view = [](const char* action) {
    return [action = std::string(action)](C& f, const std::string& id, bool) {
      json::object request{{"id", id},
                           {"database", f.database_},
                           {"name", action == "create" ? fresh("v") : "v"},
                           {"action", action},
                           {"source", "c"},
                           {"pipeline", "[{$match: {s: 'x'}}]"},
                           {"collation", ""}};
      if (action != "create") {
        // The definition as get_view answers the listed view.
        request["expected"] = json::parse(
            R"({"type":"object","fields":[{"name":"viewOn","value":{"type":"string",)"
            R"("value":"c"}},{"name":"pipeline","value":{"type":"array","values":[]}}]})");
      }
      return json::object{{"request", request}};
    };
  };
  const auto list_view = [](C& f, Fault fault) {
    if (fault != Fault::CutAfterSending && fault != Fault::PermitLapses) return;
    f.proxy_of(fault).answer_command(
        "listCollections", R"({"cursor": {"id": {"$numberLong": "0"}, "ns": ")" + f.database_ +
                               R"(.$cmd.listCollections", "firstBatch": [{"name": "v", "type": )"
                               R"("view", "options": {"viewOn": "c", "pipeline": []}, "info": )"
                               R"({"readOnly": true}}]}, "ok": 1.0})");
  };

  const auto create_index = [](C& f, const std::string& id, bool) {
    json::object args = f.target(id);
    args["definition"] = test::index_definition();
    return args;
  };
  const auto drop_index = [](C& f, const std::string& id, bool) {
    json::object args = f.target(id);
    args["name"] = "a_1";
    return args;
  };
  // An index rebuilt under a new name: the new one is built first.
  const auto rebuild_index = [](C& f, const std::string& id, bool) {
    json::object args = f.target(id);
    args["collection"] = f.indexed_collection();
    args["name"] = "a_1";
    args["definition"] = test::index_definition({{"name", "a_renamed"}});
    return args;
  };
  const auto hide_index = [](C& f, const std::string& id, bool) {
    json::object args = f.target(id);
    args["name"] = "a_1";
    args["hidden"] = true;
    args["expireAfterSeconds"] = nullptr;
    return args;
  };

  // Users and roles, on "admin". FerretDB has no role commands: a custom
  // role to redefine or drop is listed by the proxy when the change is to
  // reach the server.
  const auto access = [](const char* kind, const char* action) {
    return
        [kind = std::string(kind), action = std::string(action)](C&, const std::string& id, bool) {
          json::object edit{{"kind", kind}, {"action", action}, {"name", fresh(kind)}};
          edit["definition"] = action == "drop" ? "" : "{ roles: [] }";
          if (action == "create" && kind == "user") edit["password"] = ids::new_uuid_v4();
          if (action == "create" && kind == "role") {
            edit["definition"] =
                "{ roles: [], privileges: [{ resource: { db: 'shop', collection: '' }, actions: "
                "['find'] }] }";
          }
          return json::object{{"id", id}, {"database", "admin"}, {"edit", edit}};
        };
  };
  const auto list_role = [](C& f, Fault fault) {
    if (fault != Fault::CutAfterSending && fault != Fault::PermitLapses) return;
    f.proxy_of(fault).answer_command(
        "rolesInfo", R"({"roles": [{"role": "r", "db": "admin", "isBuiltin": false}], "ok": 1.0})");
  };

  // A copy of a collection of one document into a new one.
  const auto copy = [](C& f, const std::string& id, bool) {
    json::object request{{"sourceId", id},
                         {"sourceDatabase", f.database_},
                         {"sourceCollection", f.existing_collection(f.database_)},
                         {"targetId", id},
                         {"targetDatabase", f.database_},
                         {"targetCollection", fresh("copy")},
                         {"mode", "new"},
                         {"onDuplicate", nullptr}};
    return json::object{{"request", request}};
  };

  // An import of one record: its job's status records what its batch came to.
  const auto import = [](C& f, const std::string& id, bool large) {
    const std::string path = f.file(fresh("import") + ".jsonl");
    test::write_bytes(
        path, R"({"_id": ")" + ids::new_uuid_v4() + R"(", "s": ")" + filler(large) + "\"}\n");
    json::object request = f.request("import", "jsonLines", path, "c");
    request["id"] = id;
    return request;
  };

  struct Change {
    const char* name;
    const char* command;
    const char* sent;
    const char* checked;
    Row::Args args;
    // The faults the change can meet; every fault when empty.
    std::vector<Fault> faults = {};
    Refusal refusal = kUnauthorized;
    Row::Prepare prepare = {};
  };
  // No row of the driver's refusal: it sizes only the documents of an insert, update or delete.
  const std::vector<Fault> unsized = {Fault::NotAuthorized, Fault::CutAfterSending,
                                      Fault::NoServer};
  // FerretDB has no role commands, and it looks a command up before it asks
  // for a login: a connection without one is refused the role command (or
  // the role lookup) as a command not found, a definite refusal told in the
  // server's code and words all the same.
  const Refusal no_role_commands{59, "CommandNotFound", "no such command"};
  const std::vector<Change> changes = {
      {"save a document", "save_document", "update", "", save},
      {"delete a document", "delete_document", "delete", "", remove},
      {"insert a document", "insert_document", "insert", "", insert},
      {"bulk update", "bulk_update", "update", "", set},
      {"bulk rename", "bulk_rename", "update", "", rename},
      {"create a collection", "create_collection", "create", "listCollections", new_collection,
       unsized},
      {"create a database", "create_database", "create", "listDatabases", new_database, unsized},
      {"drop a collection", "drop_collection", "drop", "listCollections", drop_collection, unsized},
      {"drop a database", "drop_database", "dropDatabase", "listDatabases", drop_database, unsized},
      {"rename a collection", "rename_collection", "renameCollection", "listCollections",
       rename_collection, unsized},
      {"create a view", "change_view", "create", "listCollections", view("create"), unsized},
      {"redefine a view", "change_view", "collMod", "listCollections", view("update"), unsized,
       kUnauthorized, list_view},
      {"drop a view", "change_view", "drop", "listCollections", view("drop"), unsized,
       kUnauthorized, list_view},
      {"create an index", "create_index", "createIndexes", "", create_index, unsized},
      {"drop an index", "drop_index", "dropIndexes", "", drop_index, unsized},
      {"rebuild an index", "rebuild_index", "createIndexes", "listIndexes", rebuild_index, unsized},
      {"hide an index", "modify_index", "collMod", "", hide_index, unsized},
      {"create a user", "change_access", "createUser", "", access("user", "create"), unsized},
      {"update a user", "change_access", "updateUser", "", access("user", "update"), unsized},
      {"drop a user", "change_access", "dropUser", "", access("user", "drop"), unsized},
      {"create a role", "change_access", "createRole", "", access("role", "create"), unsized,
       no_role_commands},
      {"update a role", "change_access", "updateRole", "rolesInfo", access("role", "update"),
       unsized, no_role_commands, list_role},
      {"drop a role", "change_access", "dropRole", "rolesInfo", access("role", "drop"), unsized,
       no_role_commands, list_role},
      {"import a record", "start_document_transfer", "insert", "", import},
      {"copy a collection", "start_collection_copy", "insert", "", copy},
  };
  // Protection and the lapsing permit meet every change; the held long-lived
  // pool, the index commands that wait for a client under their own limit.
  const auto meets = [](const Change& change, Fault fault) {
    const std::string command = change.command;
    // A copy is a job of its own, whose faults other than protection its
    // own tests cover.
    if (command == "start_collection_copy") {
      return fault == Fault::WriteProtected || fault == Fault::PermitLapses;
    }
    switch (fault) {
      case Fault::WriteProtected:
      case Fault::PermitLapses:
        return true;
      case Fault::NoFreeLongClient:
        // A bulk write waits for a client of that pool as long as any write
        // waits for one.
        return command == "create_index" || command == "drop_index" || command == "modify_index" ||
               command == "bulk_update" || command == "bulk_rename";
      default:
        return change.faults.empty() ||
               std::find(change.faults.begin(), change.faults.end(), fault) != change.faults.end();
    }
  };
  // What a write of documents given up for want of a free client says: the
  // same words for each, with its own name ("" for the index changes).
  const auto given_up = [](const std::string& command) -> std::string {
    if (command == "save_document")
      return "The save waited too long for the connection and was given up.";
    if (command == "delete_document")
      return "The delete waited too long for the connection and was given up.";
    if (command == "insert_document")
      return "The insert waited too long for the connection and was given up.";
    if (command == "bulk_update" || command == "bulk_rename")
      return "The bulk update waited too long for the connection and was given up.";
    return "";
  };
  std::vector<Row> out;
  // The program's own refusals before sending, for the writes of one
  // document. An insert needs no filter: an older server takes it.
  for (Fault fault : {Fault::OldServer, Fault::NoFreeClient}) {
    for (const auto& change : changes) {
      const std::string command = change.command;
      const bool one_document = command == "save_document" || command == "delete_document" ||
                                (command == "insert_document" && fault != Fault::OldServer);
      if (!one_document) continue;
      out.push_back({change.name, fault, change.command, change.sent, change.checked, change.args,
                     change.prepare, change.refusal,
                     fault == Fault::NoFreeClient ? given_up(command) : ""});
    }
  }
  for (Fault fault :
       {Fault::NotAuthorized, Fault::RefusedBeforeSending, Fault::CutAfterSending, Fault::NoServer,
        Fault::WriteProtected, Fault::PermitLapses, Fault::NoFreeLongClient}) {
    for (const auto& change : changes) {
      if (!meets(change, fault)) continue;
      out.push_back({change.name, fault, change.command, change.sent, change.checked, change.args,
                     change.prepare, change.refusal,
                     fault == Fault::NoFreeLongClient ? given_up(change.command) : ""});
    }
  }

  // A rebuild under a new name whose new index clashes with the old one:
  // the server refuses the create, and the old one has to go first.
  for (Fault fault : {Fault::RefusedThenLapses, Fault::RefusedThenNoClient}) {
    out.push_back({"rebuild an index",
                   fault,
                   "rebuild_index",
                   "createIndexes",
                   "listIndexes",
                   rebuild_index,
                   {},
                   kUnauthorized,
                   ""});
  }

  // Invalid input, each refused in the words for it before protection (on
  // for the whole connection) is asked.
  const auto with = [](Row::Args base, json::object changes) {
    return [base = std::move(base), changes = std::move(changes)](C& f, const std::string& id,
                                                                  bool large) {
      json::object args = base(f, id, large);
      for (const auto& [key, value] : changes) args[key] = value;
      return args;
    };
  };
  const std::string nul("c\0d", 3);
  const std::string bad_collection = "invalid MongoDB collection name";
  struct Invalid {
    const char* name;
    const char* command;
    Row::Args args;
    std::string reason;
  };
  const std::vector<Invalid> invalid = {
      {"bulk update of a path with a leading $", "bulk_update",
       with(set, {{"path", json::array{"$s"}}}), bulk_update::kBadSegment},
      {"bulk rename to a name with a full stop", "bulk_rename", with(rename, {{"name", "b.c"}}),
       std::string(bulk_update::kInvalidNewName) + bulk_update::kBadSegment},
      {"bulk update of a collection whose name holds a NUL", "bulk_update",
       with(set, {{"collection", nul}}), bad_collection},
      {"bulk rename in a collection whose name holds a NUL", "bulk_rename",
       with(rename, {{"collection", nul}}), bad_collection},
      {"create an index on a collection whose name holds a NUL", "create_index",
       with(create_index, {{"collection", nul}}), bad_collection},
      {"drop an index of the collection ..", "drop_index", with(drop_index, {{"collection", ".."}}),
       bad_collection},
      {"hide an index of a collection whose name ends in a full stop", "modify_index",
       with(hide_index, {{"collection", "c."}}), bad_collection},
      {"rebuild an index of a collection whose name holds a NUL", "rebuild_index",
       with(rebuild_index, {{"collection", nul}}), bad_collection},
  };
  for (const auto& change : invalid) {
    out.push_back({change.name,
                   Fault::InvalidInput,
                   change.command,
                   "",
                   "",
                   change.args,
                   {},
                   kUnauthorized,
                   change.reason});
  }

  // What must not be caught: valid changes with nothing in the way. FerretDB
  // cannot run the filter a bulk change scopes itself with ($and in $expr):
  // the proxy answers its update as a server that ran it answers, once the
  // valid change was sent.
  const auto ran = [](C& f, Fault fault) {
    f.proxy_of(fault).answer_command("update", R"({"n": 1, "nModified": 1, "ok": 1.0})");
  };
  const std::vector<Change> valid = {
      {"bulk update", "bulk_update", "update", "", set, {}, kUnauthorized, ran},
      {"bulk rename", "bulk_rename", "update", "", rename, {}, kUnauthorized, ran},
      {"create an index on a collection whose name holds full stops", "create_index",
       "createIndexes", "", with(create_index, {{"collection", "with.full.stops"}})},
      {"copy a collection", "start_collection_copy", "insert", "", copy},
  };
  for (const auto& change : valid) {
    const std::string command = change.command;
    out.push_back({change.name, Fault::Nothing, change.command, change.sent, change.checked,
                   change.args, change.prepare, kUnauthorized,
                   command == "start_collection_copy" ? "completed" : "applied"});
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

namespace velnor {
namespace {

// The identity of a collection whose name holds a NUL is refused: the name
// would be cut at the NUL and another collection's identity answered.
TEST_F(ChangeOutcomes, CollectionIdentityChecksTheCollectionName) {
  const std::string name = existing_collection(database_);
  const auto identity = [&](const std::string& collection) {
    return call("collection_identity",
                {{"id", id_}, {"database", database_}, {"collection", collection}});
  };
  const bridge::Answer plain = identity(name);
  ASSERT_TRUE(plain.ok) << plain.json;
  EXPECT_NE(plain.json, "null");
  const bridge::Answer cut = identity(name + std::string(1, '\0') + "other");
  EXPECT_FALSE(cut.ok) << cut.json;
}

}  // namespace
}  // namespace velnor
