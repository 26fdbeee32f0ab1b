// Write protection: the rules file (strict reading, fail-closed loading,
// atomic replacement), pattern matching, permits, allowances on injected
// clocks, external permits, the status report, and races between them.
#include "db/write_policy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "db/documents.hpp"
#include "ids.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Copied into std::string, the type error_of returns, so that both sides of the comparisons below
// have the same type.
const std::string kUnavailable(write_policy::kUnavailable);
const std::string kProtected(write_policy::kProtected);
const std::string kChanged(write_policy::kPermissionChanged);

// Clocks the test moves by hand, readable from any thread.
struct FakeClocks {
  // Atomic because tests move the clocks while other threads read them through the policy.
  std::atomic<std::int64_t> monotonic_ms{0};
  // Unsigned, unlike the monotonic count. A step back is added as a wrapped value, which comes out
  // right modulo 2^64.
  std::atomic<std::uint64_t> wall_ms{1'700'000'000'000};

  // Both functions capture this object by pointer, so it has to outlive every policy that was
  // given them.
  write_policy::Clocks clocks() {
    return write_policy::Clocks{[this] {
                                  return std::chrono::steady_clock::time_point(
                                      std::chrono::milliseconds(monotonic_ms.load()));
                                },
                                [this] { return wall_ms.load(); }};
  }
  // Moves both clocks by the same amount, but in two steps: another thread may see the first moved
  // and the second not yet.
  void advance(std::chrono::milliseconds by) {
    monotonic_ms += by.count();
    wall_ms += static_cast<std::uint64_t>(by.count());
  }
};

// Binary, so that comparisons are byte for byte. A file that cannot be opened yields an empty
// string and no error of its own.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Replaces the content in place. The stream is closed on return, so a policy opened afterwards
// reads the whole content.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Turns success and failure into one string, so a single comparison checks both whether a call
// failed and with which text.
std::string error_of(const Result<void>& result) { return result ? "ok" : result.error(); }
// The same for results that carry a value, which is dropped. For Result<void> the plain overload
// above is the better match and is chosen.
template <typename T>
std::string error_of(const Result<T>& result) {
  return result ? "ok" : result.error();
}

// Fills Protection by position, so the order of the arguments has to follow the order of its
// fields.
Protection rules(bool connection, std::vector<std::string> databases,
                 std::vector<std::string> patterns = {}) {
  return Protection{connection, std::move(databases), std::move(patterns)};
}

// GoogleTest builds a new fixture for each test, so each has its own directory and clocks. Opening
// a second policy on the same path plays the part of a restart: it shares the file with the first
// but none of its memory.
class WritePolicyTest : public ::testing::Test {
 protected:
  // Gives the path only. Nothing creates the file, so a test starts without rules until it writes
  // some or saves them.
  fs::path file() const { return dir_.path() / "write-protection.json"; }
  // Opening does not read the rules yet; the first call that needs them does. Tests can therefore
  // still prepare the file or hold up its reading.
  WritePolicy open() { return WritePolicy::from_path(file(), clocks_.clocks()); }
  // Uses EXPECT, because ASSERT returns without a value and does not compile in a function that
  // returns one. A failed save is reported, but the test goes on.
  WritePolicy with_rules(const std::string& id, Protection protection) {
    WritePolicy policy = open();
    EXPECT_EQ(error_of(policy.set(id, std::move(protection))), "ok");
    return policy;
  }
  // Gives the report or the refusal as one string, so tests can compare either without first
  // asking which it is.
  static std::string status_json(const WritePolicy& policy, const std::vector<Scope>& scopes = {}) {
    auto status = policy.status_for(scopes);
    return status ? status->to_json() : status.error();
  }
  // Asks under the policy's own lock, which is held until the answer has been computed and is
  // released on return.
  bool protects(const WritePolicy& policy, const Scope& target) {
    auto locked = policy.lock();
    EXPECT_TRUE(locked.ok());
    return (*locked)->is_protected(target);
  }

  // Members outlive the locals of the test body, so the directory and the clocks are still there
  // when a policy in a test is destroyed.
  test::TempDir dir_;
  FakeClocks clocks_;
};

// ---------------------------------------------------------------- names

TEST(DocumentNames, DatabaseAndRequestChecks) {
  struct Case {
    std::string database;
    // An empty name together with limit 1 selects the check of the database alone, so an empty
    // collection cannot be tested through the table. It has its own line after the loop.
    std::string collection;  // empty: database check only
    std::uint32_t limit;
    std::string expected;
  };
  const std::string db_error = "invalid MongoDB database name";
  const std::string coll_error = "invalid MongoDB collection name";
  // The limits are tested on both sides: 63 bytes pass and 64 fail for a database, while for a
  // collection the database name and the dot count towards the 255. Names with a NUL are built
  // with an explicit length, because the literal would otherwise end at the NUL.
  const std::vector<Case> cases = {
      {"sales", "", 1, "ok"},
      {"d\u00e9j\u00e0", "", 1, "ok"},
      {std::string(63, 'a'), "", 1, "ok"},
      {std::string(64, 'a'), "", 1, db_error},
      {"", "", 1, db_error},
      {"\t\n", "", 1, db_error},
      {"\u3000\u00a0", "", 1, db_error},  // Unicode white space only
      {"a b", "", 1, db_error},
      {"a\"b", "", 1, db_error},
      {"a$b", "", 1, db_error},
      {"a.b", "", 1, db_error},
      {"a/b", "", 1, db_error},
      {"a\\b", "", 1, db_error},
      {std::string("a\0b", 3), "", 1, db_error},
      {"db", "orders", 1, "ok"},
      {"db", "orders", 100, "ok"},
      {"db", "system.views", 1, "ok"},
      {"db", " ", 1, coll_error},
      {"db", "a$b", 1, coll_error},
      {"db", std::string("a\0b", 3), 1, coll_error},
      {"db", std::string(252, 'c'), 1, "ok"},  // "db." + 252 = 255 bytes
      {"db", std::string(253, 'c'), 1, coll_error},
      {"db", "orders", 0, "query limit must be between 1 and 100"},
      {"db", "orders", 101, "query limit must be between 1 and 100"},
      {"a.b", "a$b", 0, db_error},  // the database is judged first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.database + " / " + c.collection);
    // Rows with a collection, or with a limit other than 1, go through the whole request check.
    if (c.collection.empty() && c.limit == 1) {
      EXPECT_EQ(error_of(documents::validate_database(c.database)), c.expected);
    } else {
      EXPECT_EQ(error_of(documents::validate_request(c.database, c.collection, c.limit)),
                c.expected);
    }
  }
  // The empty collection name, which the table would have taken for a check of the database only.
  EXPECT_EQ(error_of(documents::validate_request("db", "", 1)), coll_error);
}

// ---------------------------------------------------------------- the file

