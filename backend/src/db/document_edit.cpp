/*
 * Turns the text of an edited document into checked BSON and saves or deletes a document on
 * condition that the stored one is still the original the user saw. Parsing runs text through the
 * query parser, then through structure, JSON size and BSON size checks. prepare converts both
 * versions, builds a filter from the original and insists on an unchanged _id; the write functions
 * send that filter and translate the server's counts into an outcome. The filter uses $getField,
 * so check_unchanged_filter tests the server for it.
 */
#include "db/document_edit.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>

#include "db/driver.hpp"
#include "db/indexes.hpp"
#include "db/native_size.hpp"
#include "db/write_outcome.hpp"

namespace velnor::document_edit {

namespace {

Error invalid() { return fail(kInvalid); }

// ---------------------------------------------------------------- filter

// Where the stored value of one level of the type test comes from.
struct Path {
  // Root is the whole stored document and Given an expression supplied by the caller. Field and
  // Element name a child of the value that the enclosing level has bound to $$editValue.
  enum class Kind { Root, Field, Element, Given };
  Kind kind = Kind::Root;
  std::string_view name;
  std::uint32_t index = 0;
  // Borrowed, like the name: both must outlive the writing of the level.
  const bson_value_t* given = nullptr;
};

// The length is passed explicitly because the text may be a view into BSON data; the key, by
// contrast, must end in a NUL.
bool append_text(bson_t* parent, const char* key, std::string_view text) {
  return bson_append_utf8(parent, key, -1, text.data(), static_cast<int>(text.size()));
}

// {"$literal": value} under `key`.
bool append_literal(bson_t* parent, const char* key, const bson_value_t& value) {
  // Without $literal the server would evaluate the user's data as an expression, for example a
  // string that starts with "$".
  bson_t literal;
  return bson_append_document_begin(parent, key, -1, &literal) &&
         bson_append_value(&literal, "$literal", -1, &value) &&
         bson_append_document_end(parent, &literal);
}

// Builds the type test level by level straight into its parent, counting the
// bytes of every literal on the way: the filter holds at least those, so a
// filter bound to exceed the payload limit is given up early instead of being
// built to hundreds of megabytes from a deeply nested original.
class FilterWriter {
 public:
  bool failed() const { return failed_; }
  bool too_large() const { return too_large_; }

  // Each nested level embeds its whole value again, so sizes add up per level: a 1 MB string under
  // 100 levels of documents is counted, and would be written, about 100 times.
  void count_literal(const bson_value_t& value) {
    // The flat figure serves types without a length of their own. It does not overstate them,
    // since the $literal wrapper with its keys and lengths takes that much by itself.
    std::size_t size = 16;
    if (value.value_type == BSON_TYPE_DOCUMENT || value.value_type == BSON_TYPE_ARRAY) {
      size = value.value.v_doc.data_len;
    } else if (value.value_type == BSON_TYPE_UTF8) {
      size = value.value.v_utf8.len;
    } else if (value.value_type == BSON_TYPE_BINARY) {
      size = value.value.v_binary.data_len;
    } else if (value.value_type == BSON_TYPE_REGEX) {
      size = std::strlen(value.value.v_regex.regex) + std::strlen(value.value.v_regex.options);
    }
    literal_bytes_ += size;
    if (literal_bytes_ > kPayloadLimit) too_large_ = true;
  }

  // Failures stick: nothing resets the flag, so a run of appends can be judged once at its end.
  void check(bool ok) {
    if (!ok) failed_ = true;
  }
  // Must be asked before using a nested bson_t, which is uninitialised when its begin call failed.
  // Once this is true the output holds unclosed documents and is unusable.
  bool stopped() const { return failed_ || too_large_; }

