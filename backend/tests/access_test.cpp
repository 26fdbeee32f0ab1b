// Users and custom roles. The command builder's rules need no server. The
// commands run through the dispatcher against a FerretDB server of their own
// started with its new authentication (the only mode in which FerretDB 1.24
// manages users): it creates, updates and drops users with `roles: []`,
// answers 238 for other roles, and has no role commands at all (59). The
// role lists, built-in roles, stored credentials, write-concern errors and
// uncertain codes come from the test proxy in MongoDB 7.0's reply shapes,
// read by the real driver; the proxy also holds replies so that a reconnect
// during the role check and the send's time limit happen for real.
// Passwords are made up at run time; none is written in this file.
#include "db/access.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>

#include "admin_fixture.hpp"
#include "db/write_policy.hpp"
#include "ferretdb_server.hpp"
#include "ids.hpp"
#include "server_refusals.hpp"

namespace velnor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::string made_up_password() { return ids::new_uuid_v4(); }

AccessEdit edit(AccessKind kind, AccessAction action, std::string name, std::string definition,
                std::optional<std::string> password = std::nullopt) {
  return AccessEdit{kind, action, std::move(name), std::move(definition), std::move(password)};
}

std::vector<std::string> keys_of(const driver::Document& document) {
  std::vector<std::string> out;
  bson_iter_t it;
  if (bson_iter_init(&it, &document.get())) {
    while (bson_iter_next(&it)) out.emplace_back(bson_iter_key(&it));
  }
  return out;
}

TEST(AccessRules, Databases) {
  for (const std::string& name :
       std::vector<std::string>{"local", "", std::string(64, 'd'), "a b", "a.b", "a/b", "a\\b",
                                "a\"b", std::string("a\0b", 3)}) {
    auto valid = access::validate_database(name);
    ASSERT_FALSE(valid) << name;
    EXPECT_EQ(valid.error(), access::kBadDatabase) << name;
  }
  for (const std::string& name :
       std::vector<std::string>{"$external", "Local", "admin", std::string(63, 'd')}) {
    EXPECT_TRUE(access::validate_database(name)) << name;
  }
}

