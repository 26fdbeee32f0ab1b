// Views: the name listing, the stored definition and the changes of a view,
// with ConnectionLifecycle's three operations on them.
#include "db/views.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <cmath>
#include <cstring>

#include "db/aggregation.hpp"
#include "db/document_edit.hpp"
#include "db/documents.hpp"
#include "db/lifecycle.hpp"
#include "db/namespaces.hpp"
#include "db/write_outcome.hpp"
#include "ids.hpp"
#include "json_strict.hpp"
#include "runtime.hpp"

// Every job below is bound to a name before it is awaited: GCC 12 destroys a
// lambda temporary of a co_await expression twice.

namespace velnor {

namespace asio = boost::asio;
namespace json = boost::json;

namespace views {

namespace {

// The whole operation's limit, also the view command's maxTimeMS so that the
// server gives up no later than we stop waiting; the lookup's own limit and
// the majority wait stay well inside it.
constexpr std::chrono::seconds kLimit{10};
constexpr std::int32_t kMaxTimeMs = 10000;
constexpr std::int32_t kLookupMaxTimeMs = 5000;
constexpr std::int32_t kWriteConcernTimeoutMs = 5000;

std::string text(std::string_view literal) { return std::string(literal); }

// Empty text counts as blank too, since all_of holds for an empty range; command() then leaves the
// collation out.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// Declared ahead because the comparison is recursive: documents and arrays compare their members
// through it, and it hands nested ones back to them.
bool equal_values(bson_iter_t& a, bson_iter_t& b);

// Field order is ignored at every depth: {a: 1, b: 2} equals {b: 2, a: 1}. The caller has already
// matched the two types, so looking at `a` alone picks the accessor for both. Bytes that cannot be
// opened as BSON compare as unequal.
bool equal_documents(bson_iter_t& a, bson_iter_t& b) {
  // Both sides as sets of fields: the same count, and each field of one found
  // with an equal value in the other (so a repeated name cannot hide a
  // missing one).
  std::uint32_t a_len = 0, b_len = 0;
  const std::uint8_t* a_data = nullptr;
  const std::uint8_t* b_data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(&a)) {
    bson_iter_document(&a, &a_len, &a_data);
    bson_iter_document(&b, &b_len, &b_data);
  } else {
    bson_iter_array(&a, &a_len, &a_data);
    bson_iter_array(&b, &b_len, &b_data);
  }
  bson_t da, db;
  if (!bson_init_static(&da, a_data, a_len) || !bson_init_static(&db, b_data, b_len)) return false;
  return equal(da, db);
}

// Unlike fields, elements are compared by position. With [1, 2] against [1, 2, 3] the third step
// finds more only on one side and returns false; two empty arrays are equal at the first step.
bool equal_arrays(bson_iter_t& a, bson_iter_t& b) {
  bson_iter_t ca, cb;
  if (!bson_iter_recurse(&a, &ca) || !bson_iter_recurse(&b, &cb)) return false;
  while (true) {
    const bool more_a = bson_iter_next(&ca);
    const bool more_b = bson_iter_next(&cb);
    if (more_a != more_b) return false;
    if (!more_a) return true;
    if (!equal_values(ca, cb)) return false;
  }
}

// Lengths go first, so text with embedded NUL bytes is compared whole, and memcmp is skipped for
// length zero, where the pointers may be null.
bool same_bytes(const void* a, std::size_t a_len, const void* b, std::size_t b_len) {
  return a_len == b_len && (a_len == 0 || std::memcmp(a, b, a_len) == 0);
}

// The BSON type is part of the value: int32 1, int64 1 and double 1.0 all differ from one another.
// After that check both iterators hold the same type, so each case can use one accessor for both
// sides.
bool equal_values(bson_iter_t& a, bson_iter_t& b) {
  const bson_type_t type = bson_iter_type(&a);
  if (type != bson_iter_type(&b)) return false;
  switch (type) {
    case BSON_TYPE_DOCUMENT:
      return equal_documents(a, b);
    case BSON_TYPE_ARRAY:
      return equal_arrays(a, b);
    case BSON_TYPE_DOUBLE: {
      const double x = bson_iter_double(&a);
      const double y = bson_iter_double(&b);
      // Two NaNs are the same stored value: a definition holding one must
      // still compare equal to itself as loaded.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case BSON_TYPE_UTF8:
    case BSON_TYPE_CODE:
    case BSON_TYPE_SYMBOL: {
      std::uint32_t la = 0, lb = 0;
      const char* sa = type == BSON_TYPE_UTF8   ? bson_iter_utf8(&a, &la)
                       : type == BSON_TYPE_CODE ? bson_iter_code(&a, &la)
                                                : bson_iter_symbol(&a, &la);
      const char* sb = type == BSON_TYPE_UTF8   ? bson_iter_utf8(&b, &lb)
                       : type == BSON_TYPE_CODE ? bson_iter_code(&b, &lb)
                                                : bson_iter_symbol(&b, &lb);
      return same_bytes(sa, la, sb, lb);
    }
    case BSON_TYPE_INT32:
      return bson_iter_int32(&a) == bson_iter_int32(&b);
    case BSON_TYPE_INT64:
      return bson_iter_int64(&a) == bson_iter_int64(&b);
    case BSON_TYPE_BOOL:
      return bson_iter_bool(&a) == bson_iter_bool(&b);
    case BSON_TYPE_DATE_TIME:
      return bson_iter_date_time(&a) == bson_iter_date_time(&b);
    case BSON_TYPE_TIMESTAMP: {
      std::uint32_t ta = 0, ia = 0, tb = 0, ib = 0;
      bson_iter_timestamp(&a, &ta, &ia);
      bson_iter_timestamp(&b, &tb, &ib);
      return ta == tb && ia == ib;
    }
    case BSON_TYPE_OID:
      return bson_oid_equal(bson_iter_oid(&a), bson_iter_oid(&b));
    // Compared bit for bit, not numerically: 1.0 and 1.00 are stored with different exponents and
    // so count as different.
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t x, y;
      bson_iter_decimal128(&a, &x);
      bson_iter_decimal128(&b, &y);
      return x.low == y.low && x.high == y.high;
    }
    // The subtype counts as well as the bytes: the same 16 bytes under subtypes 3 and 4 are
    // unequal.
    case BSON_TYPE_BINARY: {
      bson_subtype_t sa, sb;
      std::uint32_t la = 0, lb = 0;
      const std::uint8_t* da = nullptr;
      const std::uint8_t* db = nullptr;
      bson_iter_binary(&a, &sa, &la, &da);
      bson_iter_binary(&b, &sb, &lb, &db);
      return sa == sb && same_bytes(da, la, db, lb);
    }
    // BSON stores pattern and options as NUL-terminated strings, so strcmp sees all of both.
    case BSON_TYPE_REGEX: {
      const char* oa = nullptr;
      const char* ob = nullptr;
      const char* pa = bson_iter_regex(&a, &oa);
      const char* pb = bson_iter_regex(&b, &ob);
      return std::strcmp(pa, pb) == 0 && std::strcmp(oa, ob) == 0;
    }
    case BSON_TYPE_DBPOINTER: {
      std::uint32_t la = 0, lb = 0;
      const char* ca = nullptr;
      const char* cb = nullptr;
      const bson_oid_t* oa = nullptr;
      const bson_oid_t* ob = nullptr;
      bson_iter_dbpointer(&a, &la, &ca, &oa);
      bson_iter_dbpointer(&b, &lb, &cb, &ob);
      return same_bytes(ca, la, cb, lb) && bson_oid_equal(oa, ob);
    }
    // The code is compared as bytes, the scope as a document whose field order does not matter.
    // The order of the && chain counts: both static documents must be set up before equal() reads
    // them.
    case BSON_TYPE_CODEWSCOPE: {
      std::uint32_t la = 0, lb = 0, sla = 0, slb = 0;
      const std::uint8_t* sa = nullptr;
      const std::uint8_t* sb = nullptr;
      const char* ca = bson_iter_codewscope(&a, &la, &sla, &sa);
      const char* cb = bson_iter_codewscope(&b, &lb, &slb, &sb);
      bson_t da, db;
      return same_bytes(ca, la, cb, lb) && bson_init_static(&da, sa, sla) &&
             bson_init_static(&db, sb, slb) && equal(da, db);
    }
    default:
      // Null, undefined, min and max key: the type is the value.
      return true;
  }
}

// The first field of that name decides; a later repeat in `document` is not looked at. Comparing
// key lengths before the bytes keeps "ab" from matching the start of "abc".
bool holds_equal_field(const bson_t& document, bson_iter_t& field) {
  bson_iter_t other;
  if (!bson_iter_init(&other, &document)) return false;
  const char* key = bson_iter_key(&field);
  const std::uint32_t key_len = bson_iter_key_len(&field);
  while (bson_iter_next(&other)) {
    if (bson_iter_key_len(&other) == key_len &&
        std::memcmp(bson_iter_key(&other), key, key_len) == 0) {
      return equal_values(field, other);
    }
  }
  return false;
}

// One direction only: extra fields in `into` go unnoticed, and an empty `from` is covered by
// anything. That is why equal() calls it both ways.
bool covers(const bson_t& from, const bson_t& into) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &from)) return false;
  while (bson_iter_next(&it)) {
    if (!holds_equal_field(into, it)) return false;
  }
  return true;
}

