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
#include "db/write_outcome.hpp"
#include "result.hpp"

namespace velnor {

namespace namespaces {

inline constexpr std::string_view kFailed = "could not mutate MongoDB namespace";

// A rename's source that is a view, a time-series collection or a collection
// with encrypted fields.
inline constexpr std::string_view kRenameUnsupported =
    "Only a plain collection can be renamed; this one is a view, a time-series collection or has "
    "encrypted fields.";
inline constexpr std::string_view kRenameSameName = "The new name is the collection's own name.";

inline constexpr std::size_t kMaxDatabaseBytes = 63;
inline constexpr std::size_t kMaxNamespaceBytes = 235;

}  // namespace namespaces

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

// The names within the server's rules, whatever they name: the checks of
// validate() but for the reserved databases ("admin", "local", "config") and
// the "system." collections.
bool well_formed(std::string_view database, std::optional<std::string_view> collection);

// Refuses, always with kFailed, a database name or collection name outside
// the server's rules, or a confirmation that is not byte for byte the
// namespace ("db.coll", or the database alone). Nothing is trimmed or folded.
Status validate(std::string_view database, std::optional<std::string_view> collection,
                std::optional<std::string_view> confirmation);

// The outcome of a sent namespace command from its reply or the driver's
// error, as the one reader decides it with 26 and 48 as a conflict.
WriteOutcome outcome(const Result<driver::Document, driver::Error>& reply);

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