TEST(AccessRules, InfoCommands) {
  const std::vector<std::pair<driver::Document, std::string>> cases = {
      {access::info_command(AccessKind::User, "admin", std::nullopt),
       R"({ "usersInfo" : 1, "maxTimeMS" : 15000, "showCredentials" : false })"},
      {access::info_command(AccessKind::Role, "admin", std::nullopt),
       R"({ "rolesInfo" : 1, "maxTimeMS" : 15000, "showBuiltinRoles" : true })"},
      {access::info_command(AccessKind::User, "shop", ""),
       R"({ "usersInfo" : { "user" : "", "db" : "shop" }, "maxTimeMS" : 15000, )"
       R"("showCredentials" : false, "showPrivileges" : true, "showAuthenticationRestrictions" : true })"},
      {access::info_command(AccessKind::Role, "shop", "r"),
       R"({ "rolesInfo" : { "role" : "r", "db" : "shop" }, "maxTimeMS" : 15000, )"
       R"("showBuiltinRoles" : true, "showPrivileges" : true, "showAuthenticationRestrictions" : true })"},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(command.json(), expected);
}

TEST(AccessRules, BuildCommandRefusals) {
  const auto user = AccessKind::User;
  const auto role = AccessKind::Role;
  const auto create = AccessAction::Create;
  const auto update = AccessAction::Update;
  const auto drop = AccessAction::Drop;
  const std::string password = made_up_password();
  struct Case {
    std::string database;
    AccessEdit edit;
    std::string_view refusal;
  };
  const std::vector<Case> cases = {
      {"local", edit(user, drop, "u", ""), access::kBadDatabase},
      {"admin", edit(user, update, "", "{}", password), access::kBadName},
      {"admin", edit(role, drop, std::string(1025, 'n'), ""), access::kBadName},
      {"admin", edit(user, drop, std::string("a\0b", 3), ""), access::kBadName},
      {"$external", edit(role, drop, "r", ""), access::kExternalRole},
      {"$external", edit(role, create, "r", "{ roles: [], privileges: [] }"),
       access::kExternalRole},
      {"$external", edit(role, update, "r", "{ roles: [] }"), access::kExternalRole},
      {"admin", edit(user, create, std::string(1025, 'n'), "{ roles: [] }", password),
       access::kBadName},
      {"admin", edit(user, update, "u", std::string(1048577, ' ')), access::kDefinitionTooLarge},
      {"admin", edit(user, update, "u", "[]"), access::kBadDefinition},
      {"admin", edit(user, update, "u", "{ roles: "), access::kBadDefinition},
      {"admin", edit(user, update, "u", "{ privileges: [] }"), access::kUnsupportedOptions},
      {"admin", edit(user, update, "u", "{ pwd: 'x' }"), access::kUnsupportedOptions},
      {"admin", edit(role, update, "r", "{ user: 'x' }"), access::kUnsupportedOptions},
      {"admin", edit(role, update, "r", "{ mechanisms: [] }"), access::kUnsupportedOptions},
      {"admin", edit(user, update, "u", "{ roles: {} }"), access::kBadTypes},
      {"admin", edit(user, update, "u", "{ customData: [] }"), access::kBadTypes},
      {"admin", edit(user, update, "u", "{ roles: ['read'] }"), access::kBadRole},
      {"admin", edit(user, update, "u", "{ roles: [{ role: 'read', db: 'shop', extra: 1 }] }"),
       access::kBadRole},
      {"admin", edit(user, update, "u", "{ roles: [{ role: 'read' }] }"), access::kBadRole},
      {"admin", edit(user, update, "u", "{ roles: [{ role: '', db: 'shop' }] }"), access::kBadRole},
      {"admin", edit(user, create, "u", "{}", password), access::kMissingOnCreate},
      {"admin", edit(role, create, "r", "{ roles: [] }"), access::kMissingOnCreate},
      {"admin", edit(role, update, "r", "{}", password), access::kBadPassword},
      {"$external", edit(user, create, "u", "{ roles: [] }", password), access::kBadPassword},
      {"admin", edit(user, update, "u", "{}", ""), access::kBadPassword},
      {"admin", edit(user, update, "u", "{}", std::string(65537, 'p')), access::kBadPassword},
      {"admin", edit(user, create, "u", "{ roles: [] }"), access::kNeedsPassword},
      {"admin", edit(user, update, "u", "{}"), access::kNothingToSave},
  };
  for (const auto& c : cases) {
    auto built = access::build_command(c.database, c.edit);
    ASSERT_FALSE(built) << c.refusal;
    EXPECT_EQ(built.error(), c.refusal);
    EXPECT_EQ(built.error().find(password), std::string::npos);
  }
}

TEST(AccessRules, BuildCommandDocuments) {
  const auto user = AccessKind::User;
  const auto role = AccessKind::Role;
  const std::string concern = R"("writeConcern" : { "w" : "majority", "wtimeout" : 10000 } })";
  // Drops look at neither the definition nor the password.
  auto built = access::build_command(
      "admin", edit(role, AccessAction::Drop, "r", "not a document", made_up_password()));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->json(), R"({ "dropRole" : "r", )" + concern);
  built = access::build_command("$external", edit(user, AccessAction::Create, "CN=x",
                                                  "{ roles: [{ role: 'read', db: 'shop' }] }"));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->json(), R"({ "createUser" : "CN=x", "roles" : [ { "role" : "read", "db" : )"
                           R"("shop" } ], )" +
                               concern);
  built = access::build_command(
      "admin", edit(role, AccessAction::Create, "r", "{ privileges: [], roles: [] }"));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->json(),
            R"({ "createRole" : "r", "privileges" : [  ], "roles" : [  ], )" + concern);
  // Fields in the order written, then the password, then the write concern.
  const std::string password(65536, 'p');
  built = access::build_command(
      "admin", edit(user, AccessAction::Create, "u",
                    "{ mechanisms: ['SCRAM-SHA-256'], customData: { team: 1 }, roles: [], "
                    "authenticationRestrictions: [] }",
                    password));
  ASSERT_TRUE(built);
  EXPECT_EQ(keys_of(*built),
            (std::vector<std::string>{"createUser", "mechanisms", "customData", "roles",
                                      "authenticationRestrictions", "pwd", "writeConcern"}));
  bson_iter_t pwd;
  ASSERT_TRUE(bson_iter_init_find(&pwd, &built->get(), "pwd"));
  EXPECT_EQ(bson_iter_utf8(&pwd, nullptr), password);
}

