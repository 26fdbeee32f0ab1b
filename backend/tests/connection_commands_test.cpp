// The saved-connection commands through the dispatcher, on a real data
// directory, the real secret store of the test session and the test server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>

#include "bridge/dispatcher.hpp"
#include "db/connections.hpp"
#include "db/lifecycle.hpp"
#include "db/write_policy.hpp"
#include "ferretdb_server.hpp"
#include "lib.hpp"
#include "platform/app_handle.hpp"
#include "test_support.hpp"

namespace velnor::bridge {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* kPassword = "pw-Zq81vX";
constexpr const char* kUnknown = "5d1e0c2a-7f3b-4e61-8a9d-2c4b6e8f0a13";
constexpr const char* kColorText = "connection colour must be a six-digit hex code (#RRGGBB)";

std::string json_text(std::string_view text) { return json::serialize(json::value(text)); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool has_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// Stands in for the desktop clipboard in tests that run the dispatcher
// without a GTK main loop; the GTK clipboard itself is tested below under the
// test session's virtual display.
class RecordingClipboard : public platform::AppHandle {
 public:
  Status open_uri(const std::string&) override { return fail("no opener here"); }
  std::optional<std::filesystem::path> data_directory() const override { return std::nullopt; }
  void push(std::uint64_t, std::string) override {}
  Result<std::string> read_clipboard_text() override {
    std::lock_guard lock(mutex);
    if (!content) return fail("the clipboard holds no text");
    return *content;
  }
  Status write_clipboard_text(const std::string& text) override {
    std::lock_guard lock(mutex);
    if (refuse_writes) return fail("clipboard unavailable");
    content = text;
    return {};
  }
  std::mutex mutex;
  std::optional<std::string> content;
  bool refuse_writes = false;
};

// The real secret store, with deletions and prompt-free reads that can be made
// to fail and prompt-free reads that can be held: the keyring of the test
// session cannot be made to refuse one call on demand.
struct StoreControl {
  std::atomic<bool> refuse_removes{false};
  std::atomic<bool> refuse_quiet_reads{false};
  std::mutex mutex;
  std::condition_variable changed;
  bool hold_quiet_reads = false;
  int held = 0;
};

class ControlledStore : public CredentialStore {
 public:
  explicit ControlledStore(std::shared_ptr<StoreControl> control) : control_(std::move(control)) {}
  Status set(const std::string& key, const std::string& secret) override {
    return real_.set(key, secret);
  }
  Result<std::string> get(const std::string& key) override { return real_.get(key); }
  Result<std::string> get_without_prompt(const std::string& key) override {
    {
      std::unique_lock lock(control_->mutex);
      ++control_->held;
      control_->changed.notify_all();
      control_->changed.wait(lock, [&] { return !control_->hold_quiet_reads; });
    }
    if (control_->refuse_quiet_reads) return connections::error(ConnectionError::kCredentials);
    return real_.get_without_prompt(key);
  }
  Status remove(const std::string& key) override {
    if (control_->refuse_removes) return connections::error(ConnectionError::kCredentials);
    return real_.remove(key);
  }

 private:
  std::shared_ptr<StoreControl> control_;
  KeychainStore real_;
};

class ConnectionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELNOR_NEEDS(has_session_bus(), "needs the secret store of a private D-Bus session");
    restart();
  }

  // A fresh lifecycle on the same directory, as after a restart of the program.
  void restart() {
    lifecycle::StoreAccess access;
    access.open = [control = control_](const fs::path& directory) {
      return ConnectionRegistry::with_store(directory, std::make_unique<ControlledStore>(control));
    };
    access.credentials = std::make_shared<ControlledStore>(control_);
    state_.registry = ConnectionLifecycle::from_directory(fs::path(dir_.path()), std::move(access));
  }

