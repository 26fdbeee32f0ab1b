// The write-protection commands through the dispatcher, on a real data
// directory: the connection store reads a "connections.json" written here and
// the policy its "write-protection.json".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "bridge/dispatcher.hpp"
#include "db/write_policy.hpp"
#include "lib.hpp"
#include "test_support.hpp"

namespace velnor::bridge {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The id of the one connection the fixture saves. kUnknown below has the same form but is never
// written to connections.json, so a command given it gets past argument parsing and stops at the
// lookup with "Connection not found."
constexpr const char* kSaved = "0b7c3f8e-2d7a-4c55-9b1e-3a7f2e1d9c40";
constexpr const char* kUnknown = "5d1e0c2a-7f3b-4e61-8a9d-2c4b6e8f0a13";

// Quotes and escapes plain text as a JSON string, the form in which the dispatcher's error texts
// come back. Expected texts that hold backslashes or a file path go through this rather than being
// escaped by hand.
std::string json_text(std::string_view text) { return json::serialize(json::value(text)); }

// Gives an empty string for a file that cannot be opened, so a search in the result then simply
// finds nothing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Replaces the whole content. The stream closes on return, so the bytes are in the file before the
// next command reads it.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// GoogleTest builds a new fixture for each test, so the directory and the state start afresh each
// time. The registry is made only by the first call() or policy(), which leaves a test room to
// replace connections.json or plant a rules file beforehand. From then on both go through the same
// registry: a permit taken from policy() feels what a later call() changes.
class WriteProtectionCommandsTest : public ::testing::Test {
 protected:
  WriteProtectionCommandsTest() {
    write_file(dir_.path() / "connections.json",
               std::string(R"({"version":2,"connections":[{"id":")") + kSaved +
                   R"(","name":"Prod","uriInfo":{"database":null,"hosts":["localhost:27017"],)"
                   R"("usesTls":false}}],"pendingCleanup":[]})");
  }

  // Creates the registry once and keeps it. A new one per command would bring a new policy, and
  // allowances or permits from an earlier step would no longer be tied to the one being asked.
  void start() {
    if (!state_.registry)
      state_.registry = ConnectionLifecycle::from_directory(fs::path(dir_.path()));
  }