// A FerretDB server that manages users, behind the fixture's proxy.
class AccessCommands : public test::AdminFixture {
 protected:
  AccessCommands() { secured_ = true; }

  void SetUp() override {
    AdminFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    recorder_->names = {"usersInfo", "rolesInfo",  "createUser", "updateUser",
                        "dropUser",  "createRole", "updateRole", "dropRole"};
  }

  bridge::Answer info(const std::string& database, const std::string& kind,
                      std::optional<std::string> name = std::nullopt) {
    json::object args{{"id", id_}, {"database", database}, {"kind", kind}};
    if (name) args["name"] = *name;
    return call("access_info", args);
  }
  // The names of the users or roles an answer lists.
  static std::vector<std::string> names(const bridge::Answer& answer, const char* member) {
    std::vector<std::string> out;
    if (!answer.ok) return out;
    // Held by name: a range over a temporary's member would outlive it.
    const json::value parsed = json::parse(answer.json);
    for (const auto& value : parsed.as_array()) {
      for (const auto& field : value.at("fields").as_array()) {
        if (field.at("name") == member) out.emplace_back(field.at("value").at("value").as_string());
      }
    }
    return out;
  }
  std::string change(const std::string& database, AccessKind kind, AccessAction action,
                     const std::string& name, const std::string& definition,
                     std::optional<std::string> password = std::nullopt) {
    json::object edit{{"kind", kind == AccessKind::User ? "user" : "role"},
                      {"action", action == AccessAction::Create   ? "create"
                                 : action == AccessAction::Update ? "update"
                                                                  : "drop"},
                      {"name", name},
                      {"definition", definition}};
    if (password) edit["password"] = *password;
    auto answer = call("change_access", {{"id", id_}, {"database", database}, {"edit", edit}});
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.json;
  }
  static std::string outcome(std::string_view status, std::string_view message) {
    // Write protection's refusal is told without the marker that opens it.
    const std::string shown =
        status == "blocked" ? write_policy::reason(message) : std::string(message);
    return R"({"status":")" + std::string(status) + R"(","message":)" +
           json::serialize(json::string(shown)) + "}";
  }
  static std::string outcome(std::string_view status) {
    return R"({"status":")" + std::string(status) + R"("})";
  }
  // An answer as "status (code N): message", the code's name aside (FerretDB
  // and MongoDB name some codes differently); "status: message" without a
  // code.
  static std::string brief(const std::string& answer) {
    const auto value = json::parse(answer).as_object();
    std::string out(value.at("status").as_string());
    if (const auto* code = value.if_contains("code")) {
      out += " (code " + std::to_string(code->to_number<std::int64_t>()) + ")";
      EXPECT_FALSE(value.at("codeName").as_string().empty()) << answer;
    }
    if (const auto* message = value.if_contains("message"))
      out += ": " + std::string(message->as_string());
    return out;
  }
  // Whether `uri`'s credentials log in: a ping after the handshake.
  static bool logs_in(const std::string& uri) {
    auto client = driver::Client::create(uri, {});
    if (!client) return false;
    auto popped = (*client)->pop();
    if (!popped) return false;
    return static_cast<bool>(
        (*popped)->command("admin", driver::Document::from_json(R"({"ping": 1})")->get()));
  }
  // The names of recorded commands (a user command's body is withheld by the
  // driver and recorded as its name alone).
  static std::vector<std::string> names_of(const std::vector<std::string>& commands) {
    std::vector<std::string> out;
    for (const auto& command : commands) {
      const json::value parsed = json::parse(command);
      const auto& object = parsed.as_object();
      out.emplace_back(object.empty() ? std::string("(empty)")
                                      : std::string(object.begin()->key()));
    }
    return out;
  }
  std::vector<std::string> sent_names() { return names_of(recorder_->taken()); }
};