  // Dispatches and waits for the one answer; the answer's JSON, prefixed
  // "error " for a failure.
  std::string call(const std::string& command, const std::string& args_json = "{}") {
    Dispatcher dispatcher(&state_, &app_, all_bodies());
    dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    dispatcher.dispatch(command, json::parse(args_json).as_object(),
                        [answer](Answer a) { answer->set_value(std::move(a)); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << command;
    Answer a = future.get();
    return a.ok ? a.json : "error " + a.json;
  }

  // Creates a connection and answers its id.
  std::string create(const std::string& name, const std::string& uri,
                     const std::string& extra = "") {
    std::string answer =
        call("create_connection", R"({"draft":{"name":)" + json_text(name) + R"(,"uri":)" +
                                      json_text(uri) + "}" + extra + "}");
    auto parsed = json::parse(answer);
    EXPECT_TRUE(parsed.is_object()) << answer;
    if (!parsed.is_object()) return {};
    return std::string(parsed.at("id").as_string());
  }

  std::string id_args(const std::string& id) { return R"({"id":)" + json_text(id) + "}"; }

  Profiles saved_file() {
    auto profiles = connections::parse_profiles(read_file(dir_.path() / "connections.json"));
    EXPECT_TRUE(profiles);
    return profiles ? *profiles : Profiles{};
  }

  std::size_t allowances_of(const std::string& id) {
    auto locked = state_.registry->write_policy().lock();
    EXPECT_TRUE(locked);
    std::size_t n = 0;
    for (const auto& allowance : (*locked)->allowances) n += allowance.scope.id == id ? 1 : 0;
    return n;
  }

  // Nothing the program wrote holds the password.
  void expect_no_password_in_files() {
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(read_file(entry.path()).find(kPassword), std::string::npos) << entry.path();
    }
  }

  std::shared_ptr<StoreControl> control_ = std::make_shared<StoreControl>();
  test::TempDir dir_;
  ManagedState state_;
  RecordingClipboard app_;
};

TEST_F(ConnectionCommandsTest, CreateListUpdateRecolourRemoveRoundTrip) {
  EXPECT_EQ(call("list_connections"), "[]");
  const std::string alpha_uri = std::string("mongodb://ann:") + kPassword + "@127.0.0.1:27017/app";
  const std::string alpha = create("  alpha ", alpha_uri, R"(,"appearance":{"color":"#A0B0C0"})");
  EXPECT_TRUE(std::regex_match(
      alpha, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // An extra member of a new draft is ignored.
  const std::string zeta = call(
      "create_connection",
      R"({"draft":{"name":"Zeta","uri":"mongodb://h1,h2:27018/?tls=true","note":1},"appearance":{"color":null}})");
  const std::string zeta_id(json::parse(zeta).at("id").as_string());
  EXPECT_EQ(
      zeta,
      R"({"id":")" + zeta_id +
          R"(","name":"Zeta","uriInfo":{"database":null,"hosts":["h1:27017","h2:27018"],"usesTls":true}})");

  const std::string alpha_json =
      R"({"id":")" + alpha +
      R"(","name":"alpha","uriInfo":{"database":"app","hosts":["127.0.0.1:27017"],"usesTls":false},"color":"#a0b0c0"})";
  const std::string zeta_json = zeta;
  // Byte order: upper case before lower case.
  EXPECT_EQ(call("list_connections"), "[" + zeta_json + "," + alpha_json + "]");
  EXPECT_EQ(call("get_connection_uri", id_args(alpha)), json_text(alpha_uri));