  // Dispatches and waits for the one answer; the answer's JSON.
  std::string call(const std::string& command, const std::string& args_json) {
    start();
    // The dispatcher lives for one command only; what must last between commands is in state_.
    Dispatcher dispatcher(&state_, nullptr, all_bodies());
    // Runs each delivery at once on the thread that hands it over, so no GTK main loop is needed
    // for the answer to arrive.
    dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
    std::promise<Answer> answer;
    auto future = answer.get_future();
    // The callback refers to the local promise, which is why call() waits for the answer before
    // returning. A promise takes one value: a second answer would make set_value throw.
    dispatcher.dispatch(command, json::parse(args_json).as_object(),
                        [&](Answer a) { answer.set_value(std::move(a)); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get().json;
  }

  // Tests look at whether this file exists to tell that a refused command saved nothing.
  fs::path rules_file() const { return dir_.path() / "write-protection.json"; }
  // Makes the registry first if no command has run yet, since it would otherwise be null here.
  const WritePolicy& policy() {
    start();
    return state_.registry->write_policy();
  }

  // Declared before state_, so it is destroyed after it: the registry is gone before its directory
  // is.
  test::TempDir dir_;
  ManagedState state_;
};

TEST_F(WriteProtectionCommandsTest, ArgumentsAreReadWithTheDispatchersTexts) {
  struct Case {
    std::string command;
    std::string args;
    std::string expected;
  };
  // A bare member without braces, to be spliced into the argument objects below, both at the top
  // level and inside a scope.
  const std::string id = std::string(R"("id":")") + kSaved + R"(")";
  // Each row is one malformed call and its exact answer. The quotes just inside the raw strings
  // belong to the answer, which is itself a JSON string. The rows cover a wrong type, an unknown
  // field, a missing field and a number out of range, each naming the argument at fault, also when
  // the mistake lies deeper inside it.
  const std::vector<Case> cases = {
      {"set_write_protection", "{" + id + R"(,"protection":"x"})",
       R"("invalid args `protection` for command `set_write_protection`: invalid type: string \"x\", expected struct Protection")"},
      {"set_write_protection",
       "{" + id + R"(,"protection":{"connection":true,"databases":[],"note":1}})",
       R"("invalid args `protection` for command `set_write_protection`: unknown field `note`, expected one of `connection`, `databases`, `databasePatterns`")"},
      {"set_write_protection", "{" + id + R"(,"protection":{"connection":true}})",
       R"("invalid args `protection` for command `set_write_protection`: missing field `databases`")"},
      {"set_write_protection", "{" + id + R"(,"protection":{"connection":"yes","databases":[]}})",
       R"("invalid args `protection` for command `set_write_protection`: invalid type: string \"yes\", expected a boolean")"},
      {"set_write_protection",
       "{" + id + R"(,"protection":{"connection":false,"databases":[],"databasePatterns":[1]}})",
       R"("invalid args `protection` for command `set_write_protection`: invalid type: integer `1`, expected a string")"},
      {"set_write_protection", R"({"protection":{"connection":true,"databases":[]}})",
       R"("invalid args `id` for command `set_write_protection`: command set_write_protection missing required key id")"},
      {"write_protection_status", R"({"scopes":{}})",
       R"("invalid args `scopes` for command `write_protection_status`: invalid type: map, expected a sequence")"},
      {"write_protection_status", R"({"scopes":[{"id":"a","db":"x"}]})",
       R"("invalid args `scopes` for command `write_protection_status`: unknown field `db`, expected one of `id`, `database`, `collection`")"},
      {"write_protection_status", R"({"scopes":[{"database":"x"}]})",
       R"("invalid args `scopes` for command `write_protection_status`: missing field `id`")"},
      {"write_protection_status", R"({"scopes":[{"id":"a","database":5}]})",
       R"("invalid args `scopes` for command `write_protection_status`: invalid type: integer `5`, expected a string")"},
      {"allow_writes_temporarily", R"({"scope":[],"minutes":5})",
       R"("invalid args `scope` for command `allow_writes_temporarily`: invalid type: sequence, expected struct Scope")"},
      {"allow_writes_temporarily", "{\"scope\":{" + id + R"(},"minutes":-1})",
       R"("invalid args `minutes` for command `allow_writes_temporarily`: invalid value: integer `-1`, expected u32")"},
      {"allow_writes_temporarily", "{\"scope\":{" + id + R"(},"minutes":1.5})",
       // The dispatcher's own wording of a number with a fraction.
       json_text("invalid args `minutes` for command `allow_writes_temporarily`: " +
                 type_mismatch(json::value(1.5), "u32"))},
      {"revoke_write_allowance", R"({"allowanceId":"x"})",
       R"("invalid args `id` for command `revoke_write_allowance`: command revoke_write_allowance missing required key id")"},
  };
  for (const auto& c : cases) {
    // Names the failing row, as all rows share one EXPECT_EQ.
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(call(c.command, c.args), c.expected);
  }
  // Every rule is kept, compiled and saved: 1,000 of a kind at most.
  const auto names = [](int count) {
    // Builds a JSON array of distinct names: names(3) gives ["d0","d1","d2"]. Being distinct, they
    // cannot fall under the limit by merging duplicates.
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += (i ? ",\"d" : "\"d") + std::to_string(i) + "\"";
    return out + "]";
  };
  const std::string too_many =
      R"("invalid args `protection` for command `set_write_protection`: Write protection can list at most 1,000 databases and 1,000 patterns per connection.")";
  // 1,001 is the first count over the limit. Databases and patterns are tried separately, so each
  // must have its own check.
  EXPECT_EQ(
      call("set_write_protection",
           "{" + id + R"(,"protection":{"connection":false,"databases":)" + names(1001) + "}}"),
      too_many);
  EXPECT_EQ(
      call("set_write_protection",
           "{" + id + R"(,"protection":{"connection":false,"databases":[],"databasePatterns":)" +
               names(1001) + "}}"),
      too_many);
  // Must come before the next call, which is accepted: up to here every command was refused and
  // none may have created the file.
  EXPECT_FALSE(fs::exists(rules_file()));
  // The limits count separately: 1,000 databases and 1,000 patterns pass together, 2,000 rules in
  // all.
  EXPECT_EQ(call("set_write_protection",
                 "{" + id + R"(,"protection":{"connection":false,"databases":)" + names(1000) +
                     R"(,"databasePatterns":)" + names(1000) + "}}"),
            "null");
}

TEST_F(WriteProtectionCommandsTest, SetAndStatusRoundTrip) {
  const std::string saved = kSaved;
  EXPECT_EQ(
      call("set_write_protection", std::string(R"({"id":")") + kUnknown +
                                       R"(","protection":{"connection":true,"databases":[]}})"),
      R"("Connection not found.")");
  EXPECT_FALSE(fs::exists(rules_file()));
  // With no rules file the status is empty, not an error.
  EXPECT_EQ(call("write_protection_status", "{}"),
            R"({"protections":{},"allowances":[],"databaseMatches":[]})");

  EXPECT_EQ(
      call("set_write_protection",
           R"({"id":")" + saved + R"(","protection":{"connection":false,"databases":["a.b"]}})"),
      R"("invalid MongoDB database name")");
  // The raw string needs the delimiter x because the pattern contains a parenthesis followed by a
  // quote, which would end a plain one. Patterns are counted from 1 in the message: "x" is valid,
  // the look-behind after it is number 2.
  EXPECT_EQ(
      call(
          "set_write_protection",
          R"({"id":")" + saved +
              R"x(","protection":{"connection":false,"databases":[],"databasePatterns":["x","(?<=a)"]}})x"),
      json_text("Database regex 2 is invalid or too complex. Use RE2 syntax with Unicode classes "
                "such as \\p{L} and inline flags such as (?i); word boundaries (\\b, \\B), "
                "look-around and backreferences are not supported."));
  EXPECT_FALSE(fs::exists(rules_file()));