  void path(bson_t* parent, const char* key, const Path& path) {
    switch (path.kind) {
      case Path::Kind::Root:
        check(append_text(parent, key, "$$ROOT"));
        return;
      case Path::Kind::Given:
        check(bson_append_value(parent, key, -1, path.given));
        return;
      // $getField takes the name as a literal, so a field called "a.b" or "$x" is read as one
      // field; a path text would be split at the dot.
      case Path::Kind::Field: {
        bson_t outer, get, literal;
        check(bson_append_document_begin(parent, key, -1, &outer) &&
              bson_append_document_begin(&outer, "$getField", -1, &get) &&
              bson_append_document_begin(&get, "field", -1, &literal) &&
              append_text(&literal, "$literal", path.name) &&
              bson_append_document_end(&get, &literal) &&
              append_text(&get, "input", "$$editValue") && bson_append_document_end(&outer, &get) &&
              bson_append_document_end(parent, &outer));
        return;
      }
      // Reads the element by position from the array bound one level up.
      case Path::Kind::Element: {
        bson_t outer, args;
        check(bson_append_document_begin(parent, key, -1, &outer) &&
              bson_append_array_begin(&outer, "$arrayElemAt", -1, &args) &&
              append_text(&args, "0", "$$editValue") &&
              bson_append_int32(&args, "1", -1, static_cast<std::int32_t>(path.index)) &&
              bson_append_array_end(&outer, &args) && bson_append_document_end(parent, &outer));
        return;
      }
    }
  }

  // The "$let" member of the type test of `value` at `path`, into `out`.
  void same_types(bson_t* out, const bson_value_t& value, const Path& at) {
    // Writes {$let: {vars: {editValue: path}, in: {$cond: [same type, {$and: child terms},
    // false]}}}. $eq on whole documents treats an int 1 and a double 1.0 as equal, so this
    // separate test is what notices a changed type.
    if (stopped()) return;
    bson_t let, vars, in, cond, type_test, eq_args, stored_type, original_type, terms;
    check(bson_append_document_begin(out, "$let", -1, &let) &&
          bson_append_document_begin(&let, "vars", -1, &vars));
    if (stopped()) return;
    // The path is evaluated outside the new binding: $$editValue inside it still means the
    // enclosing level's value, which is how nested levels can reuse one variable name.
    path(&vars, "editValue", at);
    // The server works out both type names, the original's from the literal, so no table of names
    // is needed here.
    check(
        bson_append_document_end(&let, &vars) && bson_append_document_begin(&let, "in", -1, &in) &&
        bson_append_array_begin(&in, "$cond", -1, &cond) &&
        bson_append_document_begin(&cond, "0", -1, &type_test) &&
        bson_append_array_begin(&type_test, "$eq", -1, &eq_args) &&
        bson_append_document_begin(&eq_args, "0", -1, &stored_type) &&
        append_text(&stored_type, "$type", "$$editValue") &&
        bson_append_document_end(&eq_args, &stored_type) &&
        bson_append_document_begin(&eq_args, "1", -1, &original_type) &&
        append_literal(&original_type, "$type", value) &&
        bson_append_document_end(&eq_args, &original_type) &&
        bson_append_array_end(&type_test, &eq_args) && bson_append_document_end(&cond, &type_test));
    count_literal(value);
    if (stopped()) return;
    bson_t and_doc;
    // The child terms sit in the branch taken when the types agree, so $arrayElemAt is not applied
    // to a value that is no longer an array. A type without terms leaves $and empty, which counts
    // as true.
    check(bson_append_document_begin(&cond, "1", -1, &and_doc) &&
          bson_append_array_begin(&and_doc, "$and", -1, &terms));
    if (stopped()) return;
    type_terms(&terms, value);
    if (stopped()) return;
    check(bson_append_array_end(&and_doc, &terms) && bson_append_document_end(&cond, &and_doc) &&
          bson_append_bool(&cond, "2", -1, false) && bson_append_array_end(&in, &cond) &&
          bson_append_document_end(&let, &in) && bson_append_document_end(out, &let));
  }