// The entry's "type" is exactly the string "view".
bool is_view(const bson_t& entry) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &entry, "type") || !BSON_ITER_HOLDS_UTF8(&it)) return false;
  std::uint32_t len = 0;
  const char* type = bson_iter_utf8(&it, &len);
  return same_bytes(type, len, "view", 4);
}

// Runs `use` on the entry's "options" document; false when it has none.
// (A static bson_t points into itself: it is made and used in one frame.)
template <typename Use>
bool with_options(const bson_t& entry, Use use) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &entry, "options") || !BSON_ITER_HOLDS_DOCUMENT(&it)) {
    return false;
  }
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  bson_t options;
  if (!bson_init_static(&options, data, len)) return false;
  // `options` borrows the entry's bytes, so `use` has to copy whatever must outlive the entry.
  use(options);
  return true;
}

}  // namespace

// All seven texts are required whatever the action, so a drop must still carry "source",
// "pipeline" and "collation". The first missing or mistyped one in table order is the error
// returned. Whether the action is a known one is left to command().
Result<ViewChangeRequest> read_request(const json::value& value) {
  using json_strict::missing_field;
  using json_strict::type_mismatch;
  if (!value.is_object()) return fail(type_mismatch(value, "struct ViewChangeRequest"));
  const json::object& object = value.get_object();
  ViewChangeRequest request;
  // The targets point into `request`, which must therefore stay where it is until the loop has
  // filled it.
  const std::pair<const char*, std::string*> texts[] = {
      {"id", &request.id},
      {"database", &request.database},
      {"name", &request.name},
      {"action", &request.action},
      {"source", &request.source},
      {"pipeline", &request.pipeline},
      {"collation", &request.collation},
  };
  for (const auto& [key, target] : texts) {
    const json::value* member = object.if_contains(key);
    if (member == nullptr) return fail(missing_field(key));
    auto read = json_strict::read_text(*member);
    if (!read) return std::move(read).take_error();
    *target = std::move(*read);
  }
  // An absent "expected" and a null one mean the same here; change_view later insists on a
  // document for update and drop.
  if (const json::value* expected = object.if_contains("expected");
      expected != nullptr && !expected->is_null()) {
    auto parsed = bson_value::from_json(*expected);
    if (!parsed) return std::move(parsed).take_error();
    request.expected = std::move(*parsed);
  }
  return request;
}