  // "sales" is given twice and out of order; the status below shows the list sorted and without
  // the duplicate, as "hr","sales".
  EXPECT_EQ(
      call(
          "set_write_protection",
          R"({"id":")" + saved +
              R"(","protection":{"connection":false,"databases":["sales","hr","sales"],"databasePatterns":["^prod"]}})"),
      "null");
  EXPECT_NE(read_file(rules_file()).find("\"version\": 2"), std::string::npos);

  const std::string protections =
      R"({")" + saved +
      R"(":{"connection":false,"databases":["hr","sales"],"databasePatterns":["^prod"]}})";
  // An explicit null for scopes answers like leaving the argument out.
  EXPECT_EQ(call("write_protection_status", R"({"scopes":null})"),
            R"({"protections":)" + protections + R"(,"allowances":[],"databaseMatches":[]})");
  // Three scopes give two matches. The first names no database and gets no entry. "production" is
  // not listed but matches ^prod, so it is protected; its collection is not repeated in the
  // answer. "hr" is protected on the saved connection only, so under the id "other" it is reported
  // as false, and the unknown id is no error.
  EXPECT_EQ(
      call(
          "write_protection_status",
          R"({"scopes":[{"id":")" + saved + R"("},{"id":")" + saved +
              R"(","database":"production","collection":"x"},{"id":"other","database":"hr","collection":null}]})"),
      R"({"protections":)" + protections + R"(,"allowances":[],"databaseMatches":[{"id":")" +
          saved +
          R"(","database":"production","protected":true},{"id":"other","database":"hr","protected":false}]})");
}