  // Name and colour changes without a string: keep, clear, set.
  const std::string base =
      R"({"id":")" + alpha +
      R"(","name":"Alpha 2","uriInfo":{"database":"app","hosts":["127.0.0.1:27017"],"usesTls":false})";
  EXPECT_EQ(call("update_connection", R"({"id":")" + alpha + R"(","draft":{"name":" Alpha 2 "}})"),
            base + R"(,"color":"#a0b0c0"})");
  EXPECT_EQ(
      call("update_connection",
           R"({"id":")" + alpha +
               R"(","draft":{"name":"Alpha 2","uri":null},"appearance":{"color":"#00FF00"}})"),
      base + R"(,"color":"#00ff00"})");
  EXPECT_EQ(call("update_connection",
                 R"({"id":")" + alpha + R"(","draft":{"name":"Alpha 2"},"appearance":{}})"),
            base + "}");
  EXPECT_EQ(call("set_connection_color", R"({"id":")" + alpha + R"(","color":"#ABCDEF"})"),
            base + R"(,"color":"#abcdef"})");
  EXPECT_EQ(call("set_connection_color", R"({"id":")" + alpha + R"(","color":null})"), base + "}");
  EXPECT_EQ(call("set_connection_color", R"({"id":")" + alpha + R"(","color":"#abc"})"),
            "error " + json_text(kColorText));
  EXPECT_EQ(call("set_connection_color",
                 R"({"id":")" + std::string(kUnknown) + R"(","color":"#abcdef"})"),
            "error " + json_text("connection not found"));

  // A new string gets a new secret under a new key; the old one is deleted.
  const std::string new_uri = std::string("mongodb://ann:") + kPassword + "@127.0.0.2:27019/other";
  EXPECT_EQ(
      call("update_connection", R"({"id":")" + alpha + R"(","draft":{"name":"Alpha 2","uri":)" +
                                    json_text(new_uri) + "}}"),
      R"({"id":")" + alpha +
          R"(","name":"Alpha 2","uriInfo":{"database":"other","hosts":["127.0.0.2:27019"],"usesTls":false}})");
  EXPECT_EQ(call("get_connection_uri", id_args(alpha)), json_text(new_uri));
  Profiles profiles = saved_file();
  ASSERT_EQ(profiles.connections.size(), 2u);
  EXPECT_TRUE(profiles.pending_cleanup.empty());
  EXPECT_FALSE(KeychainStore().get(alpha));
  EXPECT_EQ(call("update_connection", R"({"id":")" + std::string(kUnknown) +
                                          R"(","draft":{"name":"x","uri":"mongodb://h"}})"),
            "error " + json_text("connection not found"));

  EXPECT_EQ(call("remove_connection", id_args(alpha)), "true");
  EXPECT_EQ(call("remove_connection", id_args(alpha)), "false");
  EXPECT_EQ(call("remove_connection", id_args(kUnknown)), "false");
  EXPECT_EQ(call("list_connections"), "[" + zeta_json + "]");
  EXPECT_EQ(call("get_connection_uri", id_args(alpha)),
            "error " + json_text("connection not found"));
  for (const auto& connection : profiles.connections) {
    if (connection.id == alpha) {
      EXPECT_FALSE(KeychainStore().get(connection.credential_key()));
    }
  }
  expect_no_password_in_files();
  EXPECT_EQ(call("remove_connection", id_args(zeta_id)), "true");
}