TEST_F(AccessCommands, ReadingUsersAndRoles) {
  EXPECT_EQ(names(info("admin", "user"), "user"), std::vector<std::string>{"root"});
  auto sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            R"({ "usersInfo" : { "$numberInt" : "1" }, "maxTimeMS" : { "$numberInt" : "15000" }, )"
            R"("showCredentials" : false })");
  EXPECT_EQ(names(info("admin", "user", "root"), "user"), std::vector<std::string>{"root"});
  EXPECT_EQ(info("admin", "user", "nobody").json, "[]");
  EXPECT_EQ(info("$external", "user").json, "[]");
  recorder_->taken();
  for (const std::string& database : std::vector<std::string>{"local", "", std::string(64, 'd')}) {
    EXPECT_EQ(error_of(info(database, "user")), access::kBadDatabase) << database;
  }
  EXPECT_TRUE(recorder_->taken().empty());
  // FerretDB has no rolesInfo.
  EXPECT_EQ(error_of(info("admin", "role")),
            "Could not read users and roles: no such command: 'rolesInfo' (code 59 "
            "CommandNotFound).");

  // A server that sends stored credentials anyway: removed, the rest in its
  // order.
  proxy_->answer_command("usersInfo", R"({"users": [{"_id": "admin.u", "credentials":
      {"SCRAM-SHA-256": {"iterationCount": 15000, "salt": "c2FsdA=="}}, "user": "u", "db": "admin",
      "roles": []}], "ok": 1.0})");
  const auto stripped = info("admin", "user");
  ASSERT_TRUE(stripped.ok) << stripped.json;
  const auto fields = json::parse(stripped.json).at(0).at("fields").as_array();
  std::vector<std::string> order;
  for (const auto& field : fields) order.emplace_back(field.at("name").as_string());
  EXPECT_EQ(order, (std::vector<std::string>{"_id", "user", "db", "roles"}));
  proxy_->answer_command("rolesInfo", R"({"roles": [
      {"role": "read", "db": "admin", "isBuiltin": true, "roles": [], "inheritedRoles": []},
      {"role": "auditor", "db": "admin", "isBuiltin": false, "roles": [{"role": "read", "db": "admin"}]}],
      "ok": 1.0})");
  EXPECT_EQ(names(info("admin", "role"), "role"), (std::vector<std::string>{"read", "auditor"}));

  const std::vector<std::pair<std::string, std::string_view>> broken = {
      {R"({"ok": 1.0})", access::kNoList},
      {R"({"users": {}, "ok": 1.0})", access::kNoList},
      {R"({"users": [{"user": "a"}, 5], "ok": 1.0})", access::kInvalid},
      {R"({"users": [{"user": "a", "x": {"$symbol": "s"}}], "ok": 1.0})", access::kUnsupported},
      {R"({"ok": 0.0, "errmsg": "no", "code": 13, "codeName": "Unauthorized"})",
       "Not authorized. The connection needs MongoDB user/role administration privileges (code "
       "13)."},
      {R"({"ok": 0.0, "errmsg": "no", "code": 51003, "codeName": "X"})",
       "The user already exists (code 51003)."},
  };
  for (const auto& [reply, text] : broken) {
    proxy_->answer_command("usersInfo", reply);
    EXPECT_EQ(error_of(info("admin", "user")), text) << reply;
  }
  proxy_->clear_answers();
  proxy_->cut();
  proxy_->refuse(true);
  EXPECT_EQ(error_of(info("admin", "user")), access::kReadFailed);
  proxy_->refuse(false);
}