// Duplicates have to be found on the raw text, because json::parse keeps just one of two equal
// keys and the parsed value no longer shows the other.
Result<ViewChangeRequest> parse_request(std::string_view text) {
  json::parse_options options;
  // "expected" is nested inside the request object, so the text as a whole gets more depth than
  // kJsonParseDepth. Scan and parser share the limit.
  options.max_depth = bson_value::kJsonParseDepth + 8;
  auto scan = json_strict::scan_members(text, options.max_depth);
  if (scan.duplicate) return fail("duplicate field `" + *scan.duplicate + "`");
  if (scan.error) return fail("invalid JSON");
  json::error_code ec;
  json::value parsed =
      json::parse(json::string_view(text.data(), text.size()), ec, json::storage_ptr(), options);
  if (ec) return fail("invalid JSON");
  return read_request(parsed);
}

WriteOutcome conflict(std::string_view reason) {
  WriteOutcome out = WriteOutcome::conflict();
  out.message = std::string(reason);
  return out;
}

// Two-way cover catches what the count misses: {a: 1, a: 1} and {a: 1, b: 2} both have two fields
// and the first is covered by the second, but `b` is not found the other way round. The count goes
// first as the cheap way out.
bool equal(const bson_t& a, const bson_t& b) {
  return bson_count_keys(&a) == bson_count_keys(&b) && covers(a, b) && covers(b, a);
}