 private:
  void type_terms(bson_t* terms, const bson_value_t& value) {
    char buffer[16];
    const char* key;
    switch (value.value_type) {
      case BSON_TYPE_DOUBLE:
      // Numbers that compare equal can still be stored differently, such as the decimals 1.0 and
      // 1.00. Comparing their printed forms tells them apart.
      case BSON_TYPE_DECIMAL128: {
        bson_t term, args, stored, original;
        check(bson_append_document_begin(terms, "0", -1, &term) &&
              bson_append_array_begin(&term, "$eq", -1, &args) &&
              bson_append_document_begin(&args, "0", -1, &stored) &&
              append_text(&stored, "$toString", "$$editValue") &&
              bson_append_document_end(&args, &stored) &&
              bson_append_document_begin(&args, "1", -1, &original) &&
              append_literal(&original, "$toString", value) &&
              bson_append_document_end(&args, &original) && bson_append_array_end(&term, &args) &&
              bson_append_document_end(terms, &term));
        count_literal(value);
        return;
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        const bool array = value.value_type == BSON_TYPE_ARRAY;
        bson_iter_t it;
        if (!bson_iter_init_from_data(&it, value.value.v_doc.data, value.value.v_doc.data_len)) {
          failed_ = true;
          return;
        }
        std::uint32_t i = 0;
        // One term per child, each a full type test of its own. The recursion ends at scalars, and
        // the loop ends early once the writer has stopped.
        while (!stopped() && bson_iter_next(&it)) {
          // The counter is both the key of the term in $and and, for arrays, the element's
          // position, so the key stored in the array does not matter.
          bson_uint32_to_string(i, &key, buffer, sizeof buffer);
          Path child;
          if (array) {
            child.kind = Path::Kind::Element;
            child.index = i;
          } else {
            child.kind = Path::Kind::Field;
            child.name = std::string_view(bson_iter_key(&it), bson_iter_key_len(&it));
          }
          bson_t term;
          check(bson_append_document_begin(terms, key, -1, &term));
          // If opening the term failed, the call returns at once without touching it.
          same_types(&term, *bson_iter_value(&it), child);
          if (stopped()) return;
          check(bson_append_document_end(terms, &term));
          ++i;
        }
        return;
      }
      // For the other types the type test and the equality of the whole document are enough.
      default:
        return;
    }
  }