TEST_F(ConnectionCommandsTest, RefusalsComeInOrderAndTouchNothing) {
  const std::string invalid_uri = "error " + json_text("invalid MongoDB URI");
  struct Case {
    std::string command;
    std::string args;
    std::string expected;
  };
  const std::string u = R"("id":")" + std::string(kUnknown) + R"(",)";
  const std::vector<Case> cases = {
      {"update_connection", "{" + u + R"("draft":{"name":"n","extra":1}})",
       "error " + json_text("invalid args `draft` for command `update_connection`: unknown field "
                            "`extra`, expected `name` or `uri`")},
      {"update_connection", "{" + u + R"("draft":{"uri":"mongodb://h"}})",
       "error " +
           json_text("invalid args `draft` for command `update_connection`: missing field `name`")},
      {"update_connection", "{" + u + R"("draft":[]})",
       "error " + json_text("invalid args `draft` for command `update_connection`: invalid type: "
                            "sequence, expected struct ConnectionUpdateDraft")},
      {"create_connection", R"({"draft":{"name":"n"}})",
       "error " +
           json_text("invalid args `draft` for command `create_connection`: missing field `uri`")},
      {"create_connection", R"({"draft":"mongodb://h"})",
       "error " + json_text("invalid args `draft` for command `create_connection`: invalid type: "
                            "string \"mongodb://h\", expected struct ConnectionDraft")},
      {"create_connection", R"({"draft":{"name":5,"uri":"mongodb://h"}})",
       "error " + json_text("invalid args `draft` for command `create_connection`: invalid type: "
                            "integer `5`, expected a string")},
      {"create_connection",
       R"({"draft":{"name":"n","uri":"mongodb://h"},"appearance":{"colour":"#000000"}})",
       "error " + json_text("invalid args `appearance` for command `create_connection`: unknown "
                            "field `colour`, expected `color`")},
      {"create_connection",
       R"({"draft":{"name":"n","uri":"mongodb://h"},"appearance":{"color":1}})",
       "error " + json_text("invalid args `appearance` for command `create_connection`: invalid "
                            "type: integer `1`, expected a string")},
      {"create_connection", R"({"draft":{"name":"n","uri":"mongodb://h"},"appearance":7})",
       "error " + json_text("invalid args `appearance` for command `create_connection`: invalid "
                            "type: integer `7`, expected struct ConnectionAppearance")},
      // The colour is checked before the string, the name before the string.
      {"create_connection", R"({"draft":{"name":"n","uri":"::"},"appearance":{"color":"red"}})",
       "error " + json_text(kColorText)},
      {"update_connection", "{" + u + R"("draft":{"name":"  ","uri":"::"}})",
       "error " + json_text("connection name is required")},
      {"update_connection", "{" + u + R"("draft":{"name":"n","uri":"::"}})", invalid_uri},
      {"update_connection", "{" + u + R"("draft":{"name":"n"},"appearance":{"color":"#12345"}})",
       "error " + json_text(kColorText)},
      {"create_connection", R"({"draft":{"name":"n","uri":""}})", invalid_uri},
      {"create_connection", R"({"draft":{"name":" \t","uri":"mongodb://h"}})",
       "error " + json_text("connection name is required")},
      {"get_connection_uri", "{}",
       "error " + json_text("invalid args `id` for command `get_connection_uri`: command "
                            "get_connection_uri missing required key id")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(call(c.command, c.args), c.expected);
  }
  EXPECT_EQ(call("list_connections"), "[]");
}

TEST_F(ConnectionCommandsTest, ProtectedCreationSavesTheRulesFirst) {
  const std::string id = create("P", "mongodb://h", R"(,"protect":true)");
  {
    auto locked = state_.registry->write_policy().lock();
    ASSERT_TRUE(locked);
    EXPECT_TRUE((*locked)->is_protected(Scope::make(id)));
  }
  EXPECT_EQ(
      call("create_connection", R"({"draft":{"name":"  ","uri":"mongodb://h"},"protect":true})"),
      "error " + json_text("connection name is required"));
  // The rules of the refused connection's id stay behind.
  auto stored = write_policy::read_stored(read_file(dir_.path() / "write-protection.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->protections.size(), 2u);
  EXPECT_EQ(call("remove_connection", id_args(id)), "true");
}

TEST_F(ConnectionCommandsTest, RemovalAndNewStringEndTheLiveSessionAndItsAllowances) {
  auto server = test::mongodb_uri();
  VELNOR_NEEDS(server, "VELNOR_TEST_MONGODB_URI is not set");
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "remove" : "new string");
    // Protected, so that allowances can be granted.
    const std::string id = create("Live", *server, R"(,"protect":true)");
    const std::string other = create("Other", *server, R"(,"protect":true)");
    for (const auto& each : {id, other}) {
      EXPECT_EQ(call("connect_connection", id_args(each)), "null");
      EXPECT_EQ(
          call("allow_writes_temporarily", R"({"scope":{"id":")" + each + R"("},"minutes":5})"),
          "null");
      ASSERT_TRUE(state_.registry->query_sessions()->claim("q-" + each, each));
    }
    const auto revision = state_.registry->write_policy().lock().value()->revision(id);
    // A change without a new string leaves everything running.
    call("update_connection", R"({"id":")" + id + R"(","draft":{"name":"Live 2"}})");
    EXPECT_EQ(allowances_of(id), 1u);
    EXPECT_EQ(state_.registry->query_sessions()->live_count(), 2u);

    if (remove) {
      EXPECT_EQ(call("remove_connection", id_args(id)), "true");
      EXPECT_FALSE(KeychainStore().get(id));
      EXPECT_EQ(call("list_connection_states"), R"([{"id":")" + other + R"(","connected":true}])");
    } else {
      call("update_connection",
           R"({"id":")" + id + R"(","draft":{"name":"Live 2","uri":)" + json_text(*server) + "}}");
      const std::string states = call("list_connection_states");
      EXPECT_NE(states.find(R"({"id":")" + id + R"(","connected":false})"), std::string::npos)
          << states;
      EXPECT_NE(states.find(R"({"id":")" + other + R"(","connected":true})"), std::string::npos);
    }
    EXPECT_EQ(allowances_of(id), 0u);
    EXPECT_GT(state_.registry->write_policy().lock().value()->revision(id), revision);
    EXPECT_EQ(allowances_of(other), 1u);
    EXPECT_EQ(state_.registry->query_sessions()->live_count(), 1u);
    EXPECT_EQ(call("list_databases", id_args(id)),
              "error " + json_text("connection is not connected"));

    call("remove_connection", id_args(id));
    call("remove_connection", id_args(other));
    state_.registry->query_sessions()->invalidate(other);
  }
}

TEST_F(ConnectionCommandsTest, UndeletedOldSecretsStayListedAndTheChangeStands) {
  const std::string first_uri = std::string("mongodb://u:") + kPassword + "@h1/db";
  const std::string gone = create("Gone", first_uri);
  const std::string changed = create("Changed", first_uri);

  // A new string whose old secret cannot be deleted yet.
  control_->refuse_removes = true;
  EXPECT_EQ(
      call("update_connection",
           R"({"id":")" + changed + R"(","draft":{"name":"Changed","uri":"mongodb://h2/x"}})"),
      R"({"id":")" + changed +
          R"(","name":"Changed","uriInfo":{"database":"x","hosts":["h2:27017"],"usesTls":false}})");
  EXPECT_EQ(saved_file().pending_cleanup, std::vector<std::string>{changed});
  EXPECT_TRUE(KeychainStore().get(changed));
  EXPECT_EQ(call("get_connection_uri", id_args(changed)), json_text("mongodb://h2/x"));

  // The next start deletes what is listed.
  control_->refuse_removes = false;
  restart();
  EXPECT_NE(call("list_connections").find(changed), std::string::npos);
  EXPECT_TRUE(saved_file().pending_cleanup.empty());
  EXPECT_FALSE(KeychainStore().get(changed));

  // A removal whose secret cannot be deleted yet.
  control_->refuse_removes = true;
  EXPECT_EQ(call("remove_connection", id_args(gone)), "true");
  Profiles profiles = saved_file();
  ASSERT_EQ(profiles.connections.size(), 1u);
  EXPECT_EQ(profiles.connections[0].id, changed);
  EXPECT_EQ(profiles.pending_cleanup, std::vector<std::string>{gone});
  EXPECT_EQ(call("list_connections").find(gone), std::string::npos);
  control_->refuse_removes = false;
  restart();
  EXPECT_EQ(call("remove_connection", id_args(gone)), "false");
  EXPECT_TRUE(saved_file().pending_cleanup.empty());
  EXPECT_FALSE(KeychainStore().get(gone));
  EXPECT_EQ(call("remove_connection", id_args(changed)), "true");
  expect_no_password_in_files();
}

TEST_F(ConnectionCommandsTest, MatchingFindsEquivalentStringsWithoutTheLifecycleLock) {
  EXPECT_EQ(call("match_connection_uri", R"({"uri":"mongodb://h"})"), "null");
  const std::string id =
      create("M", std::string("mongodb://ann:") + kPassword +
                      "@db.example:27017/app?authSource=admin&retryWrites=false");
  struct Case {
    std::string uri;
    std::string expected;
  };
  const std::string invalid = "error " + json_text("invalid MongoDB URI");
  const std::vector<Case> cases = {
      {std::string("mongodb://ann:") + kPassword +
           "@db.example:27017/app?retryWrites=false&authsource=admin",
       json_text(id)},
      {std::string("mongodb://ann:") + kPassword +
           "@db.example/app?authSource=admin&retryWrites=false",
       json_text(id)},
      {std::string("mongodb://ann:") + kPassword +
           "@db.example:27017/other?authSource=admin&retryWrites=false",
       "null"},
      {"mongodb://ann:wrong@db.example:27017/app?authSource=admin&retryWrites=false", "null"},
      {"", invalid},
      {"mongodb://h/?" + std::string(65536, 'a'), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri.substr(0, 80));
    EXPECT_EQ(call("match_connection_uri", R"({"uri":)" + json_text(c.uri) + "}"), c.expected);
  }
  const std::string candidate = R"({"uri":)" + json_text(cases[0].uri) + "}";

  // Secrets that cannot be read without a prompt: no match.
  control_->refuse_quiet_reads = true;
  EXPECT_EQ(call("match_connection_uri", candidate), "null");
  control_->refuse_quiet_reads = false;

  // While the secret reads wait, the store answers other commands.
  {
    std::lock_guard lock(control_->mutex);
    control_->hold_quiet_reads = true;
    control_->held = 0;
  }
  Dispatcher dispatcher(&state_, &app_, all_bodies());
  dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
  auto answer = std::make_shared<std::promise<Answer>>();
  auto matched = answer->get_future();
  dispatcher.dispatch("match_connection_uri", json::parse(candidate).as_object(),
                      [answer](Answer a) { answer->set_value(std::move(a)); });
  {
    std::unique_lock lock(control_->mutex);
    ASSERT_TRUE(control_->changed.wait_for(lock, std::chrono::seconds(10),
                                           [&] { return control_->held > 0; }));
  }
  EXPECT_NE(call("list_connections").find(id), std::string::npos);
  {
    std::lock_guard lock(control_->mutex);
    control_->hold_quiet_reads = false;
    control_->changed.notify_all();
  }
  ASSERT_EQ(matched.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(matched.get().json, json_text(id));
  EXPECT_EQ(call("remove_connection", id_args(id)), "true");
}

TEST_F(ConnectionCommandsTest, ValidationAnswersTheSummaryThatWouldBeSaved) {
  const std::string invalid = "error " + json_text("invalid MongoDB URI");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mongodb://h:1/db", R"({"database":"db","hosts":["h:1"],"usesTls":false})"},
      {"mongodb://a,b:2", R"({"database":null,"hosts":["a:27017","b:2"],"usesTls":false})"},
      {"mongodb://h/?tls=true", R"({"database":null,"hosts":["h:27017"],"usesTls":true})"},
      {"", invalid},
      {"http://h", invalid},
      {"mongodb+srv://nothing.invalid", invalid},
  };
  for (const auto& [uri, expected] : cases) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(call("validate_connection_uri", R"({"uri":)" + json_text(uri) + "}"), expected);
  }
}

TEST_F(ConnectionCommandsTest, DraftTestsReachTheServerAndChangeNothing) {
  auto server = test::mongodb_uri();
  VELNOR_NEEDS(server, "VELNOR_TEST_MONGODB_URI is not set");
  const std::string unreachable =
      "error " +
      json_text("Could not connect to MongoDB. Check the server, credentials and TLS settings.");
  const test::RefusingPort closed;
  const std::string refused = "mongodb://127.0.0.1:" + std::to_string(closed.port()) + "/";
  const std::string long_text = "mongodb://h/?appName=" + std::string(65536 - 21, 'a');
  ASSERT_EQ(long_text.size(), 65536u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {*server, "null"},
      {refused, unreachable},
      {refused + "?serverSelectionTimeoutMS=500&serverSelectionTryOnce=false", unreachable},
      {"not a connection string",
       "error " + json_text("Invalid MongoDB connection string or DNS lookup failed.")},
      {"mongodb+srv://nothing.invalid",
       "error " + json_text("Invalid MongoDB connection string or DNS lookup failed.")},
      {long_text + "a", "error " + json_text("Connection string exceeds 64 KiB.")},
  };
  for (const auto& [uri, expected] : cases) {
    SCOPED_TRACE(uri.substr(0, 80));
    EXPECT_EQ(call("test_connection_draft", R"({"uri":)" + json_text(uri) + "}"), expected);
  }
  // 65,536 bytes go on to the parse.
  EXPECT_NE(call("test_connection_draft", R"({"uri":)" + json_text(long_text) + "}"),
            "error " + json_text("Connection string exceeds 64 KiB."));
  EXPECT_FALSE(fs::exists(dir_.path() / "connections.json"));
  EXPECT_EQ(call("list_connection_states"), "[]");
}

// Testing details whose password the server turns down says so, in the
// words Connect uses, never the driver's own (which can quote the string).
TEST_F(ConnectionCommandsTest, DraftTestsTellARefusedLoginAsConnectDoes) {
  VELNOR_NEEDS(test::FerretDb::program(), "ferretdb is not installed");
  test::FerretDb secured({"--test-enable-new-auth", "--setup-database=admin",
                          "--setup-username=velnor", "--setup-password=s3cret-pw"});
  ASSERT_TRUE(secured.ready());
  const std::string refused = "error " + json_text(lifecycle::kLoginRefused);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {secured.uri("velnor:s3cret-pw@", "?authSource=admin"), "null"},
      {secured.uri("velnor:not-it@", "?authSource=admin"), refused},
      {secured.uri("nobody:not-it@", "?authSource=admin"), refused},
  };
  for (const auto& [uri, expected] : cases) {
    SCOPED_TRACE(uri);
    const std::string answer = call("test_connection_draft", R"({"uri":)" + json_text(uri) + "}");
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(answer.find("not-it"), std::string::npos);
  }
}

TEST_F(ConnectionCommandsTest, ClipboardOffersOnlyConnectionStrings) {
  const std::string uri = std::string("mongodb://ann:") + kPassword + "@h/app";
  const std::string id = create("C", uri);
  EXPECT_EQ(call("copy_connection_uri", id_args(id)), "null");
  EXPECT_EQ(app_.content, uri);
  EXPECT_EQ(call("copy_connection_uri", id_args(kUnknown)),
            "error " + json_text("connection not found"));
  app_.refuse_writes = true;
  EXPECT_EQ(call("copy_connection_uri", id_args(id)),
            "error " + json_text("Could not write the connection string to the clipboard."));
  app_.refuse_writes = false;

  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"  mongodb://h:1/db \n", json_text("mongodb://h:1/db")},
      {"\tmongodb+srv://cluster.example\r\n", json_text("mongodb+srv://cluster.example")},
      {"MONGODB://h", "null"},
      {"mongodb://", json_text("mongodb://")},
      {"mongodb:/h", "null"},
      {"mongodb://" + std::string(65526, 'h'), json_text("mongodb://" + std::string(65526, 'h'))},
      {"mongodb://" + std::string(65527, 'h') + " ", "null"},
      {" \n ", "null"},
      {"postgres://h", "null"},
      {std::nullopt, "error " + json_text("Could not read text from the clipboard.")},
  };
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content ? content->substr(0, 40) : "no text");
    app_.content = content;
    EXPECT_EQ(call("read_connection_clipboard"), expected);
  }
  EXPECT_EQ(call("remove_connection", id_args(id)), "true");
}

