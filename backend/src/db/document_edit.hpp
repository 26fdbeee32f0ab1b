// document_edit: the one gate every typed, edited or pasted document passes
// before it is written (parse, shape, nesting, names and sizes), the filter
// that lets a save or delete touch the stored document only while it is
// still exactly the version the user loaded, and the single-document replace
// and delete with their outcomes. No connection state, no shared state.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/bson_value.hpp"
#include "db/native.hpp"
#include "db/query.hpp"
#include "db/write_attempt.hpp"
#include "db/write_outcome.hpp"
#include "result.hpp"

namespace velnor::document_edit {

inline constexpr const char* kSourceTooLarge = "document edit exceeds the 4 MiB source limit";
inline constexpr const char* kInvalid = "invalid BSON document edit";
inline constexpr const char* kJsonTooLarge = "document edit exceeds the 4 MiB DTO limit";
inline constexpr const char* kNotObject = "document edit must be an object";
inline constexpr const char* kOriginalWithoutId = "original document must contain _id";
inline constexpr const char* kPayloadTooLarge =
    "document edit exceeds the 8 MiB write payload limit";
inline constexpr const char* kIdImmutable = "document _id is immutable and must be present";

// All limits are inclusive.
inline constexpr std::size_t kSourceLimit = 4'194'304;
inline constexpr std::uint64_t kJsonLimit = 4'194'304;
inline constexpr std::size_t kBsonLimit = 16'777'216;
inline constexpr std::size_t kPayloadLimit = 8'388'608;
// An array or object at this depth (the document itself at 0) is refused:
// documents nest 128 levels of arrays and objects, the document counted, as
// deep as an import writes them and the value model carries them.
inline constexpr unsigned kMaxDepth = bson_value::kMaxNesting + 1;
// Values the parser lets open at once for a typed document: its 128 levels, a
// value inside the innermost one and a constructor's argument. The nesting
// itself is judged by validate(), which counts arrays and objects only.
inline constexpr int kMaxParseDepth = static_cast<int>(kMaxDepth) + 2;

// Measures compact JSON without keeping it: a write of n bytes succeeds while
// n fits in what is left and leaves the count unchanged when it does not.
class Budget final : public ByteSink {
 public:
  explicit Budget(std::uint64_t allowed = kJsonLimit) : remaining_(allowed) {}
  Status write(std::string_view piece) override;
  std::uint64_t remaining() const { return remaining_; }

 private:
  std::uint64_t remaining_;
};

// Source text to the parsed value, which is guaranteed to pass document().
// Date shortcuts resolve against one reading of the clock.
Result<BsonValue> parse_document_edit(std::string_view source);
Result<BsonValue> parse_document_edit_at(std::string_view source, query::Instant now);
// The same, with the value's compact JSON written into `json` as its 4 MiB
// measure, for a caller that answers with that JSON: it is written once.
Result<BsonValue> parse_document_edit(std::string_view source, std::string& json);

// A value to a driver document after validate(), the 4 MiB JSON measure, the
// driver form, the object test and the 16 MiB encoding test, in that order.
Result<native::Document> document(BsonValue value);
// The same checks on a value the caller keeps.
Result<native::Document> document_of(const BsonValue& value);
// The same checks with the JSON measure taken by `measure` (a Budget, or a
// sink that keeps the text within the same limit and refusal).
Result<native::Document> document_of(const BsonValue& value, ByteSink& measure);

// No array or object at kMaxDepth or deeper, no NUL in a field name, no name
// twice in one object. Every failure is kInvalid.
Status validate(const BsonValue& value, unsigned depth);

// The "unchanged" filter of a loaded document: same _id, same whole document,
// same BSON type at every position, and doubles and Decimal128 values equal
// in their text form too. At most kPayloadLimit bytes.
Result<native::Document> original_filter(const bson_t& original);

// The expression that is true exactly when the value `path` yields has the
// type of `value` at this position and below (the same test at every level of
// the filter).
native::Document same_types(const bson_value_t& value, native::Value path);

// A checked save: the filter and the replacement, together at most
// kPayloadLimit bytes.
struct PreparedSave {
  native::Document filter;
  native::Document replacement;
};
Result<PreparedSave> prepare(BsonValue original, BsonValue replacement);

// Whether the two _id values are the same BSON value (doubles by number, so
// that a NaN matches nothing; documents regardless of field order) and encode
// to the same bytes.
Result<bool> same_id(const bson_value_t& original, const bson_value_t& replacement);

inline const std::string kSaveTimedOut = lifecycle::gave_up_waiting("save");
inline const std::string kDeleteTimedOut = lifecycle::gave_up_waiting("delete");
inline constexpr const char* kNeedsGetField =
    "Saving or deleting a single document needs MongoDB 5.0 or later.";
inline constexpr std::chrono::seconds kSaveLimit{12};
inline constexpr std::chrono::seconds kDeleteLimit{10};
// How long the replace or delete itself is awaited once handed to the driver.
inline constexpr std::chrono::seconds kWriteLimit{10};

// The filter's "$getField" needs wire version 13 (MongoDB 5.0): an older
// server refuses every such write only after it was attempted. Refuses such a
// server before anything is sent (kNeedsGetField, which the write answers as
// "not sent"); a version that cannot be
// read passes. When no server can be chosen, the write could not be sent
// either: its outcome is that, "not sent". Nothing when the write may go on.
// Blocking (it may wait for server selection).
Result<std::optional<WriteOutcome>> check_unchanged_filter(mongoc_client_t* client);

// The write concern of every single-document write: {w: "majority",
// wtimeout: 5000}, journal unset; with `documents`, also libmongoc's own
// check of field names off (it would refuse a replacement or insert after
// the attempt began, with nothing sent).
void append_write_options(bson_t* opts, bool documents);

// Replaces the one document the filter matches: upsert off, the simple
// collation, the write options. Matched 1, 0 or anything else gives applied,
// conflict or unknown; a failure is what the one reader of driver errors makes
// of it (not sent, rejected with the server's words, or unknown). Blocking.
WriteOutcome write_outcome(mongoc_collection_t* collection, const bson_t& filter,
                           const bson_t& replacement);
// Deletes at most one document the filter matches, with the same options.
WriteOutcome delete_outcome(mongoc_collection_t* collection, const bson_t& filter);

}  // namespace velnor::document_edit
