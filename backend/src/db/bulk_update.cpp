/*
 * Builds and runs one operation that sets or renames a single field in the documents a filter
 * selects. Path segments are checked and joined into a dotted path, and request() returns that
 * path with the user's filter narrowed to documents where the change can apply. update() and
 * rename() build the update document from dotted paths. count_matching() and update_matching()
 * take the narrowed filter, the first to count its matches and the second to write, reporting an
 * outcome rather than an error.
 */
#include "db/bulk_update.hpp"

#include <boost/json.hpp>

#include "db/document_edit.hpp"
#include "db/documents.hpp"
#include "db/read_failures.hpp"
#include "db/write_outcome_many.hpp"

namespace velnor::bulk_update {

namespace {

// Joins the first `count` segments, so {"a", "b", "c"} with 2 gives "a.b". There is no bounds
// check: `count` must not exceed segments.size().
std::string joined(const std::vector<std::string>& segments, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '.';
    out += segments[i];
  }
  return out;
}

// {op: [{"$type": "$" + path}, type]} as element `index` of `array`.
void append_type_test(bson_t* array, std::uint32_t index, const char* op, const std::string& path,
                      const char* type) {
  char key_buffer[16];
  const char* key = nullptr;
  // `key` may point at a constant string instead of into key_buffer, so only `key` and the
  // returned length are used afterwards.
  const auto key_length = bson_uint32_to_string(index, &key, key_buffer, sizeof key_buffer);
  bson_t condition;
  bson_t operands;
  bson_t type_of;
  // Nested documents grow inside their parent's buffer, so each must be ended before its parent is
  // appended to again, innermost first.
  bson_append_document_begin(array, key, static_cast<int>(key_length), &condition);
  bson_append_array_begin(&condition, op, -1, &operands);
  bson_append_document_begin(&operands, "0", 1, &type_of);
  // The "$" makes the path a field reference. $type yields the string "missing" for an absent
  // field, so absence is tested like any other type.
  const std::string field = "$" + path;
  bson_append_utf8(&type_of, "$type", -1, field.data(), static_cast<int>(field.size()));
  bson_append_document_end(&operands, &type_of);
  bson_append_utf8(&operands, "1", 1, type, -1);
  bson_append_array_end(&condition, &operands);
  bson_append_document_end(array, &condition);
}

// {"$expr": {"$and": conditions}} appended to `parent`.
void append_scope(bson_t* parent, const std::vector<std::string>& segments,
                  const std::optional<std::string>& new_dotted) {
  bson_t expr;
  bson_t conditions;
  bson_append_document_begin(parent, "$expr", -1, &expr);
  bson_append_array_begin(&expr, "$and", -1, &conditions);
  std::uint32_t index = 0;
  // Shortest first: a deeper type test means nothing while an ancestor is
  // not an embedded document.
  for (std::size_t k = 1; k < segments.size(); ++k) {
    append_type_test(&conditions, index++, "$eq", joined(segments, k), "object");
  }
  append_type_test(&conditions, index++, "$ne", joined(segments, segments.size()), "missing");
  if (new_dotted) append_type_test(&conditions, index++, "$eq", *new_dotted, "missing");
  bson_append_array_end(&expr, &conditions);
  bson_append_document_end(parent, &expr);
}

}  // namespace

Result<std::string> field_path(const std::vector<std::string>& segments) {
  if (segments.empty() || segments.size() > kMaxSegments) return fail(kChooseProperty);
  // Only the top-level _id is the document's identity; a nested field of that
  // name is an ordinary property.
  if (segments.front() == "_id") return fail(kIdReadOnly);
  for (const auto& segment : segments) {
    // empty() must come first because front() needs a character. The explicit length 2 puts the
    // NUL byte in the searched set along with the dot, which would otherwise split one segment
    // into two.
    if (segment.empty() || segment.front() == '$' ||
        segment.find_first_of(std::string_view(".\0", 2)) != std::string::npos) {
      return fail(kBadSegment);
    }
  }
  return joined(segments, segments.size());
}

// Replaces only the last segment, so the field stays under the same parent: {"a", "b"} with name
// "c" gives "a.c". Checking the old path first also guarantees that back() has an element.
Result<std::string> rename_path(const std::vector<std::string>& segments, std::string_view name) {
  if (auto old_path = field_path(segments); !old_path) return old_path.take_error();
  std::vector<std::string> renamed = segments;
  renamed.back() = std::string(name);
  if (renamed == segments) return fail(kSameName);
  auto new_path = field_path(renamed);
  // The parent segments have already passed, so a failure here comes from the new name.
  if (!new_path) return fail(kInvalidNewName + new_path.error());
  return std::move(*new_path);
}

// The value is wrapped in a one-field document so that it goes through the same conversion and
// checks as an edited document. The iterator points into `checked`, which must stay alive until
// the element has been copied under its new name.
Result<native::Document> update(const std::string& dotted, BsonValue value) {
  BsonValue::Object wrapper;
  wrapper.fields.push_back({"value", std::move(value)});
  auto checked = document_edit::document(BsonValue(std::move(wrapper)));
  if (!checked) return checked.take_error();
  bson_iter_t it;
  if (!bson_iter_init_find(&it, checked->get(), "value")) return fail(document_edit::kInvalid);
  native::Document out;
  bson_t set;
  bson_append_document_begin(out.get(), "$set", -1, &set);
  // The dotted path is one field name: the server reads it as a path.
  bson_append_iter(&set, dotted.data(), static_cast<int>(dotted.size()), &it);
  bson_append_document_end(out.get(), &set);
  return out;
}

