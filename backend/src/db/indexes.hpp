// indexes: the index editor's description of one index and its rules, the
// small checks every index command shares, and the sending of one index
// command with its verdict: a definite refusal (a text for the user), a
// reply, or a change that may have taken effect ("unknown").
#pragma once

#include <bson/bson.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/bson_value.hpp"
#include "db/driver.hpp"
#include "db/index_attempt.hpp"
#include "db/query_dates.hpp"
#include "db/write_outcome.hpp"
#include "db/write_policy.hpp"
#include "result.hpp"

namespace velnor {

enum class IndexKind { Asc, Desc, Text, TwoDSphere, TwoD, Hashed };

struct IndexKey {
  std::string field;
  IndexKind kind = IndexKind::Asc;
};

struct IndexDefinition {
  std::string name;
  std::vector<IndexKey> keys;
  bool unique = false;
  bool sparse = false;
  bool hidden = false;
  bool background = false;
  std::optional<std::int64_t> expire_after_seconds;
  std::string partial_filter;
  std::string collation;
  std::string options;
};

namespace indexes {

inline constexpr std::string_view kNoKeys = "Add at least one property to the index.";
inline constexpr std::size_t kMaxKeys = 32;
inline constexpr std::string_view kBadName = "Choose a different index name.";
inline constexpr std::string_view kBadTtl =
    "Expire after must be between 0 and 2147483647 seconds.";
inline constexpr std::string_view kBadPartialFilter =
    "The partial filter is not a valid query document.";
inline constexpr std::string_view kCollationLabel = "The collation";
inline constexpr std::string_view kOptionsLabel = "Other options";
inline constexpr std::string_view kPickIndex = "Choose an index from the list.";
inline constexpr std::string_view kIdIndex = "The _id index cannot be changed or dropped.";
inline constexpr std::string_view kBadTarget =
    "Indexes cannot be changed in the admin, local or config databases or on system collections.";
inline constexpr std::size_t kMaxPathBytes = 1024;
inline constexpr std::size_t kMaxSourceBytes = 1048576;
inline constexpr std::size_t kShortLength = 400;

// The `definition` argument: every member but expireAfterSeconds required
// with its type, an integral TTL, a known key kind; other members ignored.
// The error is the argument reader's reason.
Result<IndexDefinition> read_definition(const boost::json::value& value);

// The createIndexes specification of one index, checked and built in a
// fixed order; the first broken rule is the answer.
Result<driver::Document> index_spec(const IndexDefinition& definition);
Result<driver::Document> index_spec_at(const IndexDefinition& definition, query_dates::Instant now);
// "a_1_b_-1": each key's path and value joined by "_".
std::string default_name(const bson_t& key);
// An existing index named by the user: not empty, "*", NUL or "_id_".
Status validate_name(std::string_view name);
// The names within the server's rules (a NUL, a "$" or an edge full stop is
// not), in the words every command uses for an invalid name; checked before
// anything else, write protection included.
Status validate_names(std::string_view database, std::string_view collection);
// Not one of the namespaces the server keeps for itself (the admin, local
// and config databases, the system collections), with one sentence for all.
Status validate_target(std::string_view database, std::string_view collection);
// What every index change asks before it sends anything, in this order:
// the names (before write protection, so that an invalid name is told as
// such whatever the protection), the write permit, the target. A refusal is
// the change's answer: "not sent" for a name or the target, "blocked" for
// write protection.
Result<WritePermit, WriteOutcome> permit_change(const WritePolicy& policy, std::string_view id,
                                                std::string_view database,
                                                std::string_view collection);
Result<std::int32_t> ttl(std::int64_t seconds);
// At most 400 code points, then "…". (`short` itself is a keyword.)
std::string short_(std::string_view message);
// The collation or the other options: a query expression that is a document.
Result<driver::Document> parse_document(std::string_view source, std::string_view label,
                                        query_dates::Instant now);

// What one sent index command came to.
struct Reply {
  driver::Document reply;
};
// Refused: by the server (`outcome` "rejected" with its code and words), by
// the driver or for want of a client before anything was sent ("not_sent"),
// or an identical index already there.
struct Rejected {
  // The server's words and code as one text ("<message> (code N Name)"), or
  // the reason it was not sent.
  std::string message;
  std::int32_t code = 0;
  WriteOutcome outcome;
};
struct Unknown {
  // What the server said, when it answered ("<message> (code N Name)").
  std::string said;
  // The reader's answer, with the server's code when it gave one.
  WriteOutcome outcome = WriteOutcome::unknown();
};
// An outcome of `state` with a sentence of this program's own.
WriteOutcome with_text(WriteOutcome::State state, std::string message);
using Step = std::variant<Reply, Rejected, Unknown>;

inline constexpr std::int32_t kIdenticalCode = -1;
inline constexpr std::string_view kIdentical = "An identical index already exists.";

// The client-side limits of one change and of its commands; tests shorten
// them.
struct Limits {
  std::chrono::steady_clock::duration change = std::chrono::seconds(660);
  std::chrono::steady_clock::duration build = std::chrono::seconds(300);
  std::chrono::steady_clock::duration command = std::chrono::seconds(60);
};

// The handle of one database on a live connection, as a change's step gets
// it. `change` is the change's attempt (none for a listing): every command
// begins it right before it is sent, and once the change's operation is over
// it is closed and no command is sent any more.
struct Database {
  driver::ClientHandle client;
  std::string name;
  Limits limits;
  std::shared_ptr<ChangeAttempt> change;
};

// {w: "majority", wtimeout: 10000}.
driver::Document majority();
// Sends `command` on the database under a client-side limit and judges the
// answer. No maxTimeMS: the server is never asked to give up a build.
boost::asio::awaitable<Step> command(Database database, driver::Document command,
                                     std::chrono::steady_clock::duration limit);
// createIndexes with the one specification; equal index counts before and
// after are the identical-index refusal.
boost::asio::awaitable<Step> create(Database database, std::string collection,
                                    driver::Document spec);
boost::asio::awaitable<Step> drop(Database database, std::string collection, std::string name);
// The verdict of a createIndexes reply.
Step judge_created(driver::Document reply);

// "Index {name} no longer exists. Refresh the list."
std::string gone(std::string_view name);
// The member "name" of an index document when it is a string, else "".
std::string name_of(const bson_t& definition);

// ---- Listing

inline constexpr std::string_view kListTimedOut = "Listing indexes timed out.";
inline constexpr std::string_view kListFailed =
    "Could not list indexes: the server or network reported an error.";
inline constexpr std::string_view kListForbidden =
    "You are not authorized to list this collection's indexes.";
inline constexpr std::string_view kListGone = "The collection no longer exists.";
inline constexpr std::string_view kListView =
    "Views have no indexes of their own; they use the indexes of the collections they read.";
inline constexpr std::string_view kUnsupportedDefinition =
    "An index definition contains unsupported BSON values.";
inline constexpr std::chrono::seconds kListLimit{20};
inline constexpr std::chrono::seconds kStatsLimit{5};

// One entry of a listing: the stored definition and whether the index is
// still being built.
struct Listed {
  driver::Document definition;
  bool building = false;
};

// The documents of cursor.firstBatch; nothing when the reply has no such
// array (elements that are not documents are skipped).
std::optional<std::vector<driver::Document>> first_batch(const bson_t& reply);
// An entry with a buildUUID and a document spec is an index being built,
// defined by that spec; every other entry is its own definition.
std::vector<Listed> specs(std::vector<driver::Document> entries);
// The user's text for a failed listIndexes.
std::string list_error(const driver::Error& error);
// listIndexes with the build state, retried once plainly when the server
// refuses that option. Blocking: runs on `client`, which the caller popped.
// `failure`, when given, receives the driver's error of a failed listing.
Result<std::vector<Listed>> list_on(const driver::PooledClient& client, const std::string& database,
                                    const std::string& collection,
                                    std::optional<driver::Error>* failure = nullptr);
// The same, as a step of a change reads the indexes it is about to change;
// `failure` as above.
boost::asio::awaitable<Result<std::vector<Listed>>> listed(
    Database database, std::string collection,
    std::shared_ptr<std::optional<driver::Error>> failure = nullptr);

// The first batch of a statistics aggregate, and whether it was the whole
// answer (the server closed the cursor).
struct Batch {
  std::vector<driver::Document> rows;
  bool complete = true;
};
// One statistics aggregate on a client of its own, under `limit`; nothing on
// any failure or time-out (statistics never spoil a listing).
boost::asio::awaitable<std::optional<Batch>> stats(
    driver::ClientHandle client, std::string database, std::string collection,
    driver::Document stage, std::chrono::steady_clock::duration limit = kStatsLimit);

struct Usage {
  std::int64_t count = 0;
  // Milliseconds since the epoch.
  std::optional<std::int64_t> since;
};
using SizeMap = std::map<std::string, std::int64_t, std::less<>>;
using UsageMap = std::map<std::string, Usage, std::less<>>;
// $collStats rows: index sizes summed over the rows (one per shard).
SizeMap merge_sizes(const std::vector<driver::Document>& rows);
// $indexStats rows: access counts summed, the earliest "since" kept.
UsageMap merge_usage(const std::vector<driver::Document>& rows);

// One listed index as the index manager shows it.
struct IndexInfo {
  std::string name;
  BsonValue spec;
  bool building = false;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> accesses;
  std::optional<std::string> accesses_since;
};
// The listing with its statistics, in listing order; fails as a whole on a
// definition the value model cannot carry.
Result<std::vector<IndexInfo>> infos(std::vector<Listed> listed,
                                     const std::optional<SizeMap>& sizes,
                                     const std::optional<UsageMap>& usage);
std::string to_json(const std::vector<IndexInfo>& infos);

// ---- Rebuild

// A definition on one line: "{ "v": 2, "key": { "a": 1 }, "name": "a_1" }";
// values other than documents and arrays in libbson's relaxed form.
std::string definition_text(const bson_t& definition);

// What a change adds to the wrapper's "unknown" answer once it matters (a
// rebuild's old definition, once its drop was sent).
class Note {
 public:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Replaces the index `old_name` (whose listed definition is `old_definition`)
// by `spec`: the new one built first when the names differ, else the old one
// dropped first and put back when the server refuses the new one. `pause`
// runs before each re-check of the permit (tests hold it there).
boost::asio::awaitable<Result<WriteOutcome>> rebuild(Database database, std::string collection,
                                                     std::string old_name,
                                                     driver::Document old_definition,
                                                     driver::Document spec, WritePermit permit,
                                                     std::shared_ptr<Note> note,
                                                     std::function<void()> pause = {});

}  // namespace indexes

}  // namespace velnor