  std::size_t literal_bytes_ = 0;
  bool failed_ = false;
  bool too_large_ = false;
};

// {"$eq": [first, {"$literal": value}]} under `key`; `first` is a path text.
bool append_equal_literal(bson_t* parent, const char* key, std::string_view first,
                          const bson_value_t& value) {
  // The first operand stays outside $literal because it must be evaluated as a path.
  bson_t eq, args;
  return bson_append_document_begin(parent, key, -1, &eq) &&
         bson_append_array_begin(&eq, "$eq", -1, &args) && append_text(&args, "0", first) &&
         append_literal(&args, "1", value) && bson_append_array_end(&eq, &args) &&
         bson_append_document_end(parent, &eq);
}

// ---------------------------------------------------------------- _id

bool equal_values(const bson_value_t& a, const bson_value_t& b);

bool equal_documents(const bson_value_t& a, const bson_value_t& b) {
  bson_iter_t ia, ib;
  if (!bson_iter_init_from_data(&ia, a.value.v_doc.data, a.value.v_doc.data_len) ||
      !bson_iter_init_from_data(&ib, b.value.v_doc.data, b.value.v_doc.data_len)) {
    return false;
  }
  if (a.value_type == BSON_TYPE_ARRAY) {
    // Arrays are compared by position and their keys are ignored. Both iterators advance in every
    // round, so a difference in length shows up as one ending first.
    for (;;) {
      const bool more_a = bson_iter_next(&ia);
      const bool more_b = bson_iter_next(&ib);
      if (more_a != more_b) return false;
      if (!more_a) return true;
      if (!equal_values(*bson_iter_value(&ia), *bson_iter_value(&ib))) return false;
    }
  }
  // A document is the set of its name and value pairs: order does not count.
  bson_t other;
  // A view over b's bytes for look-ups by name; nothing is copied.
  if (!bson_init_static(&other, b.value.v_doc.data, b.value.v_doc.data_len)) return false;
  std::uint32_t count_a = 0, count_b = 0;
  // Finding every field of a in b is not enough: {a: 1} against {a: 1, b: 2} finds all, and the
  // counts 1 and 2 reveal the extra field. The look-up takes the first match, so it relies on
  // unique names, which validate enforces.
  while (bson_iter_next(&ia)) {
    ++count_a;
    bson_iter_t found;
    if (!bson_iter_init_find_w_len(&found, &other, bson_iter_key(&ia),
                                   static_cast<int>(bson_iter_key_len(&ia))) ||
        !equal_values(*bson_iter_value(&ia), *bson_iter_value(&found))) {
      return false;
    }
  }
  while (bson_iter_next(&ib)) ++count_b;
  return count_a == count_b;
}

bool same_bytes(const std::uint8_t* a, std::uint32_t a_len, const std::uint8_t* b,
                std::uint32_t b_len) {
  // Empty data may come with a null pointer, so memcmp is skipped at length 0.
  return a_len == b_len && (a_len == 0 || std::memcmp(a, b, a_len) == 0);
}

bool equal_values(const bson_value_t& a, const bson_value_t& b) {
  // Types must match exactly: an int32 1 and an int64 1 are different here.
  if (a.value_type != b.value_type) return false;
  switch (a.value_type) {
    case BSON_TYPE_DOUBLE:
      return a.value.v_double == b.value.v_double;  // NaN equals nothing, 0.0 equals -0.0
    case BSON_TYPE_UTF8:
      return same_bytes(
          reinterpret_cast<const std::uint8_t*>(a.value.v_utf8.str), a.value.v_utf8.len,
          reinterpret_cast<const std::uint8_t*>(b.value.v_utf8.str), b.value.v_utf8.len);
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      return equal_documents(a, b);
    case BSON_TYPE_BINARY:
      return a.value.v_binary.subtype == b.value.v_binary.subtype &&
             same_bytes(a.value.v_binary.data, a.value.v_binary.data_len, b.value.v_binary.data,
                        b.value.v_binary.data_len);
    case BSON_TYPE_OID:
      return bson_oid_equal(&a.value.v_oid, &b.value.v_oid);
    case BSON_TYPE_BOOL:
      return a.value.v_bool == b.value.v_bool;
    case BSON_TYPE_DATE_TIME:
      return a.value.v_datetime == b.value.v_datetime;
    case BSON_TYPE_NULL:
    case BSON_TYPE_MINKEY:
    case BSON_TYPE_MAXKEY:
    case BSON_TYPE_UNDEFINED:
      return true;
    case BSON_TYPE_REGEX:
      return std::strcmp(a.value.v_regex.regex, b.value.v_regex.regex) == 0 &&
             std::strcmp(a.value.v_regex.options, b.value.v_regex.options) == 0;
    case BSON_TYPE_INT32:
      return a.value.v_int32 == b.value.v_int32;
    case BSON_TYPE_INT64:
      return a.value.v_int64 == b.value.v_int64;
    case BSON_TYPE_TIMESTAMP:
      return a.value.v_timestamp.timestamp == b.value.v_timestamp.timestamp &&
             a.value.v_timestamp.increment == b.value.v_timestamp.increment;
    case BSON_TYPE_DECIMAL128:
      // Compares the raw bits, so 1.0 and 1.00 differ although they are numerically equal.
      return a.value.v_decimal128.high == b.value.v_decimal128.high &&
             a.value.v_decimal128.low == b.value.v_decimal128.low;
    default:
      // No other type comes out of the value model.
      return false;
  }
}

// Wraps the value under a fixed key, so that two ids can be compared through the bytes of their
// documents.
Result<native::Document> id_document(const bson_value_t& id) {
  native::Document holder;
  if (!bson_append_value(holder.get(), "id", -1, &id)) return invalid();
  return holder;
}

}  // namespace

Status Budget::write(std::string_view piece) {
  // Tested before subtracting, so the unsigned remainder cannot wrap. The text itself is not kept;
  // only its length counts.
  if (piece.size() > remaining_) return fail(kJsonTooLarge);
  remaining_ -= piece.size();
  return {};
}

Result<BsonValue> parse_document_edit(std::string_view source) {
  // The length test comes first: a refused source is never read, not even
  // for the clock.
  if (source.size() > kSourceLimit) return fail(kSourceTooLarge);
  return parse_document_edit_at(source, std::chrono::system_clock::now());
}

namespace {

// The checks of document_of up to the conversion.
Status checked_object(const BsonValue& value, ByteSink& measure) {
  // Runs first because it bounds the nesting before the JSON writer and the conversion see the
  // value.
  if (auto status = validate(value, 0); !status) return status.take_error();
  if (!bson_value::write_json(value, measure)) return fail(kJsonTooLarge);
  if (!value.is<BsonValue::Object>()) {
    // The driver form is tried first, so that an unconvertible scalar or
    // array is reported as such.
    if (!native::to_native(value)) return invalid();
    return fail(kNotObject);
  }
  return {};
}

// The checks and outcome of document_of without the document: the encoding
// is measured, not written, for a caller that keeps only the value.
Status fits_document(const BsonValue& value, ByteSink& measure) {
  if (auto checked = checked_object(value, measure); !checked) return checked;
  // The size limit applies to the BSON encoding, independently of the JSON limit checked before
  // it.
  auto size = native::document_size(value);
  if (!size || *size > kBsonLimit) return invalid();
  return {};
}

Result<BsonValue> parse_checked(std::string_view source, query::Instant now, ByteSink& measure) {
  // Repeated here because parse_document_edit_at can be called directly, without the test in the
  // overloads that read the clock.
  if (source.size() > kSourceLimit) return fail(kSourceTooLarge);
  auto parsed = query::parse_query_expression_at(source, now, kMaxParseDepth);
  if (!parsed) {
    // A constructor the language lacks carries no position, only the word and
    // what to write instead (NumberLong(2) is Long("2") here): worth showing.
    if (parsed.error().starts_with(query::kUnsupportedConstructor)) return parsed.take_error();
    // So is a number a double would round: it says what to write instead.
    if (parsed.error().starts_with(query::kUnsafeInteger))
      return fail(std::string(query::kUnsafeInteger));
    // Other messages name positions in text the user may not see as typed;
    // one text covers them.
    return invalid();
  }
  if (auto checked = fits_document(*parsed, measure); !checked) return checked.take_error();
  return std::move(*parsed);
}

}  // namespace

Result<BsonValue> parse_document_edit_at(std::string_view source, query::Instant now) {
  // A fresh budget per call: the JSON limit applies to one document, not to a series.
  Budget budget;
  return parse_checked(source, now, budget);
}

Result<BsonValue> parse_document_edit(std::string_view source, std::string& json) {
  if (source.size() > kSourceLimit) return fail(kSourceTooLarge);
  json.clear();
  // The tagged form of typed text is commonly about twice its length.
  json.reserve(std::min<std::size_t>(kJsonLimit, 2 * source.size() + 64));
  // The sink takes the place of the budget: the pass that enforces the JSON limit also produces
  // the text, so the value is serialised once.
  StringSink sink(json, kJsonLimit, kJsonTooLarge);
  auto value = parse_checked(source, std::chrono::system_clock::now(), sink);
  // A failed check may come after part of the text was written, so none of it is handed out.
  if (!value) json.clear();
  return value;
}

// Limits nesting and refuses repeated names or names BSON cannot hold. Depth counts containers:
// the outermost is at 0, and even an empty one at kMaxDepth is refused, while scalars are not
// counted.
Status validate(const BsonValue& value, unsigned depth) {
  if (const auto* array = value.get_if<BsonValue::Array>()) {
    if (depth >= kMaxDepth) return invalid();
    for (const auto& element : array->values) {
      if (auto status = validate(element, depth + 1); !status) return status;
    }
    return {};
  }
  if (const auto* object = value.get_if<BsonValue::Object>()) {
    if (depth >= kMaxDepth) return invalid();
    const auto& fields = object->fields;
    // Most objects are small: a scan beats building a set for each.
    std::unordered_set<std::string_view> seen;
    // Up to 16 fields need at most 16 * 15 / 2 = 120 comparisons; above that the set takes over.
    // Its views point into the fields, which do not change meanwhile.
    if (fields.size() > 16) seen.reserve(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::string& name = fields[i].name;
      // BSON keys end at the first NUL, so such a name would be cut short.
      if (name.find('\0') != std::string::npos) return invalid();
      if (fields.size() > 16) {
        if (!seen.insert(name).second) return invalid();
      } else {
        for (std::size_t j = 0; j < i; ++j) {
          if (fields[j].name == name) return invalid();
        }
      }
      if (auto status = validate(fields[i].value, depth + 1); !status) return status;
    }
  }
  return {};
}

Result<native::Document> document(BsonValue value) { return document_of(value); }

Result<native::Document> document_of(const BsonValue& value) {
  Budget budget;
  return document_of(value, budget);
}

Result<native::Document> document_of(const BsonValue& value, ByteSink& measure) {
  if (auto checked = checked_object(value, measure); !checked) return checked.take_error();
  auto converted = native::to_document(value);
  if (!converted) return invalid();
  // Checked on the length of the finished document, the same limit fits_document applies to the
  // measured size.
  if (converted->get()->len > kBsonLimit) return invalid();
  return std::move(*converted);
}

native::Document same_types(const bson_value_t& value, native::Value path) {
  FilterWriter writer;
  native::Document out;
  Path at;
  at.kind = Path::Kind::Given;
  // Borrowed for the duration of the call.
  at.given = &path.get();
  writer.same_types(out.get(), value, at);
  return out;
}

Result<native::Document> original_filter(const bson_t& original) {
  bson_iter_t id;
  if (!bson_iter_init_find(&id, &original, "_id")) return fail(kOriginalWithoutId);
  // A view of the original's bytes dressed as a value, so that the document can serve as a
  // literal. The cast is there because the field is not const; the data is only read.
  bson_value_t whole{};
  whole.value_type = BSON_TYPE_DOCUMENT;
  whole.value.v_doc.data = const_cast<std::uint8_t*>(bson_get_data(&original));
  whole.value.v_doc.data_len = original.len;

  FilterWriter writer;
  native::Document filter;
  bson_t expr, conditions, types;
  // Both literals are counted before anything is appended, so the recursion starts from what these
  // two conditions already take.
  writer.count_literal(*bson_iter_value(&id));
  writer.count_literal(whole);
  // The filter is {$expr: {$and: [_id equal, whole document equal, types equal]}}. The third
  // member is left open for same_types to fill and is closed below.
  writer.check(bson_append_document_begin(filter.get(), "$expr", -1, &expr) &&
               bson_append_array_begin(&expr, "$and", -1, &conditions) &&
               append_equal_literal(&conditions, "0", "$_id", *bson_iter_value(&id)) &&
               append_equal_literal(&conditions, "1", "$$ROOT", whole) &&
               bson_append_document_begin(&conditions, "2", -1, &types));
  if (!writer.stopped()) writer.same_types(&types, whole, Path{});
  if (!writer.stopped()) {
    writer.check(bson_append_document_end(&conditions, &types) &&
                 bson_append_array_end(&expr, &conditions) &&
                 bson_append_document_end(filter.get(), &expr));
  }
  // Size is asked before failure, so that stopping early is reported as too large.
  if (writer.too_large()) return fail(kPayloadTooLarge);
  if (writer.failed()) return invalid();
  // The running count covers literals alone; operators and keys can still push the finished filter
  // over the limit.
  if (filter.get()->len > kPayloadLimit) return fail(kPayloadTooLarge);
  return filter;
}

Result<bool> same_id(const bson_value_t& original, const bson_value_t& replacement) {
  // Both comparisons must agree. {a: 1, b: 2} and {b: 2, a: 1} pass this one, which ignores order,
  // but differ in bytes; a NaN id has equal bytes but fails here.
  if (!equal_values(original, replacement)) return false;
  auto a = id_document(original);
  if (!a) return a.take_error();
  auto b = id_document(replacement);
  if (!b) return b.take_error();
  return a->bytes() == b->bytes();
}

// Errors come in a fixed order: the original, the replacement, the filter, then the _id and the
// combined size.
Result<PreparedSave> prepare(BsonValue original, BsonValue replacement) {
  auto old_document = document(std::move(original));
  if (!old_document) return old_document.take_error();
  auto new_document = document(std::move(replacement));
  if (!new_document) return new_document.take_error();
  auto filter = original_filter(*old_document->get());
  if (!filter) return filter.take_error();

  bson_iter_t old_id, new_id;
  // original_filter has already required the original's _id.
  bson_iter_init_find(&old_id, old_document->get(), "_id");
  // A replacement without an _id gets the same error as one with a changed _id.
  if (!bson_iter_init_find(&new_id, new_document->get(), "_id")) return fail(kIdImmutable);
  auto same = same_id(*bson_iter_value(&old_id), *bson_iter_value(&new_id));
  if (!same) return same.take_error();
  if (!*same) return fail(kIdImmutable);

  // Filter and replacement are limited together, since each may fit alone while the two do not.
  if (static_cast<std::size_t>(filter->get()->len) + new_document->get()->len > kPayloadLimit) {
    return fail(kPayloadTooLarge);
  }
  return PreparedSave{std::move(*filter), std::move(*new_document)};
}

// An empty optional means the filter can be used, a filled one carries the outcome of a failed
// server selection, and an error means the server is too old for $getField.
Result<std::optional<WriteOutcome>> check_unchanged_filter(mongoc_client_t* client) {
  bson_error_t error;
  // The true asks for a server that accepts writes, the kind the save or delete will go to.
  mongoc_server_description_t* server = mongoc_client_select_server(client, true, nullptr, &error);
  if (server == nullptr) {
    return std::optional<WriteOutcome>(write_outcome::read(driver::Error::from(error)));
  }
  bson_iter_t it;
  const bool known =
      bson_iter_init_find(&it, mongoc_server_description_hello_response(server),
                          "maxWireVersion") &&
      (BSON_ITER_HOLDS_INT32(&it) || BSON_ITER_HOLDS_INT64(&it) || BSON_ITER_HOLDS_DOUBLE(&it));
  // Read before the description is destroyed, because the iterator points into its hello response.
  // A version that is missing or not a number does not block the write.
  const std::int64_t version = known ? bson_iter_as_int64(&it) : 0;
  mongoc_server_description_destroy(server);
  if (known && version < 13) return fail(kNeedsGetField);
  return std::optional<WriteOutcome>();
}

// Asks for acknowledgement by a majority and waits at most 5000 ms for it. For a write that sends
// a document it also turns off libmongoc's client-side validation.
void append_write_options(bson_t* opts, bool documents) {
  mongoc_write_concern_t* concern = mongoc_write_concern_new();
  mongoc_write_concern_set_w(concern, MONGOC_WRITE_CONCERN_W_MAJORITY);
  mongoc_write_concern_set_wtimeout_int64(concern, 5000);
  mongoc_write_concern_append(concern, opts);
  mongoc_write_concern_destroy(concern);
  if (documents) BSON_APPEND_BOOL(opts, "validate", false);
}

namespace {

// Overrides a default collation of the collection. Under a case-insensitive one, the filter's $eq
// would accept "A" where the original had "a" and so match a changed document.
void append_simple_collation(bson_t* opts) {
  bson_t collation;
  BSON_APPEND_DOCUMENT_BEGIN(opts, "collation", &collation);
  BSON_APPEND_UTF8(&collation, "locale", "simple");
  bson_append_document_end(opts, &collation);
}

// The count a write reply holds, or nothing.
std::optional<std::int64_t> count_of(const bson_t& reply, const char* field) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply, field)) return std::nullopt;
  // A count of another type is treated like a missing one, which the callers turn into an unknown
  // outcome.
  if (!BSON_ITER_HOLDS_INT32(&it) && !BSON_ITER_HOLDS_INT64(&it)) return std::nullopt;
  return bson_iter_as_int64(&it);
}

}  // namespace