// Three results: an error when the lookup failed, an empty optional when nothing has that name,
// otherwise a copy of the entry. The filter is on the name alone, so a plain collection is
// returned too and callers must test is_view. `failure` may be null; it is filled only when the
// command itself failed, not when its reply has an unexpected shape.
Result<std::optional<driver::Document>> info(const driver::PooledClient& client,
                                             const std::string& database, const std::string& name,
                                             std::optional<driver::Error>* failure) {
  driver::Document lookup;
  BSON_APPEND_INT32(lookup.mut(), "listCollections", 1);
  bson_t filter;
  BSON_APPEND_DOCUMENT_BEGIN(lookup.mut(), "filter", &filter);
  bson_append_utf8(&filter, "name", 4, name.data(), static_cast<int>(name.size()));
  bson_append_document_end(lookup.mut(), &filter);
  bson_t cursor;
  BSON_APPEND_DOCUMENT_BEGIN(lookup.mut(), "cursor", &cursor);
  // A name matches at most one entry in a database, so the first batch holds the whole answer and
  // no further batch is fetched.
  BSON_APPEND_INT32(&cursor, "batchSize", 2);
  bson_append_document_end(lookup.mut(), &cursor);
  BSON_APPEND_INT32(lookup.mut(), "maxTimeMS", kLookupMaxTimeMs);
  auto reply = client.command(database.c_str(), lookup.get());
  if (!reply) {
    if (failure != nullptr) *failure = reply.error();
    return fail(text(kReadFailed));
  }
  bson_iter_t it, batch, element;
  // A reply without cursor.firstBatch is an error, not "no such view": otherwise a malformed reply
  // would let a create go ahead as if the name were free.
  if (!bson_iter_init_find(&it, &reply->get(), "cursor") || !BSON_ITER_HOLDS_DOCUMENT(&it) ||
      !bson_iter_recurse(&it, &batch) || !bson_iter_find(&batch, "firstBatch") ||
      !BSON_ITER_HOLDS_ARRAY(&batch)) {
    return fail(text(kReadFailed));
  }
  if (!bson_iter_recurse(&batch, &element) || !bson_iter_next(&element) ||
      !BSON_ITER_HOLDS_DOCUMENT(&element)) {
    return std::optional<driver::Document>();
  }
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&element, &len, &data);
  // The element's bytes belong to `reply`, which ends with this function; bson_concat copies the
  // fields into a document that owns them.
  driver::Document entry;
  bson_t found;
  if (!bson_init_static(&found, data, len)) return fail(text(kReadFailed));
  bson_concat(entry.mut(), &found);
  return std::optional<driver::Document>(std::move(entry));
}

// What the user sees as the definition is the entry's "options" document. An entry of another type
// is told apart from one whose options cannot be read, and from one whose values have no BsonValue
// form.
Result<BsonValue> definition(const bson_t& entry) {
  if (!is_view(entry)) return fail(text(kNotAView));
  // Filled inside the callback, so it is empty exactly when with_options returns false; past that
  // check it can be dereferenced.
  std::optional<Result<BsonValue>> converted;
  if (!with_options(entry,
                    [&](const bson_t& options) { converted = native::from_native(options); })) {
    return fail(text(kReadFailed));
  }
  auto& value = *converted;
  if (!value) return fail(text(kUnsupportedValues));
  // The JSON is written only to be measured; the value itself is returned. An exhausted sink means
  // too large, any other write failure is reported as a failed read.
  CountingSink measure(kMaxDefinitionBytes, kDefinitionTooLarge);
  if (auto written = bson_value::write_json(*value, measure); !written) {
    return fail(text(measure.exhausted() ? kDefinitionTooLarge : kReadFailed));
  }
  return std::move(*value);
}

// All or nothing: the first stage that cannot be converted ends the call with its error, and no
// shortened pipeline is returned.
Result<std::vector<native::Document>> pipeline(const std::vector<BsonValue>& stages) {
  std::vector<native::Document> out;
  out.reserve(stages.size());
  for (const auto& stage : stages) {
    auto converted = native::to_document(stage);
    if (!converted) return std::move(converted).take_error();
    out.push_back(std::move(*converted));
  }
  return out;
}