TEST_F(AccessCommands, UsersLive) {
  const std::string password = made_up_password();
  EXPECT_EQ(change("admin", AccessKind::User, AccessAction::Create, "u1",
                   "{ roles: [], mechanisms: ['SCRAM-SHA-256'] }", password),
            outcome("applied"));
  EXPECT_EQ(names(info("admin", "user", "u1"), "user"), std::vector<std::string>{"u1"});
  EXPECT_EQ(brief(change("admin", AccessKind::User, AccessAction::Create, "u1", "{ roles: [] }",
                         password)),
            "rejected (code 51003): User \"u1@admin\" already exists");
  // The server's own words (FerretDB's name a value of its own in them,
  // which changes from run to run).
  EXPECT_EQ(brief(change("admin", AccessKind::User, AccessAction::Create, "u2",
                         "{ roles: [{ role: 'read', db: 'shop' }] }", password))
                .rfind("rejected (code 238): createUser: support for field ", 0),
            0u);

  const std::string renewed = made_up_password();
  EXPECT_EQ(change("admin", AccessKind::User, AccessAction::Update, "u1", "{}", renewed),
            outcome("applied"));
  EXPECT_TRUE(logs_in(server_->uri("u1:" + renewed + "@", "?authSource=admin")));
  EXPECT_FALSE(logs_in(server_->uri("u1:" + password + "@", "?authSource=admin")));
  EXPECT_EQ(brief(change("admin", AccessKind::User, AccessAction::Update, "nobody", "{}", renewed)),
            "rejected (code 11): User nobody@admin not found");

  EXPECT_EQ(change("admin", AccessKind::User, AccessAction::Drop, "u1", ""), outcome("applied"));
  EXPECT_EQ(info("admin", "user", "u1").json, "[]");
  EXPECT_EQ(brief(change("admin", AccessKind::User, AccessAction::Drop, "u1", "")),
            "rejected (code 11): User 'u1@admin' not found");
  // libmongoc's command monitoring leaves out user commands' bodies: only
  // the names are seen, never a password. Each change went out once.
  const auto sent = recorder_->taken();
  for (const auto& command : sent) {
    EXPECT_EQ(command.find(password), std::string::npos);
    EXPECT_EQ(command.find(renewed), std::string::npos);
  }
  EXPECT_EQ(names_of(sent), (std::vector<std::string>{"createUser", "usersInfo", "createUser",
                                                      "createUser", "updateUser", "updateUser",
                                                      "dropUser", "usersInfo", "dropUser"}));

  // Refused before anything is sent: the rules, and write protection.
  EXPECT_EQ(change("admin", AccessKind::User, AccessAction::Create, "u3", "{ roles: [] }"),
            outcome("not_sent", access::kNeedsPassword));
  ASSERT_TRUE(state_.registry->write_policy().set(id_, Protection{false, {"shop"}, {}}));
  EXPECT_EQ(change("admin", AccessKind::User, AccessAction::Drop, "root", ""),
            outcome("blocked", write_policy::kProtected));
  EXPECT_TRUE(recorder_->taken().empty());
}