TEST_F(WritePolicyTest, WithoutAFileNothingIsProtectedAndNothingIsWritten) {
  WritePolicy policy = open();
  // A missing file is a valid state with no rules, unlike an unreadable one, which blocks every
  // write.
  EXPECT_EQ(status_json(policy), R"({"protections":{},"allowances":[],"databaseMatches":[]})");
  EXPECT_TRUE(policy.permit("c", "db", "coll").ok());
  EXPECT_FALSE(fs::exists(file()));
  // An allowance can only lift a protection that exists, so without rules there is nothing to
  // allow.
  EXPECT_EQ(error_of(policy.allow(Scope::make("c"), 5)), "This scope is not write protected.");
}

TEST_F(WritePolicyTest, AcceptedFilesLoadWithoutBeingRewritten) {
  struct Case {
    std::string content;
    std::string protections;  // the status report's "protections"
  };
  // These vary what a reader has to tolerate: version 1 without databasePatterns, which is
  // reported as an empty list; the two top-level keys in either order; white space after the end;
  // and an entry that protects nothing.
  const std::vector<Case> cases = {
      {R"({"version":1,"protections":{"c":{"connection":true,"databases":[]}}})",
       R"({"c":{"connection":true,"databases":[],"databasePatterns":[]}})"},
      {R"({"protections":{},"version":2})"
       "\n\t ",
       "{}"},
      {R"({"version":2,"protections":{"a":{"databasePatterns":["^prod"],"databases":["x"],"connection":false},)"
       R"("b":{"connection":false,"databases":[],"databasePatterns":[]}}})",
       R"({"a":{"connection":false,"databases":["x"],"databasePatterns":["^prod"]},)"
       R"("b":{"connection":false,"databases":[],"databasePatterns":[]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(file(), c.content);
    WritePolicy policy = open();
    EXPECT_EQ(status_json(policy),
              R"({"protections":)" + c.protections + R"(,"allowances":[],"databaseMatches":[]})");
    // Loading alone does not convert a version 1 file; the bytes stay as they were until rules are
    // saved.
    EXPECT_EQ(read_file(file()), c.content);
  }
}

TEST_F(WritePolicyTest, RefusedFilesFailClosedAndStayUntouched) {
  // Nearly every text is one step away from an accepted file, so each isolates one rule: the
  // version must be the integer 1 or 2, no key may be missing, unknown or repeated at any level,
  // nothing may follow the object, and names and patterns have to pass the same checks as rules
  // being saved. An empty file is refused too, unlike a missing one.
  const std::vector<std::string> refused = {
      "",
      "not json",
      "[]",
      R"({"version":3,"protections":{}})",
      R"({"version":0,"protections":{}})",
      R"({"version":2.0,"protections":{}})",
      R"({"version":-1,"protections":{}})",
      R"({"version":"2","protections":{}})",
      R"({"version":2})",
      R"({"protections":{}})",
      R"({"version":2,"protections":{},"extra":1})",
      R"({"version":2,"version":2,"protections":{}})",
      R"({"version":2,"protections":{}} x)",
      R"({"version":2,"protections":{}}{})",
      R"({"version":2,"protections":[]})",
      R"({"version":2,"protections":{"c":{"connection":true}}})",
      R"({"version":2,"protections":{"c":{"databases":[]}}})",
      R"({"version":2,"protections":{"c":{"connection":true,"databases":[],"note":1}}})",
      R"({"version":2,"protections":{"c":{"connection":true,"connection":false,"databases":[]}}})",
      R"({"version":2,"protections":{"c":{"connection":true,"databases":[]},"c":{"connection":false,"databases":[]}}})",
      R"({"version":2,"protections":{"c":{"connection":1,"databases":[]}}})",
      R"({"version":2,"protections":{"c":{"connection":false,"databases":[1]}}})",
      R"({"version":2,"protections":{"c":{"connection":false,"databases":["a.b"]}}})",
      R"({"version":2,"protections":{"c":{"connection":false,"databases":[],"databasePatterns":["("]}}})",
      R"({"version":2,"protections":{"c":{"connection":false,"databases":[],"databasePatterns":[""]}}})",
      R"({"version":2,"protections":{"c":{"connection":false,"databases":[],"databasePatterns":["\\bprod"]}}})",
  };
  // The file is named, with the way out; until the user confirms its
  // replacement every write stays blocked.
  const std::string refusal = "WRITE_PROTECTED: The write protection file " + file().string() +
                              " cannot be read. Writes are blocked until you replace it: save "
                              "new settings in Write protection and confirm the replacement.";
  for (const auto& content : refused) {
    SCOPED_TRACE(content);
    write_file(file(), content);
    // A new policy for each text, so that its first call loads this file and not the result of the
    // one before.
    WritePolicy policy = open();
    EXPECT_EQ(status_json(policy), refusal);
    // The connection "other" is refused as well: with the file unreadable, nobody can tell which
    // connections it protects.
    EXPECT_EQ(error_of(policy.permit("other")), refusal);
    EXPECT_EQ(error_of(policy.set("c", rules(false, {}))), refusal);
    EXPECT_EQ(error_of(policy.allow(Scope::make("c"), 5)), refusal);
    EXPECT_EQ(error_of(policy.external("other")), refusal);
    // Checked after the attempted save, so it also shows that set without confirmation left the
    // file alone.
    EXPECT_EQ(read_file(file()), content);
  }
}

// A rules file of `connections` entries, each with `databases` names and
// `patterns` patterns, in the saved form.
std::string rules_file(std::size_t connections, std::size_t databases, std::size_t patterns,
                       std::size_t pattern_bytes = 8) {
  // Goes straight to write_stored and not through set, so it can produce files over the limits
  // that set itself would refuse.
  write_policy::Stored stored;
  for (std::size_t c = 0; c < connections; ++c) {
    Protection protection;
    for (std::size_t d = 0; d < databases; ++d)
      protection.databases.push_back("db_" + std::to_string(d));
    for (std::size_t p = 0; p < patterns; ++p) {
      // Gives each pattern its own number and then pads it. With 8 bytes, number 12 becomes
      // "^p12_" and then "^p12_xxx". The maximum keeps resize from cutting a pattern that is
      // already longer.
      std::string pattern = "^p" + std::to_string(p) + "_";
      pattern.resize(std::max(pattern.size(), pattern_bytes), 'x');
      protection.database_patterns.push_back(std::move(pattern));
    }
    stored.protections.emplace("c" + std::to_string(c), std::move(protection));
  }
  return write_policy::write_stored(stored);
}

TEST_F(WritePolicyTest, FilesOverTheBoundsAreRefusedByNameWithTheWayOut) {
  struct Case {
    std::string what;
    std::string content;
  };
  // Each row goes over one limit while keeping within those named before it. In the fourth, 600
  // patterns per connection are allowed, but 2 × 600 × 1,000 bytes are 1,200,000, over the
  // 1,048,576 of 1 MiB. The last is blank text one byte over the size limit and is still refused
  // for its size, not as broken JSON.
  const std::vector<Case> over = {
      // What the earlier version saved: more than 1,000 entries on one connection.
      {"1,001 databases", rules_file(1, 1001, 0)},
      {"1,001 patterns", rules_file(1, 0, 1001)},
      {"10,001 rules across connections", rules_file(1001, 5, 5)},
      {"over 1 MiB of rules", rules_file(2, 0, 600, 1000)},
      {"a file over 8 MiB", std::string(8 * 1024 * 1024 + 1, ' ')},
  };
  const std::string refusal =
      "WRITE_PROTECTED: The write protection file " + file().string() +
      " holds more rules than Velnor can load (at most 1,000 databases and 1,000 patterns per "
      "connection, 10,000 in all). Writes are blocked until you replace it: save new settings in "
      "Write protection and confirm the replacement.";
  for (const auto& c : over) {
    SCOPED_TRACE(c.what);
    write_file(file(), c.content);
    // The refusal differs from the one for a broken file: it names the limits, so the user learns
    // why a well-formed file is not loaded.
    WritePolicy policy = open();
    EXPECT_EQ(status_json(policy), refusal);
    EXPECT_EQ(error_of(policy.permit("c0")), refusal);
    EXPECT_EQ(error_of(policy.external("c0")), refusal);
    EXPECT_EQ(error_of(policy.set("c0", rules(false, {}))), refusal);
    EXPECT_EQ(read_file(file()), c.content);
  }
  // At the bounds, the same file loads.
  for (const auto& content :
       {rules_file(1, 1000, 1000), rules_file(1000, 5, 5), rules_file(2, 0, 500, 1000)}) {
    // The first file has exactly 1,000 of each kind, the second 1,000 × (5 + 5) = 10,000 rules,
    // and the third 2 × 500 × 1,000 = 1,000,000 bytes of patterns, just under 1 MiB.
    write_file(file(), content);
    // This connection is not in the file, so "ok" can only mean that the rules were loaded and do
    // not name it.
    EXPECT_EQ(error_of(open().permit("unprotected")), "ok");
  }
}

TEST_F(WritePolicyTest, AnUnreadableFileIsReplacedOnlyOnceConfirmedAndIsKeptBesideIt) {
  // Three connections, each with one database too many, so the file is well-formed but cannot be
  // loaded.
  const std::string old = rules_file(3, 1001, 0);
  write_file(file(), old);
  WritePolicy policy = open();
  // The first call loads the file. Its refusal is kept as the text that each later call must
  // repeat while the file is not replaced.
  const std::string refusal = error_of(policy.permit("c1"));
  ASSERT_NE(refusal.find(file().string()), std::string::npos) << refusal;

  // Without the confirmation nothing changes, and the protection stays closed.
  EXPECT_EQ(error_of(policy.set("c1", rules(false, {"sales"}))), refusal);
  // The attempted rules named only "sales". Had they taken effect in memory, "other" would now be
  // open.
  EXPECT_EQ(error_of(policy.permit("c1", "other")), refusal);
  EXPECT_EQ(error_of(policy.permit("c2", "other")), refusal);
  EXPECT_EQ(read_file(file()), old);
  // The copy is made only when a replacement goes ahead, so an unconfirmed attempt leaves none.
  EXPECT_FALSE(fs::exists(file().string() + ".unreadable"));

  // Rules that are themselves refused replace nothing, confirmed or not.
  EXPECT_EQ(error_of(policy.set("c1", rules(false, {"a.b"}), true)),
            "invalid MongoDB database name");
  // The confirmation does not open the policy by itself: as the new rules were refused, the old
  // state holds.
  EXPECT_EQ(error_of(policy.permit("c1", "other")), refusal);
  EXPECT_EQ(read_file(file()), old);

  // Confirmed: the file holds only the new rules, the old one is kept.
  ASSERT_EQ(error_of(policy.set("c1", rules(false, {"sales"}), true)), "ok");
  // The old file is kept byte for byte under its own name with ".unreadable" added, because its
  // rules are not carried over.
  EXPECT_EQ(read_file(file().string() + ".unreadable"), old);
  // Only c1 is present. The entries for c0 and c2 could not be loaded and are gone from the active
  // rules.
  EXPECT_EQ(read_file(file()), R"({
  "version": 2,
  "protections": {
    "c1": {
      "connection": false,
      "databases": [
        "sales"
      ],
      "databasePatterns": []
    }
  }
})");
  // The same policy object works again without a restart, and by the new rules only: c2, listed in
  // the old file, is now open.
  EXPECT_EQ(error_of(policy.permit("c1", "sales")), kProtected);
  EXPECT_EQ(error_of(policy.permit("c1", "other")), "ok");
  EXPECT_EQ(error_of(policy.permit("c2", "other")), "ok");
  // A later start reads the new file.
  EXPECT_EQ(error_of(open().permit("c1", "sales")), kProtected);
}

TEST_F(WritePolicyTest, AFileUnreadableForTheDiskIsNeverReplaced) {
  // A directory in the file's place makes reading fail for a reason other than its content.
  fs::create_directory(file());
  WritePolicy policy = open();
  // The third argument confirms a replacement, but it applies only to files whose content was
  // refused. When reading itself failed, the rules may still be intact, so the file must not be
  // replaced.
  EXPECT_EQ(error_of(policy.set("c", rules(true, {}), true)), kUnavailable);
  EXPECT_EQ(error_of(policy.permit("c")), kUnavailable);
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(WritePolicyTest, SetKeepsTheRulesWithinTheTotalsAcrossConnections) {
  const std::string full = rules_file(1000, 5, 5);  // 10,000 rules: at the total
  write_file(file(), full);
  WritePolicy policy = open();
  const std::string total =
      "Write protection can list at most 10,000 databases and patterns, 1 MiB in all, across all "
      "connections.";
  // One pattern on a new connection brings the total from 10,000 to 10,001.
  EXPECT_EQ(error_of(policy.set("c1000", rules(false, {}, {"^x"}))), total);
  // The old 10 entries of c0 are taken off before the new ones are counted: 10,000 - 10 + 11 =
  // 10,001, still one too many.
  EXPECT_EQ(error_of(policy.set("c0", rules(false, {"a", "b", "c", "d", "e"},
                                            {"^1", "^2", "^3", "^4", "^5", "^6"}))),
            total);
  EXPECT_EQ(read_file(file()), full);
  // Within the total: a connection's rules may be replaced by as many.
  EXPECT_EQ(error_of(policy.set(
                "c0", rules(false, {"a", "b", "c", "d", "e"}, {"^1", "^2", "^3", "^4", "^5"}))),
            "ok");
  // Protecting a whole connection adds no database and no pattern, so it fits even when the total
  // is used up.
  EXPECT_EQ(error_of(policy.set("c1000", rules(true, {}))), "ok");
  // And one connection holds at most 1,000 of each, whatever the total.
  std::vector<std::string> names;
  // Makes 1,001 names. The total would be exceeded as well, at 10,000 - 10 + 1,001 = 10,991, yet
  // the message names the limit per connection, so that one is judged first.
  for (int n = 0; n < 1001; ++n) names.push_back("n" + std::to_string(n));
  EXPECT_EQ(error_of(open().set("c0", rules(false, names))),
            "Write protection can list at most 1,000 databases and 1,000 patterns per connection.");
}

TEST_F(WritePolicyTest, UnreadableRulesRefuseAllButRevokeAndAreNeverOverwritten) {
  fs::create_directory(file());  // opens, but every read fails
  // A file inside the directory shows at the end that the refused calls neither removed nor
  // replaced it.
  fs::path marker = file() / "keep";
  write_file(marker, "x");
  WritePolicy policy = open();
  // Revocation never loads the rules, before or after the failed load.
  EXPECT_EQ(error_of(policy.revoke("c")), "ok");
  EXPECT_EQ(error_of(policy.permit("c")), kUnavailable);
  EXPECT_EQ(error_of(policy.revoke("c")), "ok");
  // Unlike revoke, ending a single allowance is refused once a load has failed.
  EXPECT_EQ(error_of(policy.revoke_one("c", "a")), kUnavailable);
  EXPECT_EQ(error_of(policy.set("c", rules(true, {}))), kUnavailable);
  // The duration is judged before the lock, so it is still named.
  EXPECT_EQ(error_of(policy.allow(Scope::make("c"), 10)),
            "Choose a duration of 1, 5, 15 or 30 minutes.");
  // 15 minutes is an accepted duration, so this call gets as far as the rules and fails there.
  EXPECT_EQ(error_of(policy.allow(Scope::make("c"), 15)), kUnavailable);
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(read_file(marker), "x");
}

// A rules file that is a FIFO stands for a disk that does not answer: whoever
// opens it waits until a writer comes. Returns the writing end once a reader
// has the file open (the load is inside its read), or -1 after 5 s.
int writer_once_read(const fs::path& fifo) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // Opening a FIFO for writing without blocking fails until a reader has it open, which makes
    // success the signal. Without O_NONBLOCK the call would wait for a reader itself, and the
    // deadline would not be kept.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;  // only succeeds while a reader has it open
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

TEST_F(WritePolicyTest, TheFirstLoadReadsTheFileWithoutTheLockRevocationsTake) {
  // Created before any call needs the rules, so the first load is the one that meets the FIFO.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  WritePolicy policy = open();
  // The launch policy matters: a deferred call would run only at get(), and no reader would ever
  // open the FIFO.
  auto status = std::async(std::launch::async, [&] { return status_json(policy); });
  const int writer = writer_once_read(file());
  ASSERT_GE(writer, 0) << "the load never opened the rules file";
  // The load now waits in its read. Revocations answer meanwhile.
  auto revocations = std::async(std::launch::async, [&] {
    // Runs on its own thread, so a revocation that waits for the lock shows up as a timeout below
    // and does not hang the test. The last part records that the rules were still not loaded
    // meanwhile.
    return error_of(policy.revoke("c")) + " " + error_of(policy.revoke_one("c", "a")) + " " +
           (policy.loaded() ? "loaded" : "unloaded");
  });
  // The answer is only noted here and judged after the FIFO has been fed, so that a failure cannot
  // leave the load waiting.
  const bool answered = revocations.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const std::string content =
      R"({"version":2,"protections":{"c":{"connection":true,"databases":[],"databasePatterns":["^a"]}}})";
  // The load ends only when it has the content and the writing end is closed, which tells it that
  // the file is complete.
  EXPECT_EQ(::write(writer, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(writer);
  EXPECT_TRUE(answered) << "a revocation waited for the rules file";
  // Here revoke_one also answers "ok", though it is refused after a failed load: while no rules
  // are loaded there is nothing for it to report.
  EXPECT_EQ(revocations.get(), "ok ok unloaded");
  EXPECT_EQ(status.get(),
            R"({"protections":{"c":{"connection":true,"databases":[],"databasePatterns":["^a"]}},)"
            R"("allowances":[],"databaseMatches":[]})");
  EXPECT_TRUE(policy.loaded());
}

TEST_F(WritePolicyTest, UnavailableDirectoryRefusesEveryLock) {
  // A string is given in place of a path. The policy then answers with its fixed text, not with
  // this string, and only the revocation, which needs no rules, still succeeds.
  WritePolicy policy = WritePolicy::from_path(std::string("no data directory"), clocks_.clocks());
  EXPECT_EQ(status_json(policy), kUnavailable);
  EXPECT_EQ(error_of(policy.permit("c")), kUnavailable);
  EXPECT_EQ(error_of(policy.revoke("c")), "ok");
}

TEST_F(WritePolicyTest, SetReplacesTheFileAtomicallyInItsPrettyForm) {
  // Starts from a version 1 file with another connection, to show that a save converts the whole
  // file and keeps the entries it was not asked to change.
  write_file(file(), R"({"version":1,"protections":{"old":{"connection":true,"databases":[]}}})");
  WritePolicy policy = open();
  // Databases are stored sorted and without repeats, so b, a, b becomes a, b. Patterns keep their
  // order and their repeats, so both "^x" stay.
  ASSERT_EQ(error_of(policy.set("c1", rules(false, {"b", "a", "b"}, {"^x", "^x"}))), "ok");
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"version\": 2,\n"
            "  \"protections\": {\n"
            "    \"c1\": {\n"
            "      \"connection\": false,\n"
            "      \"databases\": [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "      ],\n"
            "      \"databasePatterns\": [\n"
            "        \"^x\",\n"
            "        \"^x\"\n"
            "      ]\n"
            "    },\n"
            "    \"old\": {\n"
            "      \"connection\": true,\n"
            "      \"databases\": [],\n"
            "      \"databasePatterns\": []\n"
            "    }\n"
            "  }\n"
            "}");
  // Nothing but the rules file is left behind, and it is private.
  std::vector<std::string> names;
  // A temporary file left over from the save would show up in this listing.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"write-protection.json"});
  // The struct keyword is needed, because stat is also the name of the function called below.
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask leaves the permission bits: reading and writing for the owner, nothing for anyone
  // else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A fresh policy reads back what was written.
  WritePolicy again = open();
  // The reloaded rules must give the same report as those in memory. The three databases are
  // matched by name, by the pattern "^x" and not at all.
  EXPECT_EQ(
      status_json(again, {Scope::make("c1", "a"), Scope::make("c1", "xy"), Scope::make("c1", "c")}),
      status_json(policy,
                  {Scope::make("c1", "a"), Scope::make("c1", "xy"), Scope::make("c1", "c")}));
  EXPECT_NE(status_json(again, {Scope::make("c1", "c")})
                .find(R"("databaseMatches":[{"id":"c1","database":"c","protected":false}])"),
            std::string::npos);

  // An empty entry is stored too, and protects nothing.
  ASSERT_EQ(error_of(policy.set("c1", rules(false, {}))), "ok");
  EXPECT_NE(
      read_file(file()).find("\"c1\": {\n      \"connection\": false,\n      \"databases\": [],"),
      std::string::npos);
  // Even the question about the whole connection is answered with no, since the entry has neither
  // a database nor a pattern.
  EXPECT_FALSE(protects(policy, Scope::make("c1")));
}

TEST_F(WritePolicyTest, SetRefusesBadRulesBeforeTouchingAnything) {
  struct Case {
    Protection protection;
    std::string expected;
  };
  // Positions in the message count from 1. Each bad pattern stands after a valid "x", so a count
  // from 0, or one that always named the first, would fail.
  const std::string invalid2 =
      "Database regex 2 is invalid or too complex. Use RE2 syntax with Unicode classes such as "
      "\\p{L} and inline flags such as (?i); word boundaries (\\b, \\B), look-around and "
      "backreferences are not supported.";
  // 1,025 bytes is one over the limit. The negated classes \W and \S are refused only inside
  // brackets; on their own they are accepted and matched in the tests further down.
  const std::vector<Case> cases = {
      {rules(false, {"ok", "a.b"}), "invalid MongoDB database name"},
      {rules(false, {}, {"x", std::string(1025, 'a')}),
       "Database regex 2 must contain 1\u20131024 bytes."},
      {rules(false, {}, {"x", ""}), "Database regex 2 must contain 1\u20131024 bytes."},
      {rules(false, {}, {"x", "("}), invalid2},
      {rules(false, {}, {"x", "(?=a)"}), invalid2},
      {rules(false, {}, {"x", "(a)\\1"}), invalid2},
      {rules(false, {}, {"x", "\\bprod"}), invalid2},
      {rules(false, {}, {"x", "prod\\B"}), invalid2},
      {rules(false, {}, {"x", "[\\W]"}), invalid2},
      {rules(false, {}, {"x", "[a\\S]"}), invalid2},
      // Within the length limit, but its program is far over 1 MiB.
      {rules(false, {}, {"x", "\\w{1000}"}), invalid2},
      {rules(false, {}, {"x", "(?i)[\\p{L}\\d]{200}[\\w]{200}"}), invalid2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    WritePolicy policy = open();
    // Rules are judged before anything is saved: the valid name "ok" beside "a.b" must not reach
    // the disk.
    EXPECT_EQ(error_of(policy.set("c", c.protection)), c.expected);
    EXPECT_FALSE(fs::exists(file()));
  }
  // Exactly at the length limit, together with a pattern using groups, classes and bounded
  // repeats, to show that ordinary patterns pass the size check.
  std::string longest(1024, 'a');
  EXPECT_EQ(error_of(open().set("c", rules(false, {}, {longest, "^(prod|stage)_[a-z]{1,20}$"}))),
            "ok");
}

TEST_F(WritePolicyTest, FailedSaveKeepsOldRulesAndRefusesUntilRestart) {
  // The parent directory is missing. To the load that looks like an absent file, which is allowed,
  // but the save has nowhere to write.
  fs::path missing = dir_.path() / "gone" / "write-protection.json";
  WritePolicy policy = WritePolicy::from_path(missing, clocks_.clocks());
  ASSERT_TRUE(policy.permit("c").ok());  // loads: no file is fine
  EXPECT_EQ(error_of(policy.set("c", rules(true, {}))), kUnavailable);
  // After a failed save the policy no longer vouches for the rules in memory. It refuses even the
  // report that it gave before.
  EXPECT_EQ(status_json(policy), kUnavailable);
  EXPECT_EQ(error_of(policy.permit("c")), kUnavailable);
  // Removing the cause does not reopen this policy. The next save is refused without being tried,
  // so no file appears.
  fs::create_directory(missing.parent_path());
  EXPECT_EQ(error_of(policy.set("c", rules(true, {}))), kUnavailable);
  EXPECT_FALSE(fs::exists(missing));
  // Taking permissions away has to work in this state as well.
  EXPECT_EQ(error_of(policy.revoke("c")), "ok");
}

// ---------------------------------------------------------------- matching

TEST_F(WritePolicyTest, TargetsAgainstRulesAndPatterns) {
  WritePolicy policy = open();
  ASSERT_EQ(error_of(policy.set("exact", rules(false, {"sales"}))), "ok");
  ASSERT_EQ(error_of(policy.set("whole", rules(true, {}))), "ok");
  ASSERT_EQ(error_of(policy.set("empty", rules(false, {}))), "ok");
  struct Case {
    // A pattern is saved for the connection "p", replacing the pattern of the row before, so each
    // row is judged with one pattern only.
    std::string pattern;  // empty: use the connections above
    Scope target;
    bool expected;
  };
  // Without a database the question is whether any part of the connection is protected. Names
  // match whole and by case, while patterns match anywhere unless anchored: "prod" finds
  // "preprod_x", "^prod$" does not. The last rows check that widening the classes leaves the
  // syntax around them intact: a quoted \Q-\E, a "]" that comes first in brackets, and a nested
  // [:alpha:].
  const std::vector<Case> cases = {
      {"", Scope::make("exact"), true},
      {"", Scope::make("exact", "sales"), true},
      {"", Scope::make("exact", "sales", "orders"), true},
      {"", Scope::make("exact", "salesarchive"), false},
      {"", Scope::make("exact", "Sales"), false},
      {"", Scope::make("whole", "anything", "x"), true},
      {"", Scope::make("empty"), false},
      {"", Scope::make("unknown"), false},
      {"sales", Scope::make("p", "salesarchive"), true},
      {"sales", Scope::make("p"), true},
      {"prod", Scope::make("p", "preprod_x"), true},
      {"^prod$", Scope::make("p", "prod"), true},
      {"^prod$", Scope::make("p", "preprod"), false},
      {"(?i)^PROD", Scope::make("p", "prod_eu"), true},
      {"^PROD", Scope::make("p", "prod_eu"), false},
      {"(?i)^\u00e9t\u00e9", Scope::make("p", "\u00c9T\u00c9_2024"), true},
      // The Perl classes mean their Unicode sets: ASCII-only classes would
      // leave these names unprotected.
      {"^\\w+$", Scope::make("p", "donn\u00e9es"), true},
      {"^\\w+$", Scope::make("p", "\u6570\u636e"), true},
      {"^\\w+$", Scope::make("p", "a-b"), false},
      {"^[\\w-]+$", Scope::make("p", "caf\u00e9-prod"), true},
      {"^\\d+$", Scope::make("p", "\u0661\u0662\u0663"), true},
      {"^[\\d]+$", Scope::make("p", "\u0661\u0662"), true},
      {"^\\D", Scope::make("p", "\u0661x"), false},
      {"\\s", Scope::make("p", "a\u3000b"), true},
      {"[\\s]", Scope::make("p", "a\u00a0b"), true},
      {"^\\S+$", Scope::make("p", "a\u3000b"), false},
      {"^\\W", Scope::make("p", "\u00e9x"), false},
      {"^\\W", Scope::make("p", "-x"), true},
      {"^x\\Q-\\E\\d$", Scope::make("p", "x-\u0663"), true},
      {"[]x]", Scope::make("p", "a]"), true},
      {"^[[:alpha:]]+\\d$", Scope::make("p", "ab\u0663"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.target.database.value_or("(none)"));
    if (!c.pattern.empty()) {
      ASSERT_EQ(error_of(policy.set("p", rules(false, {}, {c.pattern}))), "ok");
    }
    EXPECT_EQ(protects(policy, c.target), c.expected);
  }
}

// A scope covers itself and what lies inside it, but not what contains it. Names are compared
// exactly, so "D" is not "d".
TEST(ScopeCovers, ByConnectionDatabaseAndCollection) {
  const Scope whole = Scope::make("c");
  const Scope db = Scope::make("c", "d");
  const Scope coll = Scope::make("c", "d", "x");
  EXPECT_TRUE(whole.covers(coll));
  EXPECT_TRUE(db.covers(db));
  EXPECT_TRUE(db.covers(coll));
  EXPECT_FALSE(coll.covers(db));
  EXPECT_FALSE(coll.covers(Scope::make("c", "d", "y")));
  EXPECT_FALSE(db.covers(Scope::make("c", "D")));
  EXPECT_FALSE(whole.covers(Scope::make("c2")));
  EXPECT_FALSE(db.covers(whole));
}

// ---------------------------------------------------------------- permits

TEST_F(WritePolicyTest, UnprotectedPermitFailsOnceTheRevisionMoves) {
  WritePolicy policy = open();
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  // The last step saves rules equal to those already there: the save itself ends earlier permits,
  // whether or not anything differs. An ASSERT inside a step leaves only that step, not the test.
  const std::vector<Step> steps = {
      {"revoke", [&] { ASSERT_EQ(error_of(policy.revoke("c")), "ok"); }},
      {"rules saved", [&] { ASSERT_EQ(error_of(policy.set("c", rules(false, {"other"}))), "ok"); }},
      {"rules saved unchanged",
       [&] { ASSERT_EQ(error_of(policy.set("c", rules(false, {"other"}))), "ok"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // No rule names "db", so this permit rests on no allowance but on the connection's revision
    // staying the same.
    auto permit = policy.permit("c", "db", "coll");
    ASSERT_TRUE(permit.ok());
    EXPECT_EQ(error_of(permit->check()), "ok");
    // Changes on other connections leave it alone.
    ASSERT_EQ(error_of(policy.revoke("c2")), "ok");
    // Revisions are kept per connection. Were there a single one, each save anywhere would end the
    // writes on all connections.
    ASSERT_EQ(error_of(policy.set("c3", rules(true, {}))), "ok");
    EXPECT_EQ(error_of(permit->check()), "ok");
    step.change();
    // The refusal says that the permission changed, not that the target is protected: "db" is
    // still open, and a new permit would be granted.
    EXPECT_EQ(error_of(permit->check()), kChanged);
  }
}

TEST_F(WritePolicyTest, ProtectedPermitLivesOnTheAllowancesItRecorded) {
  WritePolicy policy = with_rules("c", rules(false, {"sales"}));
  EXPECT_EQ(error_of(policy.permit("c", "sales", "orders")), kProtected);
  ASSERT_EQ(error_of(policy.allow(Scope::make("c", "sales"), 5)), "ok");
  auto permit = policy.permit("c", "sales", "orders");
  ASSERT_TRUE(permit.ok());
  // The permit records the ids of the allowances it was granted under; its later checks look for
  // these.
  ASSERT_EQ(permit->allowances().size(), 1u);
  // Copied, because it is needed on its own to revoke exactly this allowance.
  const std::string recorded = permit->allowances()[0];
  EXPECT_EQ(error_of(permit->check()), "ok");

  // Renewing keeps the id, so the permit stays valid.
  clocks_.advance(4min);
  ASSERT_EQ(error_of(policy.allow(Scope::make("c", "sales"), 1)), "ok");
  EXPECT_EQ(error_of(permit->check()), "ok");

  // A broader allowance granted later does not count for this permit.
  ASSERT_EQ(error_of(policy.allow(Scope::make("c"), 30)), "ok");
  ASSERT_EQ(error_of(policy.revoke_one("c", recorded)), "ok");
  // The wider allowance still covers the target, but the permit did not record it, so losing the
  // recorded one ends the permit. The new permit on the next line picks up the wider one.
  EXPECT_EQ(error_of(permit->check()), kProtected);
  EXPECT_TRUE(policy.permit("c", "sales", "orders").ok());
}

TEST_F(WritePolicyTest, AllowancesEndOnEitherClock) {
  WritePolicy policy = with_rules("c", rules(true, {}));
  struct Case {
    std::string name;
    std::int64_t monotonic_ms;
    std::int64_t wall_ms;
    bool live;
  };
  // An allowance of 1 minute lasts 60,000 ms and has ended at exactly that mark: 59,999 is live,
  // 60,000 is not. Either clock can end it, so setting the wall clock back an hour does not
  // prolong it.
  const std::vector<Case> cases = {
      {"both ahead", 59'999, 59'999, true},
      {"monotonic ended", 60'000, 0, false},
      {"wall clock ended", 0, 60'000, false},
      {"wall clock set back", 59'999, -3'600'000, true},
      {"monotonic ended, wall clock set back", 60'000, -3'600'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clocks are not reset between cases. The allowance is granted at their present values, so
    // the offsets count from here.
    ASSERT_EQ(error_of(policy.allow(Scope::make("c", "db"), 1)), "ok");
    auto permit = policy.permit("c", "db");
    ASSERT_TRUE(permit.ok());
    clocks_.monotonic_ms += c.monotonic_ms;
    // A negative step becomes a large unsigned value, and the addition wraps round to the earlier
    // time.
    clocks_.wall_ms += static_cast<std::uint64_t>(c.wall_ms);
    EXPECT_EQ(error_of(permit->check()), c.live ? "ok" : kProtected);
    EXPECT_EQ(policy.permit("c", "db").ok(), c.live);
    // The search finds the empty list only when nothing is live, so not finding it has to go
    // together with a live allowance. The check, a new permit and the report must agree.
    EXPECT_EQ(status_json(policy).find("\"allowances\":[]") == std::string::npos, c.live);
    // Ends a live allowance, so that the next case gets a new one and not a renewal.
    ASSERT_EQ(error_of(policy.revoke("c")), "ok");
  }
}

TEST_F(WritePolicyTest, AllowanceScopesAndRenewals) {
  WritePolicy policy = with_rules("c", rules(false, {"sales", "hr"}));
  // A collection allowance opens that collection only.
  ASSERT_EQ(error_of(policy.allow(Scope::make("c", "sales", "orders"), 5)), "ok");
  EXPECT_TRUE(policy.permit("c", "sales", "orders").ok());
  EXPECT_EQ(error_of(policy.permit("c", "sales", "other")), kProtected);
  // The whole database is wider than the allowed collection, so a permit for it is not covered.
  EXPECT_EQ(error_of(policy.permit("c", "sales")), kProtected);
  // A database allowance opens every collection of it.
  ASSERT_EQ(error_of(policy.allow(Scope::make("c", "hr"), 5)), "ok");
  EXPECT_TRUE(policy.permit("c", "hr", "people").ok());
  // Both protected databases have an allowance of some kind, yet together they do not add up to
  // one for the connection.
  EXPECT_EQ(error_of(policy.permit("c")), kProtected);

  // Joins id and end time in list order, so that one comparison shows identity, renewal and
  // position.
  auto ids = [&] {
    auto status = policy.status_for({});
    std::vector<std::string> out;
    for (const auto& a : status->allowances)
      out.push_back(a.id + "@" + std::to_string(a.expires_at));
    return out;
  };
  const auto before = ids();
  ASSERT_EQ(before.size(), 2u);
  clocks_.advance(1min);
  // Renewal: same id, new end, moved to the end of the list.
  ASSERT_EQ(error_of(policy.allow(Scope::make("c", "sales", "orders"), 15)), "ok");
  const auto after = ids();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[1]);
  const std::string first_id = before[0].substr(0, before[0].find('@'));
  // The new end counts from the time of renewal, 15 × 60,000 = 900,000 ms on, and is not added to
  // the old end.
  EXPECT_EQ(after[1], first_id + "@" + std::to_string(clocks_.wall_ms.load() + 15 * 60'000));

  // Rules saved for the connection end all its allowances.
  ASSERT_EQ(error_of(policy.set("c", rules(false, {"sales", "hr"}))), "ok");
  EXPECT_TRUE(ids().empty());
}

TEST_F(WritePolicyTest, AllowRefusals) {
  WritePolicy policy = with_rules("c", rules(false, {"sales"}));
  struct Case {
    Scope scope;
    std::uint32_t minutes;
    std::string expected;
  };
  // Built by hand to hold a collection without a database.
  Scope no_db = Scope::make("c");
  no_db.collection = "orders";
  // The order of the checks shows in the rows: the shape of the scope first, then the database,
  // then the collection. The whole of "c" can be allowed although only "sales" is protected, since
  // a connection counts as protected when any part of it is.
  const std::vector<Case> cases = {
      {Scope::make(""), 5, "Invalid write allowance scope."},
      {no_db, 5, "Invalid write allowance scope."},
      {Scope::make("c", "a.b"), 5, "invalid MongoDB database name"},
      {Scope::make("c", "sales", "a$b"), 5, "invalid MongoDB collection name"},
      {Scope::make("c", "a b", "a$b"), 5, "invalid MongoDB database name"},
      {Scope::make("c", "sales"), 0, "Choose a duration of 1, 5, 15 or 30 minutes."},
      {Scope::make("c", "sales"), 10, "Choose a duration of 1, 5, 15 or 30 minutes."},
      {Scope::make("c", "other"), 5, "This scope is not write protected."},
      {Scope::make("c2"), 5, "This scope is not write protected."},
      {Scope::make("c", "sales", "orders"), 1, "ok"},
      {Scope::make("c"), 30, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(error_of(policy.allow(c.scope, c.minutes)), c.expected);
  }
  // Only the two accepted rows left an allowance; the refusals added nothing.
  EXPECT_EQ(policy.status_for({})->allowances.size(), 2u);
}

TEST_F(WritePolicyTest, ExternalPermitsBlockAndFreezeRules) {
  WritePolicy policy = with_rules("patterned", rules(false, {}, {"^prod"}));
  // Covers the whole connection for the longest duration, and still external tools stay blocked.
  // They are not held to single databases as permits are.
  ASSERT_EQ(error_of(policy.allow(Scope::make("patterned"), 30)), "ok");
  EXPECT_EQ(error_of(policy.external("patterned")),
            "Shells and external restores are blocked while any part of this connection is write "
            "protected. Temporary allowances do not enable these tools.");

  auto shell = policy.external("free");
  ASSERT_TRUE(shell.ok());
  {
    // A second permit beside the first: they are counted, not merely flagged, and the rules stay
    // frozen until the last one is gone.
    auto restore = policy.external("free");
    ASSERT_TRUE(restore.ok());
    // After the move only the new object may count down when destroyed. If the emptied one did so
    // too, the count would reach 0 at the end of this block and the next save would wrongly
    // succeed.
    ExternalPermit moved = std::move(*restore);
    EXPECT_EQ(
        error_of(policy.set("free", rules(true, {}))),
        "Stop running shells and restores on this connection before changing write protection.");
  }
  // One permit still runs.
  EXPECT_EQ(
      error_of(policy.set("free", rules(true, {}))),
      "Stop running shells and restores on this connection before changing write protection.");
  // The freeze concerns only the connection on which the tools run.
  EXPECT_EQ(error_of(policy.set("other", rules(true, {}))), "ok");
  { ExternalPermit done = std::move(*shell); }
  // The last permit ended with the block above, although the emptied object in "shell" still
  // exists.
  EXPECT_EQ(error_of(policy.set("free", rules(true, {}))), "ok");
  EXPECT_FALSE(policy.external("free").ok());
}

TEST_F(WritePolicyTest, StatusReportsAllRulesLiveAllowancesAndAskedDatabases) {
  WritePolicy policy = with_rules("a", rules(false, {"sales"}, {"^tmp"}));
  ASSERT_EQ(error_of(policy.set("b", rules(true, {}))), "ok");
  ASSERT_EQ(error_of(policy.allow(Scope::make("b", "sales", "orders"), 5)), "ok");
  ASSERT_EQ(error_of(policy.allow(Scope::make("a", "tmp1"), 1)), "ok");
  auto status = policy.status_for({});
  ASSERT_EQ(status->allowances.size(), 2u);
  // Allowances are listed in the order they were granted, so the one for "b" comes first although
  // the rules are sorted by connection.
  const std::string id_b = status->allowances[0].id;
  const std::string id_a = status->allowances[1].id;
  const std::uint64_t now = clocks_.wall_ms.load();
  // The matches follow the order of the question. The scope without a database gives no entry, the
  // one with a collection is reported for its database alone, and an unknown connection is
  // answered as not protected. The ends are 5 and 1 minutes from now: 300,000 and 60,000 ms.
  const std::string expected =
      R"({"protections":{"a":{"connection":false,"databases":["sales"],"databasePatterns":["^tmp"]},)"
      R"("b":{"connection":true,"databases":[],"databasePatterns":[]}},)"
      R"("allowances":[{"id":")" +
      id_b + R"(","scope":{"id":"b","database":"sales","collection":"orders"},"expiresAt":)" +
      std::to_string(now + 300'000) + R"(},{"id":")" + id_a +
      R"(","scope":{"id":"a","database":"tmp1","collection":null},"expiresAt":)" +
      std::to_string(now + 60'000) +
      R"(}],)"
      R"("databaseMatches":[{"id":"a","database":"sales","protected":true},)"
      R"({"id":"b","database":"sales","protected":true},{"id":"a","database":"tmp_x","protected":true},)"
      R"({"id":"zzz","database":"sales","protected":false}]})";
  EXPECT_EQ(status_json(policy, {Scope::make("a"), Scope::make("a", "sales"),
                                 Scope::make("b", "sales", "orders"), Scope::make("a", "tmp_x"),
                                 Scope::make("zzz", "sales")}),
            expected);
  EXPECT_TRUE(ids::is_uuid_v4(id_a) && ids::is_uuid_v4(id_b));
  // One minute on: the shorter allowance is gone from the report.
  clocks_.advance(1min);
  EXPECT_EQ(policy.status_for({})->allowances.size(), 1u);
}

TEST_F(WritePolicyTest, AHolderThatThrowsPoisonsThePolicy) {
  WritePolicy policy = open();
  // Taken before the failure, to show that permits already granted are refused afterwards too.
  auto permit = policy.permit("c");
  ASSERT_TRUE(permit.ok());
  try {
    auto locked = policy.lock();
    ASSERT_TRUE(locked.ok());
    // The guard is destroyed while the exception unwinds the stack, which marks the policy: the
    // holder may have left its state half changed.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error_of(permit->check()), kUnavailable);
  EXPECT_EQ(error_of(policy.permit("c")), kUnavailable);
  // The revocation is refused here as well, unlike after a failed load or save, because the state
  // it would change may itself be broken.
  EXPECT_EQ(error_of(policy.revoke("c")), kUnavailable);
  EXPECT_EQ(status_json(policy), kUnavailable);
}

// ---------------------------------------------------------------- races

// Eight threads take and check permits while rules, allowances and
// revisions change. Every revision-advancing change the mutator finished
// after a permit was granted and before its check began must fail that check.
TEST_F(WritePolicyTest, ConcurrentPermitsNeverOutliveTheirPermission) {
  WritePolicy policy = with_rules("c", rules(false, {"sales"}));
  // Counts finished changes. The mutator raises it only after a change has returned, so a value
  // read here means that at least so many are complete.
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<bool> stop{false};
  std::atomic<int> outlived{0};
  std::atomic<int> checks{0};
  std::atomic<int> passed{0};

  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      // Half of the threads use the protected database and depend on allowances, the other half an
      // open one that depends on the revision, so both kinds of permit are raced.
      const std::string database = t % 2 == 0 ? "sales" : "open";
      while (!stop.load()) {
        auto permit = policy.permit("c", database, "orders");
        // Read after the permit was granted. A change already finished but not yet counted can
        // therefore make this value one too low.
        const std::uint64_t granted = epoch.load();
        if (!permit) continue;
        for (int k = 0; k < 4; ++k) {
          const std::uint64_t before_check = epoch.load();
          const bool ok = permit->check().ok();
          ++checks;
          if (ok) ++passed;
          // The allowance of 2 covers that gap. If 10 was read at the grant, change 11 may have
          // come before the permit, but change 12 began only after 11 was counted and so after the
          // grant. A count of 12 before the check proves that a change fell in between, and the
          // check must fail.
          if (ok && before_check >= granted + 2) ++outlived;
          if (!ok) break;
        }
      }
    });
  }
  std::thread allowances([&] {
    // Grants, renews and revokes single allowances while the clocks move, so permits are also lost
    // for reasons other than the counted changes.
    while (!stop.load()) {
      (void)policy.allow(Scope::make("c", "sales"), 1);
      (void)policy.allow(Scope::make("c"), 5);
      auto status = policy.status_for({Scope::make("c", "sales")});
      if (status && !status->allowances.empty())
        (void)policy.revoke_one("c", status->allowances.front().id);
      clocks_.advance(7s);
    }
  });
  while (checks.load() == 0) std::this_thread::yield();
  // Of the 300 rounds, every tenth saves the rules and the other 270 revoke; each of them has to
  // end earlier permits on the connection.
  for (int round = 0; round < 300; ++round) {
    if (round % 10 == 0) {
      ASSERT_EQ(error_of(policy.set("c", rules(false, {"sales"}))), "ok");
    } else {
      ASSERT_EQ(error_of(policy.revoke("c")), "ok");
    }
    // Has to come after the change: counted earlier, a check could pass rightly before the change
    // and still be taken for an error.
    ++epoch;
    std::this_thread::yield();
  }
  stop = true;
  for (auto& worker : workers) worker.join();
  allowances.join();
  EXPECT_EQ(outlived.load(), 0);
  // Finding no outliving permit means little if nothing was checked or every check failed, so both
  // have to have happened.
  EXPECT_GT(checks.load(), 0);
  EXPECT_GT(passed.load(), 0);
}

// Saves write the file outside the mutex that revocations and checks take;
// an external permit asked for meanwhile waits for the saved rules, so a tool
// never starts under rules that are about to change.
TEST_F(WritePolicyTest, SavesInterleaveWithRevocationsAndExternalPermits) {
  WritePolicy policy = open();
  // Loads the rules up front, so the race below is between saves and the other calls, not with the
  // first load.
  ASSERT_TRUE(policy.permit("c").ok());
  std::atomic<bool> saving{true};
  std::atomic<int> refused_for_tools{0};
  std::thread saver([&] {
    for (int k = 0; k < 40; ++k) {
      // Switches between an open and a fully protected connection, so the external permits asked
      // for meanwhile are sometimes granted and sometimes refused.
      auto saved = policy.set("c", rules(k % 2 == 1, {}));
      if (!saved) {
        // A save may fail here for one reason only, a tool permit held at that moment by the other
        // thread.
        EXPECT_EQ(saved.error(), std::string(write_policy::kToolsRunning));
        ++refused_for_tools;
      }
    }
    saving = false;
  });
  while (saving.load()) {
    ASSERT_EQ(error_of(policy.revoke("c")), "ok");
    // Lives until the end of this round, so a granted permit stands in the way of a save for a
    // short while and is then given back.
    auto tool = policy.external("c");
    if (!tool) {
      EXPECT_EQ(tool.error(), std::string(write_policy::kExternalBlocked));
    }
  }
  saver.join();
  // With the saver finished and the last tool permit gone, nothing may hold up a save any more.
  ASSERT_EQ(error_of(policy.set("c", rules(true, {}))), "ok");
  EXPECT_EQ(error_of(policy.external("c")), std::string(write_policy::kExternalBlocked));
  auto locked = policy.lock();
  ASSERT_TRUE(locked.ok());
  // No save may still be marked as running, and below no tool as counted: either left behind would
  // block the connection for good.
  EXPECT_TRUE((*locked)->saving.empty());
  EXPECT_EQ((*locked)->external_tools["c"], 0u);
}

}  // namespace
}  // namespace velnor