// The desktop clipboard through GTK, on the virtual display of the test
// session: the commands wait on a blocking thread while this thread runs the
// main loop, as the program's GTK thread does.
TEST(ConnectionCommandsClipboard, DesktopClipboardWritesAndReadsThroughGtk) {
  VELNOR_NEEDS(std::getenv("DISPLAY") != nullptr && gtk_init_check(nullptr, nullptr),
               "needs a display");
  platform::DesktopAppHandle app("app.velnor.desktop.test");
  ManagedState state;
  Dispatcher dispatcher(&state, &app, all_bodies());
  dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
  auto run = [&](const std::string& command) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    dispatcher.dispatch(command, {}, [answer](Answer a) { answer->set_value(std::move(a)); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return future.get().json;
  };
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, " mongodb://gtk.example:27017/x\n", -1);
  EXPECT_EQ(run("read_connection_clipboard"), json_text("mongodb://gtk.example:27017/x"));
  // Written from another thread, read back by GTK here.
  auto done = std::make_shared<std::promise<Status>>();
  auto written = done->get_future();
  std::thread writer(
      [&app, done] { done->set_value(app.write_clipboard_text("mongodb://written/")); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (written.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  writer.join();
  EXPECT_TRUE(written.get());
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "mongodb://written/");
  g_free(text);
}

}  // namespace
}  // namespace velnor::bridge