WriteOutcome write_outcome(mongoc_collection_t* collection, const bson_t& filter,
                           const bson_t& replacement) {
  bson_t opts = BSON_INITIALIZER;
  append_write_options(&opts, true);
  append_simple_collation(&opts);
  // If the document has been deleted in the meantime, the save must end as a conflict and not
  // insert it again.
  BSON_APPEND_BOOL(&opts, "upsert", false);
  bson_t reply;
  bson_error_t error;
  const bool ok =
      mongoc_collection_replace_one(collection, &filter, &replacement, &opts, &reply, &error);
  bson_destroy(&opts);
  if (!ok) {
    // The outcome is read while the reply still exists. The driver sets the reply on success and
    // failure alike, so both paths destroy it.
    WriteOutcome outcome = write_outcome::read(error, &reply);
    bson_destroy(&reply);
    return outcome;
  }
  // The matched count decides: a replacement equal to the stored document
  // modifies nothing and is still saved.
  const auto matched = count_of(reply, "matchedCount");
  bson_destroy(&reply);
  if (matched == 1) return WriteOutcome::applied();
  // No match means that the document is gone or no longer equals the original; the two cases are
  // not told apart.
  if (matched == 0) return WriteOutcome::conflict();
  return WriteOutcome::unknown();
}

// Deletes under the same kind of filter, so a document changed since it was read stays and is
// reported as a conflict.
WriteOutcome delete_outcome(mongoc_collection_t* collection, const bson_t& filter) {
  bson_t opts = BSON_INITIALIZER;
  append_write_options(&opts, false);
  append_simple_collation(&opts);
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_delete_one(collection, &filter, &opts, &reply, &error);
  bson_destroy(&opts);
  if (!ok) {
    WriteOutcome outcome = write_outcome::read(error, &reply);
    bson_destroy(&reply);
    return outcome;
  }
  const auto deleted = count_of(reply, "deletedCount");
  bson_destroy(&reply);
  if (deleted == 1) return WriteOutcome::applied();
  if (deleted == 0) return WriteOutcome::conflict();
  // A reply without a usable count does not prove either result, so neither is claimed.
  return WriteOutcome::unknown();
}

}  // namespace velnor::document_edit
