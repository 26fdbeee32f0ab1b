// The namespace rules, the outcome of a sent namespace command, the JSON of
// an outcome, the drop claim and the rename check of a listCollections entry.
#include "db/namespaces.hpp"

#include <gtest/gtest.h>

#include "ids.hpp"

namespace velnor {
namespace {

using namespaces::validate;

// A std::string rather than a view, so that the conditional expressions below, which pair it with
// the literal "ok", settle on one string type.
const std::string kFailed(namespaces::kFailed);

// Folds a validation result into one string: "ok" or the error text itself. A test that compares
// it therefore checks both the refusal and its exact wording.
std::string verdict(std::string_view database, std::optional<std::string_view> collection = {},
                    std::optional<std::string_view> confirmation = {}) {
  auto checked = validate(database, collection, confirmation);
  return checked ? "ok" : checked.error();
}

TEST(Namespaces, DatabaseNames) {
  const std::string hangul = "\xEA\xB0\x80";  // U+AC00, three bytes
  // Twenty-one three-byte characters make 63 bytes, which is accepted, and one more "d" makes 64,
  // which is refused. The limit therefore counts bytes and not characters, as the plain 63 and 64
  // letter cases do.
  std::string twenty_one;
  for (int i = 0; i < 21; ++i) twenty_one += hangul;
  struct Case {
    std::string name;
    bool ok;
  };
  // Reserved names are refused whatever their ASCII case, but only as whole names, so "admins" and
  // "local2" pass. Several literals are split before the "b" because a hex escape takes every hex
  // digit that follows and would swallow it. The name with an embedded null needs an explicit
  // length, or it would end at the null and become a plain "a".
  std::vector<Case> cases = {
      {std::string(63, 'd'), true},
      {std::string(64, 'd'), false},
      {"", false},
      {twenty_one, true},
      {twenty_one + "d", false},
      {"caf\xC3\xA9", true},
      {"Admin", false},
      {"LOCAL", false},
      {"Config", false},
      {"admins", true},
      {"local2", true},
      {"conf", true},
      // Only ASCII letters fold: a dotless capital I is another name.
      {"adm\xC4\xB0n", true},
      {"a-b_c#d", true},
      {"a b", false},
      {"a\tb", false},
      {"a\xC2\xA0"
       "b",
       false},  // U+00A0
      {"a\xC2\x85"
       "b",
       false},  // U+0085
      {"a\xE3\x80\x80"
       "b",
       false},  // U+3000
      {"a\xE1\x9A\x80"
       "b",
       false},  // U+1680
      {"a\xE2\x81\x9F"
       "b",
       false},  // U+205F
      {"a\xE2\x80\xA8"
       "b",
       false},  // U+2028
      {"a\xE2\x80\xAF"
       "b",
       false},  // U+202F
      {std::string("a\0b", 3), false},
      {"a\x7f"
       "b",
       false},
      {"a\xC2\x9F"
       "b",
       false},  // U+009F
      {"a\xFF"
       "b",
       false},               // not UTF-8
      {"a\xE3\x80", false},  // cut short
  };
  // Each character stands between two harmless letters, so it alone can be the cause of the
  // refusal.
  for (char forbidden : std::string("/\\.\"$*<>:|?")) {
    cases.push_back({std::string("a") + forbidden + "b", false});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(c.name), c.ok ? "ok" : kFailed) << c.name;
  }
}

TEST(Namespaces, CollectionNamesAndConfirmations) {
  struct Case {
    std::string collection;
    bool ok;
  };
  // The names are tried under the database "db", so the longest one accepted gives a full
  // namespace of 2 + 1 + 232 = 235 bytes. The prefix "system." is refused only in lower case and
  // only at the start. Dots may stand inside a name but not at either end, and "/" and "*" are
  // allowed here although a database name may not hold them.
  const std::vector<Case> cases = {
      {std::string(232, 'c'), true},
      {std::string(233, 'c'), false},
      {"", false},
      {"system.users", false},
      {"System.users", true},
      {"systemusers", true},
      {"my.system.x", true},
      {"a.b", true},
      {".a", false},
      {"a.", false},
      {".", false},
      {"a$b", false},
      {"$", false},
      {"a/b*c", true},
      {"a b", false},
      {"a\xE3\x80\x80", false},
      {std::string("a\0", 2), false},
      {"\x01", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict("db", c.collection), c.ok ? "ok" : kFailed) << c.collection;
  }
  // A confirmation has to equal the full name byte for byte: nothing is trimmed and no case is
  // folded. With a collection given, the database name alone does not confirm it.
  EXPECT_EQ(verdict("db", "coll", "db.coll"), "ok");
  EXPECT_EQ(verdict("db", "coll", "db.coll "), kFailed);
  EXPECT_EQ(verdict("db", "coll", " db.coll"), kFailed);
  EXPECT_EQ(verdict("db", "coll", "DB.coll"), kFailed);
  EXPECT_EQ(verdict("db", "coll", "db"), kFailed);
  // Without a collection the database name is what has to be repeated. An empty confirmation
  // counts as given and wrong, unlike an absent one, which verdict leaves out by default.
  EXPECT_EQ(verdict("db", std::nullopt, "db"), "ok");
  EXPECT_EQ(verdict("db", std::nullopt, "db "), kFailed);
  EXPECT_EQ(verdict("db", std::nullopt, ""), kFailed);
  // The namespace rules still come first.
  EXPECT_EQ(verdict("admin", std::nullopt, "admin"), kFailed);
}

// Builds an error as if the server had answered with this code. The message "refused" shows up in
// the expected JSON wherever a test attaches no reply with words of its own.
driver::Error server_error(std::uint32_t code) {
  return driver::Error{driver::Error::Kind::Server, code, "refused", std::nullopt};
}

// Takes the result by value, so a test can pass either a reply document or an error and both go
// through the same outcome mapping.
std::string mapped(Result<driver::Document, driver::Error> reply) {
  return namespaces::outcome(reply).to_json();
}

TEST(Namespaces, OutcomeOfASentCommand) {
  const std::string unknown = R"({"status":"unknown"})";
  // The parse result is dereferenced without a check, so the literals passed here must be valid
  // JSON.
  auto reply = [](const char* json) { return *driver::Document::from_json(json); };
  EXPECT_EQ(mapped(reply(R"({"ok": 1})")), R"({"status":"applied"})");
  // A reply with "ok": 1 is still not "applied" when it carries a write concern error. The code
  // name is absent from the reply, so it has to come from a lookup of code 64.
  const std::string concern = R"({"status":"unknown","code":64,"codeName":"WriteConcernFailed"})";
  EXPECT_EQ(mapped(reply(R"({"ok": 1, "writeConcernError": {"code": 64}})")), concern);
  // The server's conflicts keep its code and words.
  EXPECT_EQ(
      mapped(server_error(26)),
      R"({"status":"conflict","code":26,"codeName":"NamespaceNotFound","message":"refused"})");
  EXPECT_EQ(mapped(server_error(48)),
            R"({"status":"conflict","code":48,"codeName":"NamespaceExists","message":"refused"})");
  // A code that proves nothing ran: rejected, with the server's own words.
  auto unauthorized = server_error(13);
  // With a reply attached, its errmsg replaces the error's own "refused" in the outcome.
  unauthorized.reply = reply(
      R"({"ok": 0, "code": 13, "codeName": "Unauthorized", "errmsg": "not authorized on db"})");
  EXPECT_EQ(mapped(std::move(unauthorized)),
            R"({"status":"rejected","code":13,"codeName":"Unauthorized",)"
            R"("message":"not authorized on db"})");
  // Only the start of the JSON is compared, because the code name after it differs from code to
  // code.
  for (std::uint32_t code : {2u, 9u, 13u, 20u, 59u, 72u, 73u, 115u, 238u, 11000u}) {
    EXPECT_NE(mapped(server_error(code)).find(R"({"status":"rejected","code":)"), std::string::npos)
        << code;
  }
  EXPECT_EQ(mapped(server_error(238)),
            R"({"status":"rejected","code":238,"codeName":"NotImplemented","message":"refused"})");
  // The driver's own refusal, before anything was sent.
  driver::Error invalid{driver::Error::Kind::Other, MONGOC_ERROR_COMMAND_INVALID_ARG,
                        "invalid document: empty key", std::nullopt, MONGOC_ERROR_COMMAND};
  // The outcome has no code field here: the number belongs to the driver, and shown as a server
  // code it would mislead.
  EXPECT_EQ(mapped(std::move(invalid)),
            R"({"status":"not_sent","message":"invalid document: empty key"})");
  // A code on neither list may have run; what the server said stays with it.
  EXPECT_EQ(mapped(server_error(8000)),
            R"({"status":"unknown","code":8000,"codeName":"","message":"refused"})");
  // A known code name does not make the result certain. The time limit can strike after work has
  // begun, so this stays unknown.
  EXPECT_EQ(mapped(server_error(50)),
            R"({"status":"unknown","code":50,"codeName":"MaxTimeMSExpired","message":"refused"})");
  // Code 9 is rejected when the server sends it, but here the error kind decides first. A broken
  // connection says nothing about whether the command ran, and neither the code nor the message is
  // passed on.
  EXPECT_EQ(mapped(driver::Error{driver::Error::Kind::Network, 9, "closed", std::nullopt}),
            unknown);
  // No server to choose: nothing was written.
  EXPECT_EQ(mapped(driver::Error{driver::Error::Kind::ServerSelection, 13053, "none", {}}),
            R"({"status":"not_sent","message":"none"})");
  // A write-concern failure is uncertain before any code is looked at.
  EXPECT_EQ(mapped(driver::Error{driver::Error::Kind::WriteConcern, 48, "wc", std::nullopt}),
            R"({"status":"unknown","code":48,"codeName":"NamespaceExists","message":"wc"})");
  // Code 13 alone would mean rejected. The write concern error in the reply takes precedence, and
  // the outcome reports its code 64 instead of 13.
  auto with_wce = server_error(13);
  with_wce.reply = reply(R"({"ok": 0, "code": 13, "writeConcernError": {"code": 64}})");
  EXPECT_EQ(mapped(std::move(with_wce)), concern);
}

TEST(Namespaces, DropClaim) {
  JobClaims claims;
  // The claim on collection "x" is held by this variable until the test ends, so the attempts
  // below all run against it.
  auto job = claims.acquire("export", Claim{{Resource::namespace_("c", "a", "x")}, {}});
  ASSERT_TRUE(job);
  // Leaving out the collection claims the whole database, which overlaps the export of "x" inside
  // it and so conflicts.
  auto blocked = namespaces::claim_drop(claims, "c", "a", std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), job_claims::kConflict);
  // A sibling collection does not overlap "x", so this claim succeeds while the export is still
  // held.
  auto beside = namespaces::claim_drop(claims, "c", "a", "y");
  ASSERT_TRUE(beside);
  EXPECT_TRUE(ids::is_uuid_v4(beside->job_id()));
  // The database has the same name, but the first argument differs, so the two do not overlap even
  // though the whole database is claimed.
  auto other = namespaces::claim_drop(claims, "c2", "a", std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_NE(other->job_id(), beside->job_id());
}

TEST(Namespaces, RenameSupported) {
  struct Case {
    const char* entry;
    bool supported;
  };
  // Support needs the exact type "collection" and an options field that is a document. The mere
  // presence of timeseries or encryptedFields in the options rules it out, even when the value is
  // null or empty. The info field is not required, as the second case shows.
  const std::vector<Case> cases = {
      {R"({"name": "c", "type": "collection", "options": {}, "info": {"readOnly": false}})", true},
      {R"({"name": "c", "type": "collection", "options": {"capped": true}})", true},
      {R"({"name": "v", "type": "view", "options": {"viewOn": "c", "pipeline": []}})", false},
      {R"({"name": "t", "type": "timeseries", "options": {"timeseries": {"timeField": "t"}}})",
       false},
      {R"({"name": "t", "type": "collection", "options": {"timeseries": null}})", false},
      {R"({"name": "e", "type": "collection", "options": {"encryptedFields": {}}})", false},
      {R"({"name": "c", "type": "collection"})", false},
      {R"({"name": "c", "type": "collection", "options": 1})", false},
      {R"({"name": "c", "type": "Collection", "options": {}})", false},
      {R"({"name": "c", "options": {}})", false},
  };
  for (const auto& c : cases) {
    auto entry = driver::Document::from_json(c.entry);
    // Stops at a literal that does not parse, since the next line dereferences the entry.
    ASSERT_TRUE(entry) << c.entry;
    EXPECT_EQ(namespaces::rename_supported(entry->get()), c.supported) << c.entry;
  }
}

}  // namespace
}  // namespace velnor