TEST_F(WriteProtectionCommandsTest, AllowancesAreGrantedReportedAndRevoked) {
  const std::string saved = kSaved;
  ASSERT_EQ(
      call("set_write_protection",
           R"({"id":")" + saved + R"(","protection":{"connection":false,"databases":["sales"]}})"),
      "null");
  const std::string sales = R"({"id":")" + saved + R"(","database":"sales"})";
  // 10 is a valid u32, so it passes the argument check and is refused by the list of allowed
  // durations.
  EXPECT_EQ(call("allow_writes_temporarily", R"({"scope":)" + sales + R"(,"minutes":10})"),
            R"("Choose a duration of 1, 5, 15 or 30 minutes.")");
  EXPECT_EQ(call("allow_writes_temporarily", std::string(R"({"scope":{"id":")") + kUnknown +
                                                 R"(","database":"sales"},"minutes":5})"),
            R"("Connection not found.")");
  // Only "sales" is protected, so there is nothing to lift for "hr".
  EXPECT_EQ(call("allow_writes_temporarily",
                 R"({"scope":{"id":")" + saved + R"(","database":"hr"},"minutes":5})"),
            R"("This scope is not write protected.")");
  // A collection without its database is no scope.
  EXPECT_EQ(call("allow_writes_temporarily",
                 R"({"scope":{"id":")" + saved + R"(","collection":"x"},"minutes":5})"),
            R"("Invalid write allowance scope.")");

  // Taken before the grant so that the expiry can be bounded from both sides without knowing the
  // exact moment: 15 minutes are 900,000 ms, counted from no earlier than this and no later than
  // the check below.
  const auto before = std::chrono::system_clock::now();
  ASSERT_EQ(call("allow_writes_temporarily", R"({"scope":)" + sales + R"(,"minutes":15})"), "null");
  // Kept in a named value because allowances is a reference into it.
  json::value status = json::parse(call("write_protection_status", "{}"));
  const json::array& allowances = status.at("allowances").as_array();
  ASSERT_EQ(allowances.size(), 1u);
  const std::string allowance_id(allowances[0].at("id").as_string());
  const auto millis = [](auto point) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(point.time_since_epoch()).count();
  };
  const std::int64_t expires = allowances[0].at("expiresAt").to_number<std::int64_t>();
  EXPECT_GE(expires, millis(before) + 15 * 60'000);
  EXPECT_LE(expires, millis(std::chrono::system_clock::now()) + 15 * 60'000);
  // The scope was sent without a collection and comes back with an explicit null.
  EXPECT_EQ(json::serialize(allowances[0]),
            R"({"id":")" + allowance_id + R"(","scope":{"id":")" + saved +
                R"(","database":"sales","collection":null},"expiresAt":)" +
                std::to_string(expires) + "}");

  // Taken while the allowance is in force and kept across the revocations, to show that a permit
  // already handed out is judged again at each check().
  auto permit = policy().permit(saved, "sales", "orders");
  ASSERT_TRUE(permit.ok());
  // An unknown allowance id ends nothing.
  EXPECT_EQ(call("revoke_write_allowance", R"({"id":")" + saved + R"(","allowanceId":"nope"})"),
            "null");
  EXPECT_TRUE(permit->check().ok());
  // Ending the allowance puts "sales" back under its rule, so the same permit now fails with
  // kProtected.
  EXPECT_EQ(call("revoke_write_allowance",
                 R"({"id":")" + saved + R"(","allowanceId":")" + allowance_id + R"("})"),
            "null");
  EXPECT_EQ(permit->check().error(), write_policy::kProtected);
  EXPECT_EQ(call("write_protection_status", "{}").find(R"("allowances":[])") != std::string::npos,
            true);

  // "Protect all now": no allowance id; answers null for any id and moves the
  // connection's revision, so even an unprotected target's permit stops.
  auto unprotected = policy().permit(saved, "hr");
  ASSERT_TRUE(unprotected.ok());
  EXPECT_EQ(call("revoke_write_allowance", std::string(R"({"id":")") + kUnknown + R"("})"), "null");
  EXPECT_TRUE(unprotected->check().ok());
  EXPECT_EQ(call("revoke_write_allowance", R"({"id":")" + saved + R"(","allowanceId":null})"),
            "null");
  // "hr" has no rule to fall back under, hence the different error from the one for "sales".
  EXPECT_EQ(unprotected->check().error(), write_policy::kPermissionChanged);
}