// Builds the part of the command that depends on the request and sends nothing. MongoDB takes a
// command's first field as its name, so "create", "collMod" or "drop" has to be appended before
// any other field; change_view adds the common fields at the end.
Result<driver::Document> command(const ViewChangeRequest& request) {
  const bool creates = request.action == "create";
  // Must come before anything uses `creates`: an unknown action would otherwise have it false and
  // be built as a collMod.
  if (!creates && request.action != "update" && request.action != "drop") {
    return fail(text(kUnknownAction));
  }
  if (!namespaces::validate(request.database, request.name, std::nullopt)) {
    return fail(text(kInvalidName));
  }
  driver::Document out;
  const auto append_text = [&out](const char* key, const std::string& value) {
    bson_append_utf8(out.mut(), key, -1, value.data(), static_cast<int>(value.size()));
  };
  // A drop needs nothing but the name, so source, pipeline and collation are neither checked nor
  // sent.
  if (request.action == "drop") {
    append_text("drop", request.name);
    return out;
  }
  if (!namespaces::validate(request.database, request.source, std::nullopt)) {
    return fail(text(kInvalidSource));
  }
  if (request.source == request.name) return fail(text(kOwnSource));
  append_text(creates ? "create" : "collMod", request.name);
  append_text("viewOn", request.source);
  auto stages = aggregation::parse_pipeline(request.pipeline);
  if (!stages) return std::move(stages).take_error();
  // Converted before the array is opened, so no error return can leave `out` with an unfinished
  // child array.
  auto documents = pipeline(*stages);
  if (!documents) return std::move(documents).take_error();
  bson_t array;
  BSON_APPEND_ARRAY_BEGIN(out.mut(), "pipeline", &array);
  for (std::size_t i = 0; i < documents->size(); ++i) {
    // BSON arrays are documents keyed "0", "1", "2" and so on; the keys must follow the stage
    // order.
    const std::string key = std::to_string(i);
    BSON_APPEND_DOCUMENT(&array, key.c_str(), (*documents)[i].get());
  }
  bson_append_array_end(out.mut(), &array);
  // A view's collation is fixed when it is created and collMod cannot change it, so an update
  // ignores the text, even an invalid one.
  if (creates && !blank(request.collation)) {
    auto collation = document_edit::parse_document_edit(request.collation);
    if (!collation) return std::move(collation).take_error();
    // The local `native` does not hide the namespace: a name before `::` is looked up among
    // namespaces and types only.
    auto native = native::to_document(*collation);
    if (!native) return std::move(native).take_error();
    BSON_APPEND_DOCUMENT(out.mut(), "collation", native->get());
  }
  return out;
}

// The call inside reaches the namespace of the same name, not this function, because `::` follows
// it.
WriteOutcome write_outcome(const Result<driver::Document, driver::Error>& reply) {
  return write_outcome::read(reply, {26, 48});
}

}  // namespace views

using lifecycle::Client;
using lifecycle::WriteAttempt;

// The three operations share one shape: refuse bad arguments first, then let `operation` pass a
// client to `body`, which hands the blocking driver calls to runtime::on_driver as a job.
asio::awaitable<Result<std::vector<std::string>>> ConnectionLifecycle::list_view_names(
    std::string id, std::string database) const {
  if (Status valid = documents::validate_database(database); !valid) co_return fail(valid.error());
  auto body = [database = std::move(database)](
                  Client client) -> asio::awaitable<Result<std::vector<std::string>>> {
    // The job holds its own copies of the name and the client pointer, so it needs nothing from
    // the frame that started it.
    auto job = [database, client = std::move(client)]() -> Result<std::vector<std::string>> {
      auto popped = client->pop();
      if (!popped) return fail(std::string(views::kReadFailed));
      bson_t opts = BSON_INITIALIZER;
      bson_t filter;
      BSON_APPEND_DOCUMENT_BEGIN(&opts, "filter", &filter);
      BSON_APPEND_UTF8(&filter, "type", "view");
      bson_append_document_end(&opts, &filter);
      mongoc_database_t* db = mongoc_client_get_database((*popped)->get(), database.c_str());
      bson_error_t error;
      char** listed = mongoc_database_get_collection_names_with_opts(db, &opts, &error);
      // The returned list is separate memory, so handle and options can go before it is read.
      // Releasing them ahead of the null check covers the failed call too.
      mongoc_database_destroy(db);
      bson_destroy(&opts);
      if (listed == nullptr) return fail(std::string(views::kReadFailed));
      std::vector<std::string> names;
      std::size_t bytes = 0;
      bool too_many = false;
      for (char** name = listed; *name != nullptr; ++name) {
        // Tested before adding, so exactly kMaxNames names pass and one more sets the flag. It
        // breaks out instead of returning because the list must still be freed below.
        if (names.size() == views::kMaxNames) {
          too_many = true;
          break;
        }
        names.emplace_back(*name);
        bytes += names.back().size();
      }
      bson_strfreev(listed);
      // Either limit refuses the whole listing; a shortened one is never returned as if complete.
      if (too_many || bytes > views::kMaxNameBytes) {
        return fail(std::string(views::kListingTooLarge));
      }
      // Plain byte order, as std::string compares: no locale, no folding.
      std::sort(names.begin(), names.end());
      return names;
    };
    co_return co_await runtime::on_driver(std::move(job));
  };
  co_return co_await operation<std::vector<std::string>>(
      std::move(id), views::kLimit, std::string(views::kReadFailed), std::move(body));
}

