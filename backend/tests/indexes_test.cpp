// The index editor's definition: its reader, the rules and order of the
// createIndexes specification, the checks of names, targets and TTLs, the
// shortening of server messages and the verdict on a createIndexes reply.
#include "db/indexes.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "db/documents.hpp"
#include "db/namespaces.hpp"
#include "db/write_outcome.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace json = boost::json;

// Gives each path an ascending key and leaves the other members at their defaults, so a test sets
// only the member it is about. With no name set, the specification makes one up: keys_of({"a"})
// becomes an index named a_1.
IndexDefinition keys_of(std::vector<std::string> paths) {
  IndexDefinition definition;
  for (auto& path : paths) definition.keys.push_back({std::move(path), IndexKind::Asc});
  return definition;
}

// The index document as relaxed Extended JSON, or the error text.
std::string spec_of(const IndexDefinition& definition) {
  // Document and refusal come back through the same string, so one comparison covers both
  // outcomes.
  auto spec = indexes::index_spec(definition);
  return spec ? spec->json() : spec.error();
}

// The caller passes the path already in quotes and escaped, exactly as the message should show it;
// nothing is escaped here.
std::string invalid(const std::string& quoted) {
  return quoted + " is not a valid property path for an index.";
}

TEST(IndexSpec, KeyCountsAndPaths) {
  std::vector<std::string> many;
  // The loop makes k0 to k32, one property over the limit. Dropping k32 leaves exactly 32, and
  // finding k31 in the output shows that the last permitted key was written too.
  for (int i = 0; i < 33; ++i) many.push_back("k" + std::to_string(i));
  EXPECT_EQ(spec_of(keys_of(many)), "An index can have at most 32 properties.");
  many.pop_back();
  EXPECT_NE(spec_of(keys_of(many)).find("\"k31\" : 1"), std::string::npos);
  EXPECT_EQ(spec_of(IndexDefinition{}), "Add at least one property to the index.");

  // The longest path accepted. One more byte is refused, yet the same path followed by ".$**"
  // passes at 1028 bytes, so the wildcard ending does not count towards the limit.
  const std::string p1024(1024, 'p');
  struct Case {
    std::string path;
    bool ok;
  };
  // The wildcard $** must be the whole path or its last segment, after a parent that is not empty:
  // "a.$**" passes, while "$**.a", ".$**" and "a$**" do not. A dollar sign at the start of the
  // path is otherwise refused, but "a.$b" is fine. Empty segments are refused wherever they stand.
  // The last row gives its length because a plain literal would end at the zero byte and test "a"
  // instead.
  const std::vector<Case> cases = {
      {"$**", true},
      {"a.$**", true},
      {"a.$b", true},
      {"a.b", true},
      {p1024, true},
      {p1024 + ".$**", true},
      {p1024 + "p", false},
      {"$**.a", false},
      {"a.$**.b", false},
      {".$**", false},
      {"$a", false},
      {".a", false},
      {"a.", false},
      {"a..b", false},
      {"", false},
      {"a$**", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    // Only the path rule is judged here, by whether its sentence appears. The exact wording and
    // quoting are pinned by the next test.
    const std::string out = spec_of(keys_of({c.path}));
    if (c.ok) {
      EXPECT_EQ(out.find("is not a valid"), std::string::npos) << c.path << ": " << out;
    } else {
      EXPECT_NE(out.find(" is not a valid property path for an index."), std::string::npos)
          << c.path << ": " << out;
    }
  }
}

TEST(IndexSpec, PathMessagesQuoteThePath) {
  struct Case {
    std::string path, shown;
  };
  const std::vector<Case> cases = {
      {"a..b", R"("a..b")"},
      {"$x\"y", R"("$x\"y")"},
      {"$a\\b", R"("$a\\b")"},
      {"$\t\r\n", R"("$\t\r\n")"},
      {std::string("$a\0", 3), R"("$a\0")"},
      {"$\x01\x7f", R"("$\u{1}\u{7f}")"},
      {"$e\xCC\x81", R"("$e\u{301}")"},                   // a combining acute accent
      {"$\xC2\xA0\xE2\x80\x8B", R"("$\u{a0}\u{200b}")"},  // no-break space, zero-width space
      {"$caf\xC3\xA9\xEA\xB0\x80", "\"$caf\xC3\xA9\xEA\xB0\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(spec_of(keys_of({c.path})), invalid(c.shown)) << c.path;
}

TEST(IndexSpec, DuplicatesAndNames) {
  EXPECT_EQ(spec_of(keys_of({"a", "a"})), "a is in the index more than once.");
  // Field names are case-sensitive in MongoDB, so a and A are two properties and must not count as
  // a duplicate.
  EXPECT_EQ(spec_of(keys_of({"a", "A"})).find("more than once"), std::string::npos);
  // Invalid and a duplicate: the path rule comes first.
  EXPECT_EQ(spec_of(keys_of({"a.", "a."})), invalid(R"("a.")"));
  // A valid key in front changes nothing: the repeated path is still reported as invalid, not as a
  // duplicate.
  EXPECT_EQ(spec_of(keys_of({"b", "a..", "a.."})), invalid(R"("a..")"));

  IndexDefinition two;
  // The generated name joins each path and its key value with underscores, in key order: a with 1
  // and b with -1 give a_1_b_-1. Kinds that are not a direction use their text instead, as in
  // h_hashed below.
  two.keys = {{"a", IndexKind::Asc}, {"b", IndexKind::Desc}};
  EXPECT_EQ(spec_of(two), R"({ "key" : { "a" : 1, "b" : -1 }, "name" : "a_1_b_-1" })");
  IndexDefinition kinds;
  kinds.keys = {{"location", IndexKind::TwoDSphere},
                {"body", IndexKind::Text},
                {"h", IndexKind::Hashed},
                {"p", IndexKind::TwoD}};
  EXPECT_EQ(
      spec_of(kinds),
      R"({ "key" : { "location" : "2dsphere", "body" : "text", "h" : "hashed", "p" : "2d" }, )"
      R"("name" : "location_2dsphere_body_text_h_hashed_p_2d" })");
  // dropIndexes reads "*" as a request to drop all indexes rather than one name, so an index
  // called that could not be dropped on its own. validate_name refuses the same two kinds of name
  // for existing indexes.
  for (const std::string& name : {std::string("*"), std::string("x\0y", 3)}) {
    auto named = keys_of({"a"});
    named.name = name;
    EXPECT_EQ(spec_of(named), "Choose a different index name.");
  }
  // The name _id_ is accepted when a specification is written, although validate_name refuses it
  // for an index about to be changed or dropped.
  auto id = keys_of({"_id"});
  id.name = "_id_";
  EXPECT_EQ(spec_of(id), R"({ "key" : { "_id" : 1 }, "name" : "_id_" })");
}

TEST(IndexSpec, MembersInOrderAndOnlyWhenSet) {
  // Sets every member at once to pin the order of the output: key, name, the four flags, expiry,
  // filter, collation, and then the members of the other options in their own order. The name
  // keeps its spaces, an expiry of 0 counts as set, and the three texts may use unquoted keys and
  // single quotes.
  auto definition = keys_of({"a"});
  definition.name = " mine ";
  definition.unique = definition.sparse = definition.hidden = definition.background = true;
  definition.expire_after_seconds = 0;
  definition.partial_filter = " { a: { $gt: 1 } } ";
  definition.collation = "{ locale: 'en' }";
  definition.options = "{ weights: { a: 2 }, v: 2 }";
  EXPECT_EQ(spec_of(definition),
            R"({ "key" : { "a" : 1 }, "name" : " mine ", "unique" : true, "sparse" : true, )"
            R"("hidden" : true, "background" : true, "expireAfterSeconds" : 0, )"
            R"("partialFilterExpression" : { "a" : { "$gt" : 1 } }, )"
            R"("collation" : { "locale" : "en" }, "weights" : { "a" : 2 }, "v" : 2 })");

  // Blank text means the member was not set, so it is left out instead of being parsed and refused
  // as a broken document. Flags that are false are left out as well, not written as false.
  auto plain = keys_of({"a"});
  plain.partial_filter = " \t\xE3\x80\x80";  // blank, an ideographic space included
  plain.collation = "\n";
  plain.options = "  ";
  EXPECT_EQ(spec_of(plain), R"({ "key" : { "a" : 1 }, "name" : "a_1" })");
  plain.sparse = true;
  plain.options = "{ v: 2 }";
  EXPECT_EQ(spec_of(plain), R"({ "key" : { "a" : 1 }, "name" : "a_1", "sparse" : true, "v" : 2 })");
}

TEST(IndexSpec, ExpiryFiltersAndDocuments) {
  const std::string ttl_text(indexes::kBadTtl);
  struct Ttl {
    std::int64_t seconds;
    std::string expected;
  };
  // The accepted range runs from 0 to 2147483647, the largest 32-bit signed integer; 2147483648
  // and -1 are the first values outside it on either side. An empty expectation stands for the
  // refusal.
  for (const auto& c :
       std::vector<Ttl>{{0, "0"}, {2147483647, "2147483647"}, {2147483648, ""}, {-1, ""}}) {
    auto definition = keys_of({"a"});
    definition.expire_after_seconds = c.seconds;
    const std::string out = spec_of(definition);
    if (c.expected.empty()) {
      EXPECT_EQ(out, ttl_text) << c.seconds;
    } else {
      // The closing brace belongs to the search text: it pins the end of the number, so that a
      // longer number starting with the same digits would not match.
      EXPECT_NE(out.find(R"("expireAfterSeconds" : )" + c.expected + " }"), std::string::npos)
          << out;
    }
    // The same value goes to the check directly, so the specification and the check on its own
    // cannot drift apart.
    auto ttl = indexes::ttl(c.seconds);
    EXPECT_EQ(ttl ? std::to_string(*ttl) : ttl.error(), c.expected.empty() ? ttl_text : c.expected);
  }

  const std::string filter_text(indexes::kBadPartialFilter);
  // One space more than 1 MiB. Between braces it would otherwise be an empty document, so size is
  // the only ground for refusing it.
  const std::string kOneMiBPlus(1048577, ' ');
  struct Text {
    std::string partial, collation, options, expected;
  };
  // A filter gets one sentence for every failure, whether it is broken text, not a document, or
  // uses $where or $function; the second row hides $function inside an $or array, so the search
  // has to go down through arrays and nested documents. Collation and other options are named in
  // their messages. A member with a field of its own is refused in the other options even when it
  // follows a permitted one.
  const std::vector<Text> cases = {
      {"{ a: { $where: 'x' } }", "", "", filter_text},
      {"{ $or: [{ b: { $function: {} } }] }", "", "", filter_text},
      {"[1]", "", "", filter_text},
      {"{ a: ", "", "", filter_text},
      {"", "[]", "", R"(The collation must be a document, such as { locale: "en" }.)"},
      {"", "1", "", R"(The collation must be a document, such as { locale: "en" }.)"},
      {"", "{" + kOneMiBPlus + "}", "", "The collation exceeds the 1 MiB limit."},
      {"", "", "{" + kOneMiBPlus + "}", "Other options exceeds the 1 MiB limit."},
      {"", "", "'x'", R"(Other options must be a document, such as { locale: "en" }.)"},
      {"", "", "{ weights: {}, name: 'n' }",
       "Set name with its own field rather than in Other options."},
      {"", "", "{ partialFilterExpression: {} }",
       "Set partialFilterExpression with its own field rather than in Other options."},
      // A broken collation is told even when the other options are broken too.
      {"", "{ locale: ", "{ name: 1 }", ""},
  };
  for (const auto& c : cases) {
    auto definition = keys_of({"a"});
    definition.partial_filter = c.partial;
    definition.collation = c.collation;
    definition.options = c.options;
    const std::string out = spec_of(definition);
    if (c.expected.empty()) {
      // The parser's own sentence stands between the label and a full stop.
      EXPECT_EQ(out.rfind("The collation: ", 0), 0u) << out;
      EXPECT_EQ(out.back(), '.') << out;
      // Longer than the label and full stop alone, so the parser's sentence between them cannot be
      // empty.
      EXPECT_GT(out.size(), std::string("The collation: .").size()) << out;
    } else {
      EXPECT_EQ(out, c.expected) << c.partial << c.collation << c.options;
    }
  }
}

// The one check every index change (create, drop, modify, rebuild) makes
// before it sends anything: the names first, whatever the protection, then
// write protection, then the namespaces the server keeps for itself.
TEST(IndexChecks, EveryChangeAsksTheNamesThenProtectionThenTheTarget) {
  // Declared before the policy so that it is destroyed after it: the directory outlives the object
  // whose file path lies inside it.
  test::TempDir dir;
  const WritePolicy policy = WritePolicy::from_path(dir.path() / "write-protection.json");
  // Only the database shop is protected, not the whole connection. The rows for other databases
  // therefore get past protection and show the name and target rules by themselves.
  ASSERT_TRUE(policy.set("conn", Protection{false, {"shop"}, {}}));
  const std::string ok = "ok";
  const std::string bad_database = documents::kInvalidDatabase;
  const std::string bad_collection = documents::kInvalidCollection;
  const std::string bad_target(indexes::kBadTarget);
  const std::string blocked =
      "blocked: Write protected. Open Write protection to allow writes temporarily for this "
      "target.";
  struct Case {
    std::string database;
    std::string collection;
    std::string expected;  // "ok", or the outcome's word and message
  };
  const auto not_sent = [](const std::string& text) { return "not_sent: " + text; };
  // "db." and a name of 232 bytes make the longest namespace the server takes.
  const std::string longest(namespaces::kMaxNamespaceBytes - 3, 'n');
  // Reserved names differ in how case is treated: the collection system.views is matched exactly,
  // so System.views passes, while the database Local is refused like local.
  const std::vector<Case> cases = {
      // Names that pass.
      {"db", "with.full.stops", ok},
      {"db", "c", ok},
      {"db", "a-b_c", ok},
      {"db", "\xC3\xA9t\xC3\xA9", ok},
      {"db", "System.views", ok},
      {"db", longest, ok},
      // Collection names the server would not take.
      {"db", "", not_sent(bad_collection)},
      {"db", std::string("c\0d", 3), not_sent(bad_collection)},
      {"db", "a$b", not_sent(bad_collection)},
      {"db", "$c", not_sent(bad_collection)},
      {"db", "..", not_sent(bad_collection)},
      {"db", ".c", not_sent(bad_collection)},
      {"db", "c.", not_sent(bad_collection)},
      {"db", "a b", not_sent(bad_collection)},
      {"db", std::string("\x01") + "c", not_sent(bad_collection)},
      {"db", std::string("\xFF") + "c", not_sent(bad_collection)},
      {"db", longest + "n", not_sent(bad_collection)},
      // Database names.
      {"d.b", "c", not_sent(bad_database)},
      {"", "c", not_sent(bad_database)},
      // An invalid name is told as such in a protected database too.
      {"shop", "a$b", not_sent(bad_collection)},
      {"shop", "orders", blocked},
      // Protection before the namespaces the server keeps.
      {"shop", "system.views", blocked},
      {"db", "system.views", not_sent(bad_target)},
      {"admin", "c", not_sent(bad_target)},
      {"Local", "c", not_sent(bad_target)},
  };
  for (const auto& c : cases) {
    auto permit = indexes::permit_change(policy, "conn", c.database, c.collection);
    const std::string got =
        permit ? ok : std::string(permit.error().word()) + ": " + permit.error().message;
    EXPECT_EQ(got, c.expected) << c.database << "." << c.collection;
  }
}

TEST(IndexChecks, NamesTargetsAndShortMessages) {
  const auto name = [](std::string_view text) {
    auto valid = indexes::validate_name(text);
    return valid ? std::string("ok") : valid.error();
  };
  EXPECT_EQ(name(""), "Choose an index from the list.");
  EXPECT_EQ(name("*"), "Choose an index from the list.");
  EXPECT_EQ(name(std::string("a\0", 2)), "Choose an index from the list.");
  EXPECT_EQ(name("_id_"), "The _id index cannot be changed or dropped.");
  // The comparison is exact and nothing is trimmed. Since the specification also keeps spaces in a
  // name, " _id_" is a different index from _id_.
  EXPECT_EQ(name(" _id_"), "ok");
  EXPECT_EQ(name("a_1"), "ok");

  // Called directly, this check answers malformed names and reserved namespaces with the same
  // sentence. Through permit_change a malformed name such as a$b is caught earlier and gets the
  // more precise collection message.
  const std::string target_text(indexes::kBadTarget);
  for (auto [database, collection] :
       std::vector<std::pair<std::string, std::string>>{{"config", "c"},
                                                        {"admin", "c"},
                                                        {"Local", "c"},
                                                        {"db", "system.views"},
                                                        {"db", "a$b"},
                                                        {"db", ""},
                                                        {"d.b", "c"}}) {
    auto valid = indexes::validate_target(database, collection);
    EXPECT_EQ(valid ? std::string("ok") : valid.error(), target_text)
        << database << "." << collection;
  }
  EXPECT_TRUE(indexes::validate_target("db", "System.views"));

  // The limit counts characters, not bytes. This letter takes two bytes, so 400 of them make 800
  // bytes and must come back whole; one more character cuts the text to 400 plus an ellipsis.
  // Cutting by bytes could split a letter and leave invalid UTF-8.
  const std::string e_acute = "\xC3\xA9";
  std::string four_hundred;
  for (int i = 0; i < 400; ++i) four_hundred += e_acute;
  EXPECT_EQ(indexes::short_(four_hundred), four_hundred);
  EXPECT_EQ(indexes::short_(four_hundred + "x"), four_hundred + "\xE2\x80\xA6");
  EXPECT_EQ(indexes::short_(std::string(401, 'm')), std::string(400, 'm') + "\xE2\x80\xA6");
  EXPECT_EQ(indexes::short_(""), "");
}

TEST(IndexDefinitionReader, ShapeAndTypes) {
  const auto read = [](const std::string& text) {
    auto definition = indexes::read_definition(json::parse(text));
    return definition ? std::string("ok") : definition.error();
  };
  // Holds the required members apart from keys. The expiry is missing because it is optional:
  // absent and null are both accepted. It is always placed last, after a comma, to keep the text
  // valid JSON.
  const std::string base =
      R"("name": "", "unique": false, "sparse": false, "hidden": false, "background": false,
         "partialFilter": "", "collation": "", "options": "")";
  EXPECT_EQ(read(R"({"keys": [{"field": "a", "kind": "asc"}], )" + base + "}"), "ok");
  // The reader checks shape and types only. An empty key list passes here and is refused later by
  // index_spec, and unknown members are ignored.
  EXPECT_EQ(read(R"({"keys": [], "expireAfterSeconds": null, "extra": 1, )" + base + "}"), "ok");
  EXPECT_EQ(read("{" + base + "}"), "missing field `keys`");
  EXPECT_EQ(read(R"({"keys": [{"field": "a", "kind": "ascending"}], )" + base + "}"),
            "unknown variant `ascending`, expected one of `asc`, `desc`, `text`, `2dsphere`, "
            "`2d`, `hashed`");
  EXPECT_EQ(read(R"({"keys": [{"field": "a"}], )" + base + "}"), "missing field `kind`");
  EXPECT_EQ(read(R"({"keys": [], "expireAfterSeconds": 1.5, )" + base + "}"),
            "invalid type: floating point `1.5`, expected i64");
  // This is 2 to the power of 63, one more than a signed 64-bit integer holds. It is still an
  // integer, so the message speaks of an invalid value, not of an invalid type as for 1.5.
  EXPECT_EQ(read(R"({"keys": [], "expireAfterSeconds": 9223372036854775808, )" + base + "}"),
            "invalid value: integer `9223372036854775808`, expected i64");
  // Cuts the shared text from "sparse" onwards, so that name and unique appear once, with unique
  // holding the wrong type.
  EXPECT_EQ(read(R"({"name": "", "keys": [], "unique": 1, )" +
                 base.substr(base.find("\"sparse\"")) + "}"),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read(R"({"keys": [], "name": "", "unique": false, "sparse": false, "hidden": false,
                     "background": false, "partialFilter": "", "collation": ""})"),
            "missing field `options`");

  auto full = indexes::read_definition(json::parse(
      R"({"name": "n", "keys": [{"field": "a", "kind": "desc"}, {"field": "g", "kind": "2dsphere"}],
          "unique": true, "sparse": false, "hidden": true, "background": false,
          "expireAfterSeconds": -5, "partialFilter": "p", "collation": "c", "options": "o"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "n");
  ASSERT_EQ(full->keys.size(), 2u);
  EXPECT_EQ(full->keys[1].kind, IndexKind::TwoDSphere);
  EXPECT_TRUE(full->unique && full->hidden && !full->sparse && !full->background);
  // A negative expiry is read unchanged; its range is checked when the specification is written.
  EXPECT_EQ(full->expire_after_seconds, -5);
  // Joining the three texts shows in one comparison that each landed in its own member.
  EXPECT_EQ(full->partial_filter + full->collation + full->options, "pco");
}

TEST(IndexCreated, CountsDecideTheIdenticalIndex) {
  const auto verdict = [](const std::string& reply) {
    auto step = indexes::judge_created(*driver::Document::from_json(reply));
    if (auto* rejected = std::get_if<indexes::Rejected>(&step)) {
      return rejected->message + " " + std::to_string(rejected->code);
    }
    return std::string(std::holds_alternative<indexes::Reply>(step) ? "reply" : "unknown");
  };
  // The server reports success when nothing had to be built, so this rejection is concluded from
  // the reply's counts. It carries -1 because there is no server error code to pass on.
  const std::string identical = "An identical index already exists. -1";
  struct Case {
    std::string reply, expected;
  };
  // Equal counts before and after mean that nothing was created. In a sharded reply every shard
  // has to agree: 2 and 2 on one shard but 2 and 3 on the other means an index was built. Missing
  // counts or an empty raw document prove nothing, so the reply stands as a success.
  const std::vector<Case> cases = {
      {R"({"numIndexesBefore": 2, "numIndexesAfter": 2, "ok": 1})", identical},
      {R"({"numIndexesBefore": 1, "numIndexesAfter": 2, "ok": 1})", "reply"},
      // Values of different types are never equal.
      {R"({"numIndexesBefore": 2, "numIndexesAfter": {"$numberLong": "2"}, "ok": 1})", "reply"},
      {R"({"numIndexesAfter": 2, "ok": 1})", "reply"},
      {R"({"ok": 1})", "reply"},
      {R"({"raw": {"s1/h:1": {"numIndexesBefore": 2, "numIndexesAfter": 2},
                   "s2/h:2": {"numIndexesBefore": 3, "numIndexesAfter": 3}}, "ok": 1})",
       identical},
      {R"({"raw": {"s1/h:1": {"numIndexesBefore": 2, "numIndexesAfter": 2},
                   "s2/h:2": {"numIndexesBefore": 2, "numIndexesAfter": 3}}, "ok": 1})",
       "reply"},
      {R"({"raw": {"s1/h:1": {"ok": 1}}, "ok": 1})", "reply"},
      {R"({"raw": {}, "ok": 1})", "reply"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.reply), c.expected) << c.reply;

  // Waits for a majority, but for no longer than 10 seconds. A wait that runs out comes back as
  // code 64, which is in the uncertain list below because the change itself may have been made.
  EXPECT_EQ(indexes::majority().json(), R"({ "w" : "majority", "wtimeout" : 10000 })");
  // After these codes the change may or may not have taken effect, so it must be reported as
  // unknown, not as refused.
  for (std::int64_t code :
       {6, 7, 50, 64, 89, 91, 100, 189, 262, 9001, 10107, 11600, 11601, 11602, 13435, 13436}) {
    EXPECT_TRUE(write_outcome::uncertain_code(code)) << code;
  }
  // These are definite refusals, which a caller may act on. Counting 85 as uncertain, for example,
  // would stop a rebuild that has to drop the old index first.
  for (std::int64_t code : {2, 13, 26, 27, 67, 85, 86, 11000}) {
    EXPECT_FALSE(write_outcome::uncertain_code(code)) << code;
  }
  // Quotes in the message must be escaped to keep the answer valid JSON, and no code member is
  // written when there is only text.
  EXPECT_EQ(indexes::with_text(WriteOutcome::State::Partial, "m \"x\"").to_json(),
            R"({"status":"partial","message":"m \"x\""})");
}

}  // namespace
}  // namespace velnor