native::Document rename(const std::string& dotted, const std::string& new_dotted) {
  native::Document out;
  bson_t renamed;
  bson_append_document_begin(out.get(), "$rename", -1, &renamed);
  // $rename takes the full new path from the document root, not just the new last name.
  bson_append_utf8(&renamed, dotted.data(), static_cast<int>(dotted.size()), new_dotted.data(),
                   static_cast<int>(new_dotted.size()));
  bson_append_document_end(out.get(), &renamed);
  return out;
}

native::Document scoped_filter(const bson_t& user_filter, const std::vector<std::string>& segments,
                               const std::optional<std::string>& new_dotted) {
  native::Document out;
  if (bson_empty(&user_filter)) {
    append_scope(out.get(), segments, new_dotted);
    return out;
  }
  // The user's filter stays whole as its own $and operand, so a top-level $expr in it cannot
  // collide with the one added here.
  bson_t both;
  bson_t scope;
  bson_append_array_begin(out.get(), "$and", -1, &both);
  bson_append_document(&both, "0", 1, &user_filter);
  bson_append_document_begin(&both, "1", 1, &scope);
  append_scope(&scope, segments, new_dotted);
  bson_append_document_end(&both, &scope);
  bson_append_array_end(out.get(), &both);
  return out;
}

Result<Request> request(std::string_view database, std::string_view collection,
                        const std::optional<std::string>& filter,
                        const std::vector<std::string>& segments,
                        const std::optional<std::string>& name, query::Instant now) {
  if (auto valid = documents::validate_request(database, collection, 1); !valid) {
    return valid.take_error();
  }
  auto path = field_path(segments);
  if (!path) return path.take_error();
  std::optional<std::string> new_dotted;
  if (name) {
    auto renamed = rename_path(segments, *name);
    if (!renamed) return renamed.take_error();
    new_dotted = std::move(*renamed);
  }
  // Without a filter this stays empty, and scoped_filter() then emits the scope alone.
  native::Document user;
  if (filter) {
    auto parsed = documents::parse_filter_at(*filter, now);
    if (!parsed) return parsed.take_error();
    user = std::move(*parsed);
  }
  return Request{scoped_filter(*user.get(), segments, new_dotted), std::move(*path)};
}

std::string BulkAnswer::to_json() const {
  // The counts are added only to an applied outcome.
  if (!outcome.is(WriteOutcome::State::Applied)) return outcome.to_json();
  return outcome.to_json({{"matched", matched}, {"modified", modified}});
}

std::string count_json(const std::optional<std::uint64_t>& count) {
  return count ? std::to_string(*count) : std::string("null");
}

// Gives the count, none when the server's time limit ran out, or an error text for other failures.
Result<std::optional<std::uint64_t>> count_matching(mongoc_collection_t* collection,
                                                    const bson_t& filter) {
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT64(&opts, "maxTimeMS", kCountServerLimitMs);
  bson_error_t error;
  bson_t reply;
  // The scoped filter is never empty, so this is never a metadata estimate.
  const std::int64_t count =
      mongoc_collection_count_documents(collection, &filter, &opts, nullptr, &reply, &error);
  bson_destroy(&opts);
  // The failure is built from the reply, so this must precede its destruction.
  const auto failure = driver::Error::from(error, &reply);
  bson_destroy(&reply);
  if (count >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(count));
  if (read_failures::time_limit(failure)) return std::optional<std::uint64_t>();
  return fail(read_failures::describe(failure, {kCountFailed, kCountFailed, {}}));
}

namespace {

std::optional<std::uint64_t> count_of(const bson_t& reply, const char* field) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply, field)) return std::nullopt;
  // bson_iter_as_int64 also converts other types, so the type is checked first. Absent,
  // non-integer or negative counts become none, never zero.
  if (!BSON_ITER_HOLDS_INT32(&it) && !BSON_ITER_HOLDS_INT64(&it)) return std::nullopt;
  const std::int64_t count = bson_iter_as_int64(&it);
  if (count < 0) return std::nullopt;
  return static_cast<std::uint64_t>(count);
}

}  // namespace

BulkAnswer update_matching(mongoc_collection_t* collection, const bson_t& filter,
                           const bson_t& update) {
  bson_t opts = BSON_INITIALIZER;
  mongoc_write_concern_t* concern = mongoc_write_concern_new();
  mongoc_write_concern_set_w(concern, MONGOC_WRITE_CONCERN_W_MAJORITY);
  mongoc_write_concern_set_wtimeout_int64(concern, 10000);
  // Appending copies the settings into `opts`, so the concern can be destroyed at once.
  mongoc_write_concern_append(concern, &opts);
  mongoc_write_concern_destroy(concern);
  BSON_APPEND_BOOL(&opts, "upsert", false);
  // libmongoc's own check of the value's field names would refuse it after
  // the attempt began, with nothing sent; the value passed the edit rules.
  BSON_APPEND_BOOL(&opts, "validate", false);
  bson_t reply;
  bson_error_t error;
  const bool ok =
      mongoc_collection_update_many(collection, &filter, &update, &opts, &reply, &error);
  bson_destroy(&opts);
  if (!ok) {
    // A multi-document update can fail after changing some documents, so the reply is read along
    // with the error.
    WriteOutcome outcome = write_outcome::read_many(error, &reply);
    bson_destroy(&reply);
    return {std::move(outcome)};
  }
  const auto matched = count_of(reply, "matchedCount");
  const auto modified = count_of(reply, "modifiedCount");
  bson_destroy(&reply);
  // The call succeeded but its counts are unreadable, so the result is reported as unknown instead
  // of with invented numbers.
  if (!matched || !modified) return {WriteOutcome::unknown()};
  // `modified` can be lower than `matched`, for example when a document already holds the value
  // being set.
  return {WriteOutcome::applied(), *matched, *modified};
}

}  // namespace velnor::bulk_update