asio::awaitable<Result<BsonValue>> ConnectionLifecycle::get_view(std::string id,
                                                                 std::string database,
                                                                 std::string name) const {
  if (Status valid = documents::validate_request(database, name, 1); !valid) {
    co_return fail(valid.error());
  }
  auto body = [database = std::move(database),
               name = std::move(name)](Client client) -> asio::awaitable<Result<BsonValue>> {
    auto job = [database, name, client = std::move(client)]() -> Result<BsonValue> {
      auto popped = client->pop();
      if (!popped) return fail(std::string(views::kReadFailed));
      auto entry = views::info(**popped, database, name);
      if (!entry) return std::move(entry).take_error();
      // Two layers to test: `entry` is false for a failed lookup, `*entry` is empty when nothing
      // has the name. A collection of that name passes both and is refused by definition().
      if (!*entry) return fail(std::string(views::kMissing));
      return views::definition((*entry)->get());
    };
    co_return co_await runtime::on_driver(std::move(job));
  };
  co_return co_await operation<BsonValue>(std::move(id), views::kLimit,
                                          std::string(views::kReadFailed), std::move(body));
}

// Runs in a fixed order: permit, command, expected definition, claim, then in the driver job a
// fresh lookup, the comparison and the send. A create wants the name unused; an update or drop
// wants the stored options still equal to `expected`, so a change found by the lookup ends as a
// conflict instead of being overwritten.
asio::awaitable<Result<WriteOutcome>> ConnectionLifecycle::change_view(
    JobClaims claims, views::ViewChangeRequest request) const {
  // Every refusal before the send is an outcome too: the dialog tells it as
  // a change that was never sent, write protection as such.
  auto permit = policy_.permit(request.id, request.database, request.name);
  if (!permit) co_return WriteOutcome::blocked(permit.error());
  auto built = views::command(request);
  if (!built) co_return WriteOutcome::not_sent(built.error());
  std::optional<native::Value> expected;
  // Converted for a create too, though never compared there, so an unconvertible value refuses any
  // action.
  if (request.expected) {
    auto converted = native::to_native(*request.expected);
    if (!converted) co_return WriteOutcome::not_sent(std::string(views::kInvalidExpected));
    expected.emplace(std::move(*converted));
  }
  const bool creates = request.action == "create";
  if (!creates && (!expected || expected->type() != BSON_TYPE_DOCUMENT)) {
    co_return WriteOutcome::not_sent(std::string(views::kExpectedRequired));
  }
  std::optional<driver::Document> expected_document;
  if (!creates) {
    // `view` only borrows the bytes held by `expected`; bson_concat makes the owned copy that the
    // job can keep.
    const auto& doc = expected->get().value.v_doc;
    bson_t view;
    if (!bson_init_static(&view, doc.data, doc.data_len)) {
      co_return WriteOutcome::not_sent(std::string(views::kInvalidExpected));
    }
    expected_document.emplace();
    bson_concat(expected_document->mut(), &view);
  }

  Claim claim;
  // The claim names the whole database of this connection, not the single view.
  claim.writes.push_back(Resource::namespace_(request.id, request.database));
  // Released once the answer is formed, on every path.
  auto held = claims.acquire(ids::new_uuid_v4(), std::move(claim));
  if (!held) co_return WriteOutcome::blocked(held.error());

  driver::Document command = std::move(*built);
  // Appended after the built fields to keep the command name first, and in one place for all three
  // actions.
  bson_t concern;
  BSON_APPEND_DOCUMENT_BEGIN(command.mut(), "writeConcern", &concern);
  BSON_APPEND_UTF8(&concern, "w", "majority");
  BSON_APPEND_INT32(&concern, "wtimeout", views::kWriteConcernTimeoutMs);
  bson_append_document_end(command.mut(), &concern);
  BSON_APPEND_INT32(command.mut(), "maxTimeMS", views::kMaxTimeMs);

  // Shared between the job, which marks the start of the send, and this coroutine, which reads the
  // mark afterwards even when no result came back.
  auto attempt = std::make_shared<WriteAttempt>();
  std::function<void()> pause;
  {
    // Copied under the lock and called later without it, so the mutex is held neither while the
    // hook runs nor across a co_await.
    std::lock_guard lock(connect_mutex_);
    pause = write_pause_;
  }
  // Body and job capture pointers, so the documents are not copied again and live as long as the
  // last holder.
  auto shared_command = std::make_shared<const driver::Document>(std::move(command));
  auto shared_expected =
      std::make_shared<const std::optional<driver::Document>>(std::move(expected_document));
  auto body = [database = request.database, name = request.name, creates, command = shared_command,
               expected = shared_expected, permit = std::move(*permit), attempt,
               pause = std::move(pause)](Client client) -> asio::awaitable<Result<WriteOutcome>> {
    auto job = [database, name, creates, command, expected, permit, attempt, pause,
                client = std::move(client)]() -> Result<WriteOutcome> {
      auto popped = client->pop();
      if (!popped) return fail(std::string(views::kNotSent));
      // Tells a lookup the server answered with an error from a reply that could not be read; only
      // the first can carry the server's reason.
      std::optional<driver::Error> failure;
      auto entry = views::info(**popped, database, name, &failure);
      if (!entry) {
        // The server refused the lookup outright: the change was never sent,
        // and the server's words say why.
        if (failure) {
          if (WriteOutcome read = write_outcome::read(*failure);
              read.is(WriteOutcome::State::Rejected)) {
            return read;
          }
        }
        // Other lookup failures leave as an error before the attempt begins, so the end of
        // change_view reports them as not sent.
        return std::move(entry).take_error();
      }
      if (creates) {
        // Whatever holds the name blocks a create, a plain collection as much as a view.
        if (*entry) return views::conflict(views::kExists);
      } else {
        if (!*entry) return views::conflict(views::kMissing);
        const bson_t& found = (*entry)->get();
        // Stays false unless the callback runs, so an entry without options can never pass as
        // unchanged.
        bool same = false;
        const bool has_options = views::with_options(found, [&](const bson_t& options) {
          // The first star opens the shared pointer, the second the optional, which is filled in
          // this branch because `creates` is false.
          same = views::equal(options, (**expected).get());
        });
        if (!views::is_view(found) || !has_options || !same) {
          return views::conflict(views::kChanged);
        }
      }
      if (pause) pause();
      // Asked again because the lookup and the pause take time: a permission withdrawn since the
      // start of change_view still stops the command. Moving this above the pause would miss a
      // withdrawal during it.
      if (auto permitted = permit.check(); !permitted) {
        return WriteOutcome::blocked(permitted.error());
      }
      // Past this point the command may reach the server.
      if (!attempt->begin()) return fail(std::string(views::kNotSent));
      return views::write_outcome((*popped)->command(database.c_str(), command->get()));
    };
    co_return co_await runtime::on_driver(std::move(job));
  };
  auto result = co_await operation<WriteOutcome>(
      request.id, views::kLimit, std::string(views::kNotSent), std::move(body), attempt);
  const bool sent = attempt->attempted();
  // Judged by what may have happened, not by success: a change whose answer was lost can still
  // have altered the view that open query sessions read.
  if (lifecycle::may_have_run(*attempt, result ? &*result : nullptr)) {
    query_sessions()->invalidate(request.id);
  }
  // Without a result only the mark can decide. A timeout during the lookup gives "not sent", while
  // one after begin() gives "unknown", since the server may have applied the change.
  if (!result) {
    if (!sent) co_return WriteOutcome::not_sent(std::string(views::kNotSent));
    WriteOutcome lost = WriteOutcome::unknown();
    lost.message = views::kLostAfterDispatch;
    co_return lost;
  }
  co_return std::move(*result);
}

}  // namespace velnor