TEST_F(AccessCommands, RolesAndBuiltinRoles) {
  const std::string concern =
      R"("writeConcern" : { "w" : "majority", "wtimeout" : { "$numberInt" : "10000" } } })";
  // A change the server refused, in its words.
  const auto refused = [](const char* command) {
    return R"({"status":"rejected","code":59,"codeName":"CommandNotFound","message":"no such )"
           R"(command: ')" +
           std::string(command) + R"('"})";
  };
  // The role check refused: the change itself was never sent, and the
  // server's words say why.
  const std::string no_role = refused("rolesInfo");
  EXPECT_EQ(
      change("admin", AccessKind::Role, AccessAction::Create, "r", "{ roles: [], privileges: [] }"),
      refused("createRole"));
  EXPECT_EQ(recorder_->taken(),
            (std::vector<std::string>{
                R"({ "createRole" : "r", "roles" : [  ], "privileges" : [  ], )" + concern}));
  // FerretDB's missing rolesInfo stops an update or drop at its check.
  EXPECT_EQ(change("admin", AccessKind::Role, AccessAction::Drop, "r", ""), no_role);
  EXPECT_EQ(sent_names(), std::vector<std::string>{"rolesInfo"});

  // A custom role as MongoDB lists it: the change is sent and FerretDB
  // refuses it.
  proxy_->answer_command(
      "rolesInfo", R"({"roles": [{"role": "r", "db": "admin", "isBuiltin": false}], "ok": 1.0})");
  EXPECT_EQ(change("admin", AccessKind::Role, AccessAction::Drop, "r", "{ not a document"),
            refused("dropRole"));
  EXPECT_EQ(
      change("admin", AccessKind::Role, AccessAction::Update, "r",
             "{ privileges: [{ resource: { db: 'shop', collection: '' }, actions: ['find'] }] }"),
      refused("updateRole"));
  // Each change reads the role first, then sends its one command.
  auto sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].rfind(R"({ "rolesInfo" : )", 0), 0u) << sent[0];
  EXPECT_EQ(sent[2].rfind(R"({ "rolesInfo" : )", 0), 0u) << sent[2];
  sent = {sent[1], sent[3]};
  EXPECT_EQ(sent[0], R"({ "dropRole" : "r", )" + concern);
  EXPECT_EQ(sent[1], R"({ "updateRole" : "r", "privileges" : [ { "resource" : { "db" : "shop", )"
                     R"("collection" : "" }, "actions" : [ "find" ] } ], )" +
                         concern);
  // A built-in role is never sent a change.
  proxy_->answer_command(
      "rolesInfo", R"({"roles": [{"role": "read", "db": "admin", "isBuiltin": true}], "ok": 1.0})");
  for (const auto action : {AccessAction::Update, AccessAction::Drop}) {
    EXPECT_EQ(change("admin", AccessKind::Role, action, "read", "{ roles: [] }"),
              outcome("not_sent", access::kBuiltin));
  }
  EXPECT_EQ(sent_names(), (std::vector<std::string>{"rolesInfo", "rolesInfo"}));
}