TEST_F(WriteProtectionCommandsTest, UnreadableRulesBlockAllButRevoke) {
  const std::string saved = kSaved;
  const std::string content = R"({"version":3,"protections":{}})";
  // Version 3 stands against the version 2 that saving writes. It is planted before the first
  // command, so the policy meets it on its first read.
  write_file(rules_file(), content);
  // Protection's words for the user: its internal marker never reaches the
  // page.
  const std::string unreadable = json_text(
      "The write protection file " + rules_file().string() +
      " cannot be read. Writes are blocked until you replace it: save new settings in Write "
      "protection and confirm the replacement.");
  EXPECT_EQ(call("write_protection_status", "{}"), unreadable);
  EXPECT_EQ(call("set_write_protection",
                 R"({"id":")" + saved + R"(","protection":{"connection":false,"databases":[]}})"),
            unreadable);
  EXPECT_EQ(call("allow_writes_temporarily",
                 R"({"scope":{"id":")" + saved + R"(","database":"x"},"minutes":5})"),
            unreadable);
  // Ending everything on a connection works even with unreadable rules, so writes can still be
  // stopped.
  EXPECT_EQ(call("revoke_write_allowance", R"({"id":")" + saved + R"("})"), "null");
  // Ending one allowance has no rules to read it from: it names the file and
  // the way out as the others do.
  EXPECT_EQ(call("revoke_write_allowance", R"({"id":")" + saved + R"(","allowanceId":"a"})"),
            unreadable);
  // The refused save above left the file byte for byte as it was.
  EXPECT_EQ(read_file(rules_file()), content);
}

TEST_F(WriteProtectionCommandsTest, StoreErrorsAnswerBeforeThePolicyIsAsked) {
  // Replaces the fixture's valid store before the registry exists.
  write_file(dir_.path() / "connections.json", "{}");
  const std::string saved = kSaved;
  const std::string corrupt =
      R"("connection storage is corrupt or unsupported; it has not been overwritten")";
  EXPECT_EQ(call("set_write_protection",
                 R"({"id":")" + saved + R"(","protection":{"connection":true,"databases":[]}})"),
            corrupt);
  EXPECT_EQ(call("allow_writes_temporarily", R"({"scope":{"id":")" + saved + R"("},"minutes":5})"),
            corrupt);
  // The store's error came first, so set_write_protection wrote no rules.
  EXPECT_FALSE(fs::exists(rules_file()));
  // The status report does not look at the saved connections.
  EXPECT_EQ(call("write_protection_status", "{}"),
            R"({"protections":{},"allowances":[],"databaseMatches":[]})");
}

// The one write-protection command on the GTK thread never makes the policy's
// first read of its file. A FIFO as the rules file would hold any reader.
TEST_F(WriteProtectionCommandsTest, RevokingOnTheGtkThreadNeverReadsTheRulesFile) {
  // Opening a FIFO for reading blocks until someone opens it for writing, so a read of the rules
  // shows up as a command that does not return.
  ASSERT_EQ(::mkfifo(rules_file().c_str(), 0600), 0);
  // Runs on another thread so that a blocked command cannot hold the test itself. Both forms of
  // the command are tried, with an allowance id and without.
  auto answers = std::async(std::launch::async, [&] {
    return call("revoke_write_allowance",
                std::string(R"({"id":")") + kSaved + R"(","allowanceId":"a"})") +
           " " + call("revoke_write_allowance", std::string(R"({"id":")") + kSaved + R"("})");
  });
  const bool answered = answers.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The future of std::async waits for its thread when destroyed. A reader still blocked would
  // hang the failing test on its way out, so the write end is opened to release it.
  if (!answered) {
    // Let the stuck reader go before failing.
    const int writer = ::open(rules_file().c_str(), O_WRONLY | O_CLOEXEC);
    ::close(writer);
  }
  ASSERT_TRUE(answered) << "the revocation read the rules file";
  // With the rules not yet loaded, even the form naming an allowance answers null, unlike after a
  // failed read.
  EXPECT_EQ(answers.get(), "null null");
  EXPECT_FALSE(policy().loaded());
  // Nobody opened the file for reading.
  EXPECT_EQ(::open(rules_file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), -1);
  // A non-blocking open for writing fails with ENXIO when no process has the FIFO open for
  // reading. errno is checked straight after the open, before another call can change it.
  EXPECT_EQ(errno, ENXIO);
}

}  // namespace
}  // namespace velnor::bridge
