// namespaces: the one checker of database names, collection names and
// confirmation texts; the outcome of a command that creates, drops or renames
// a namespace (which may commit although its reply is lost); and the job
// claim a destructive namespace command takes before it acts.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/driver.hpp"
#include "db/job_claims.hpp"
#include "result.hpp"

namespace velnor {

namespace namespaces {

inline constexpr std::string_view kFailed = "could not mutate MongoDB namespace";

inline constexpr std::size_t kMaxDatabaseBytes = 63;
inline constexpr std::size_t kMaxNamespaceBytes = 235;

}  // namespace namespaces

// One namespace change's outcome. "rejected" carries the server's code, code
// name and message when the server refused the change definitely; "blocked"
// and "not_sent" carry the text of the refusal before sending.
struct NamespaceMutationResult {
  enum class Status { Applied, Conflict, Unknown, Rejected, Blocked, NotSent };
  Status status = Status::Unknown;
  std::string message;
  std::optional<std::int32_t> code;
  std::string code_name;

  static NamespaceMutationResult applied() { return {Status::Applied, {}, {}, {}}; }
  static NamespaceMutationResult conflict() { return {Status::Conflict, {}, {}, {}}; }
  static NamespaceMutationResult unknown() { return {Status::Unknown, {}, {}, {}}; }
  static NamespaceMutationResult rejected() { return {Status::Rejected, {}, {}, {}}; }
  static NamespaceMutationResult blocked(std::string message) {
    return {Status::Blocked, std::move(message), {}, {}};
  }
  static NamespaceMutationResult not_sent(std::string message) {
    return {Status::NotSent, std::move(message), {}, {}};
  }

  // {"status":"…"}, with "message" when there is one and "code" and
  // "codeName" when the server answered.
  std::string to_json() const;
  friend bool operator==(const NamespaceMutationResult&, const NamespaceMutationResult&) = default;
};

// The kinds of namespace change; the odd ones act on a whole database.
enum class NamespaceMutation : int {
  CreateCollection = 0,
  CreateDatabase = 1,
  DropCollection = 2,
  DropDatabase = 3,
};

namespace namespaces {

// The next code point of `text` at `at`, advancing `at`; none for a byte
// sequence that is not UTF-8 (such a name is refused).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at);
// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t cp);
// The Unicode White_Space property.
bool is_white_space(char32_t cp);
// Equal to the lower-case ASCII `lower` when only ASCII letters fold:
// "Admın" is another name than "admin".
bool equals_ascii_folded(std::string_view text, std::string_view lower);

inline bool whole_database(NamespaceMutation kind) { return (static_cast<int>(kind) & 1) != 0; }

// Refuses, always with kFailed, a database name or collection name outside
// the server's rules, or a confirmation that is not byte for byte the
// namespace ("db.coll", or the database alone). Nothing is trimmed or folded.
Status validate(std::string_view database, std::optional<std::string_view> collection,
                std::optional<std::string_view> confirmation);

// The outcome of a sent namespace command from its reply or the driver's
// error: 26 and 48 are a conflict; a code that proves nothing ran is
// "rejected" with the server's code and message; a command the driver
// refused before sending is "not_sent".
NamespaceMutationResult outcome(const Result<driver::Document, driver::Error>& reply);

// Takes the write claim of a drop under a fresh job id; the refusal is the
// registry's text unchanged.
Result<Held> claim_drop(const JobClaims& claims, std::string_view id, std::string_view database,
                        std::optional<std::string_view> collection);

// Whether one listCollections entry is a plain collection a rename may move:
// type "collection", options a document, neither time-series nor encrypted
// fields.
bool rename_supported(const bson_t& entry);

}  // namespace namespaces

}  // namespace velnor