TEST_F(AccessCommands, AfterTheSend) {
  const std::string password = made_up_password();
  const auto create = [&] {
    return change("admin", AccessKind::User, AccessAction::Create, "u", "{ roles: [] }", password);
  };
  const std::string unknown = outcome("unknown");
  proxy_->answer_command("createUser", R"({"ok": 1.0, "writeConcernError": {"code": 64,
      "codeName": "WriteConcernFailed", "errmsg": "waiting for replication timed out"}})");
  EXPECT_EQ(create(), R"({"status":"unknown","code":64,"codeName":"WriteConcernFailed",)"
                      R"("message":"waiting for replication timed out"})");
  for (int code :
       {6, 7, 50, 64, 89, 91, 100, 189, 262, 9001, 10107, 11600, 11601, 11602, 13435, 13436}) {
    proxy_->answer_command("createUser", R"({"ok": 0.0, "errmsg": "uncertain", "code": )" +
                                             std::to_string(code) + R"(, "codeName": "X"})");
    EXPECT_EQ(brief(create()), "unknown (code " + std::to_string(code) + "): uncertain") << code;
  }
  proxy_->answer_command("createUser",
                         R"({"ok": 0.0, "errmsg": "bad", "code": 2, "codeName": "BadValue"})");
  EXPECT_EQ(create(), R"({"status":"rejected","code":2,"codeName":"BadValue","message":"bad"})");
  proxy_->clear_answers();

  // Codes that prove nothing ran, for a create and a drop: rejected, with
  // the server's code and its own words.
  const auto drop = [&] { return change("admin", AccessKind::User, AccessAction::Drop, "u", ""); };
  const std::vector<std::pair<std::string, std::function<std::string()>>> changes = {
      {"createUser", create}, {"dropUser", drop}};
  for (const auto& [command, act] : changes) {
    for (const auto& refusal : test::kNothingRanRefusals) {
      const int code = refusal.code;
      const std::string message = "refused as " + refusal.name + " by the server";
      proxy_->answer_command(command, test::refusal_reply(refusal, message));
      EXPECT_EQ(act(), R"({"status":"rejected","code":)" + std::to_string(code) +
                           R"(,"codeName":")" + refusal.name + R"(","message":")" + message +
                           R"("})")
          << command << " " << code;
    }
    proxy_->clear_answers();
  }
  EXPECT_EQ(info("admin", "user", "u").json, "[]");

  // The connection cut while the server's reply is on its way back: whether
  // the change was made, the answer cannot know (FerretDB may end its work
  // with the connection); nothing is sent again.
  for (const auto& [command, act] : changes) {
    recorder_->taken();
    proxy_->hold_reply(command);
    auto pending = std::async(std::launch::async, act);
    ASSERT_TRUE(proxy_->wait_for_held_replies(1)) << command;
    proxy_->cut();
    EXPECT_EQ(pending.get(), unknown) << command;
    proxy_->release();
    EXPECT_EQ(sent_names(), std::vector<std::string>{command});
  }
  // A read that finds a socket the cut closed fails (reads by command are not
  // retried); the driver connects again for the next one.
  for (int attempt = 0; attempt < 3 && info("admin", "user", "u").json.front() != '['; ++attempt) {
  }
  (void)change("admin", AccessKind::User, AccessAction::Drop, "u", "");

  // A reply held past the send's limit: unknown, although the server
  // created the user; it is not sent again.
  state_.registry->set_access_limits({20s, 1s});
  recorder_->taken();
  proxy_->hold_reply("createUser");
  EXPECT_EQ(create(), unknown);
  proxy_->release();
  EXPECT_EQ(sent_names(), std::vector<std::string>{"createUser"});
  EXPECT_EQ(names(info("admin", "user", "u"), "user"), std::vector<std::string>{"u"});
  state_.registry->set_access_limits({});

  // A reconnect, or a permission that ends, while the role check is held:
  // nothing is sent.
  proxy_->rewrite_replies({"rolesInfo"}, [](const driver::Document&) {
    return *driver::Document::from_json(R"({"roles": [], "ok": 1.0})");
  });
  auto& policy = state_.registry->write_policy();
  const std::vector<std::pair<std::function<void()>, std::string>> meanwhile = {
      {[&] { ASSERT_TRUE(test::run_task(state_.registry->connect(id_))); },
       outcome("not_sent", access::kConnectionChanged)},
      {[&] { ASSERT_TRUE(policy.revoke(id_)); },
       outcome("blocked", write_policy::kPermissionChanged)},
  };
  ASSERT_TRUE(policy.set(id_, Protection{true, {}, {}}));
  for (const auto& [act, expected] : meanwhile) {
    ASSERT_TRUE(policy.allow(Scope::make(id_), 5));
    recorder_->taken();
    proxy_->hold_reply("rolesInfo");
    auto pending = std::async(std::launch::async, [&] {
      return change("admin", AccessKind::Role, AccessAction::Drop, "r", "");
    });
    ASSERT_TRUE(proxy_->wait_for_held_replies(1));
    act();
    proxy_->release();
    EXPECT_EQ(pending.get(), expected);
    EXPECT_EQ(sent_names(), std::vector<std::string>{"rolesInfo"});
  }
}

TEST_F(AccessCommands, TimeLimits) {
  // A read keeps its full 20 seconds.
  proxy_->hold_reply("usersInfo");
  EXPECT_EQ(error_of(info("admin", "user")), access::kReadTimedOut);
  proxy_->release();
  state_.registry->set_access_limits({1s, 1s});

  // A role check held past its limit: nothing is sent.
  recorder_->taken();
  proxy_->hold_reply("rolesInfo");
  EXPECT_EQ(change("admin", AccessKind::Role, AccessAction::Drop, "r", ""),
            outcome("not_sent", access::kCheckTimedOut));
  // On a loaded machine the check can reach the server only after its limit
  // has ended: its reply is held all the same.
  ASSERT_TRUE(proxy_->wait_for_held_replies(1));
  proxy_->release();
  EXPECT_EQ(sent_names(), std::vector<std::string>{"rolesInfo"});

  // A send still waiting on the driver's thread when its limit ends: it is
  // never sent once that answer was given, so the answer says so.
  std::promise<void> answered;
  auto gate = answered.get_future().share();
  state_.registry->set_write_pause([gate] { gate.wait(); });
  EXPECT_EQ(change("admin", AccessKind::User, AccessAction::Create, "late", "{ roles: [] }",
                   made_up_password()),
            outcome("not_sent", access::kNotSent));
  answered.set_value();
  state_.registry->set_write_pause({});
  EXPECT_EQ(info("admin", "user", "late").json, "[]");
  EXPECT_EQ(sent_names(), std::vector<std::string>{"usersInfo"});
  state_.registry->set_access_limits({});

  // A reconnect while the reply is on its way: the server created the user,
  // but the outcome is unknown.
  proxy_->hold_reply("createUser");
  auto pending = std::async(std::launch::async, [&] {
    return change("admin", AccessKind::User, AccessAction::Create, "during", "{ roles: [] }",
                  made_up_password());
  });
  ASSERT_TRUE(proxy_->wait_for_held_replies(1));
  ASSERT_TRUE(test::run_task(state_.registry->connect(id_)));
  proxy_->release();
  EXPECT_EQ(pending.get(), outcome("unknown"));
  EXPECT_EQ(names(info("admin", "user", "during"), "user"), std::vector<std::string>{"during"});
  EXPECT_EQ(sent_names(), (std::vector<std::string>{"createUser", "usersInfo"}));
}

TEST_F(AccessCommands, BadArguments) {
  const std::string password = made_up_password();
  const std::vector<std::pair<json::object, std::string>> cases = {
      {{{"kind", "user"},
        {"action", "create"},
        {"name", "u"},
        {"definition", "{ roles: [] }"},
        {"password", password},
        {"extra", 1}},
       "unknown field `extra`, expected one of `kind`, `action`, `name`, `definition`, "
       "`password`"},
      {{{"kind", "user"},
        {"action", "delete"},
        {"name", "u"},
        {"definition", password},
        {"password", password}},
       "unknown variant `delete`, expected one of `create`, `update`, `drop`"},
      {{{"kind", "group"}, {"action", "drop"}, {"name", "u"}, {"definition", ""}},
       "unknown variant `group`, expected `user` or `role`"},
      {{{"kind", "user"}, {"action", "drop"}, {"name", "u"}}, "missing field `definition`"},
      {{{"kind", "user"}, {"action", "drop"}, {"name", "u"}, {"definition", ""}, {"password", 7}},
       "invalid type for `password`, expected a string"},
  };
  for (const auto& [edit, reason] : cases) {
    const auto answer = call("change_access", {{"id", id_}, {"database", "admin"}, {"edit", edit}});
    EXPECT_EQ(error_of(answer), "invalid args `edit` for command `change_access`: " + reason);
    EXPECT_EQ(answer.json.find(password), std::string::npos);
  }
  EXPECT_EQ(error_of(call("access_info", {{"id", id_}, {"database", "admin"}, {"kind", "users"}})),
            "invalid args `kind` for command `access_info`: unknown variant `users`, expected "
            "`user` or `role`");
  EXPECT_TRUE(recorder_->taken().empty());
}

}  // namespace
}  // namespace velnor
