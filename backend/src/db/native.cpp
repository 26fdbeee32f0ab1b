/*
 * Converts values between BsonValue and libbson documents, and turns BSON directly into typed JSON
 * text. On the way in, ToNative recurses through a value and either appends to a bson_t or adds up
 * bytes in a Sizer. On the way out, classify picks a Kind for a libbson value, and FromNative
 * builds a BsonValue from it while DirectWriter emits JSON; both step through containers with
 * each_element. A depth counter travels through each recursion, with the outermost container at
 * level 0, so the nesting limit falls at the same place in both directions. Document and Value own
 * the libbson memory, and the functions at the end choose the starting depth.
 */
#include "db/native.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <unordered_map>

#include "db/binary.hpp"
#include "db/date.hpp"
#include "db/decimal.hpp"
#include "db/native_size.hpp"
#include "db/numeric.hpp"
#include "db/object_id.hpp"
#include "db/uuid.hpp"

namespace velnor::native {

namespace {

Error invalid(std::string_view text) { return fail(std::string(text)); }

Error too_deep() { return invalid(bson_value::kTooDeep); }

// ---------------------------------------------------------------- to BSON

// libbson takes lengths as int; texts beyond that cannot be stored anyway.
bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

// libbson's regex appenders sort and drop option letters; the element is
// built by hand so that pattern and options reach BSON exactly as given.
bool append_regex_exact(bson_t* parent, std::string_view key, std::string_view pattern,
                        std::string_view options) {
  // Counts a complete one-element document: length, type byte, key and its zero, pattern and its
  // zero, options and their zero, final zero. Key "r", pattern "ab" and options "i" give
  // 4+1+1+1+2+1+1+1+1 = 13 bytes.
  const std::size_t size = 4 + 1 + key.size() + 1 + pattern.size() + 1 + options.size() + 1 + 1;
  if (!fits_int(size)) return false;
  // Filling with zeros up front supplies all the terminators, so the copies below just step one
  // byte past each text.
  std::string raw(size, '\0');
  const auto length = static_cast<std::uint32_t>(size);
  // BSON stores its lengths little-endian whatever the host's byte order is.
  const std::uint32_t le = BSON_UINT32_TO_LE(length);
  std::memcpy(raw.data(), &le, 4);
  std::size_t at = 4;
  raw[at++] = static_cast<char>(BSON_TYPE_REGEX);
  std::memcpy(raw.data() + at, key.data(), key.size());
  at += key.size() + 1;
  std::memcpy(raw.data() + at, pattern.data(), pattern.size());
  at += pattern.size() + 1;
  std::memcpy(raw.data() + at, options.data(), options.size());
  bson_t element;
  // The element is a view over raw and copies nothing, so raw has to stay alive until bson_concat
  // has copied the element into the parent.
  if (!bson_init_static(&element, reinterpret_cast<const std::uint8_t*>(raw.data()), size)) {
    return false;
  }
  return bson_concat(parent, &element);
}

// The length is checked before it is narrowed to 32 bits. The key length is cast without a check,
// so callers must have range-checked the key, as ToNative::append does.
bool append_binary(bson_t* parent, std::string_view key, bson_subtype_t subtype,
                   const std::uint8_t* data, std::size_t length) {
  return fits_int(length) && bson_append_binary(parent, key.data(), static_cast<int>(key.size()),
                                                subtype, data, static_cast<std::uint32_t>(length));
}

// A document that is only measured: the bytes its BSON would take, with the
// same checks as writing it.
struct Sizer {
  std::size_t size = 5;  // the length and the terminating zero

  // One element: its type byte, its key and the key's zero, its payload.
  bool add(std::size_t key, std::size_t payload) {
    // An int32 under key "a" adds 2+1+4 = 7, taking an empty document from 5 to 12 bytes. A false
    // result means the total has passed INT_MAX, and it stays past it because the size never
    // shrinks.
    size += 2 + key + payload;
    return size <= static_cast<std::size_t>(INT_MAX);
  }
};

// Up to 16 names are compared pairwise, at most 120 comparisons with no allocation; longer lists
// go through a hash map. The map holds views into the field names, so the fields must not change
// while it is in use.
bool has_duplicate_names(const std::vector<BsonField>& fields) {
  if (fields.size() <= 16) {
    for (std::size_t i = 1; i < fields.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (fields[i].name == fields[j].name) return true;
      }
    }
    return false;
  }
  std::unordered_map<std::string_view, bool> seen;
  seen.reserve(fields.size());
  for (const auto& field : fields) {
    if (!seen.emplace(field.name, true).second) return true;
  }
  return false;
}

// What a conversion writes into: a BSON document, or a Sizer that measures.
template <bool kWrites>
struct OutOf {
  using type = Sizer;
};
template <>
struct OutOf<true> {
  using type = bson_t;
};

// Converts into a BSON document (`kWrites`) or measures. Both run one code
// path, so a value measured as fitting is one that converts, at exactly the
// measured size.
template <bool kWrites>
class ToNative {
 public:
  using Out = typename OutOf<kWrites>::type;

  // Converts one value under the given key. The depth is the level a container would have if the
  // value is one; scalars ignore it.
  Status append(Out* parent, std::string_view key, const BsonValue& value, int depth);
  // Adds the members of an object to a document that is already open. The depth is the level of
  // those members, one more than that of the object itself.
  Status fields(Out* document, const BsonValue::Object& object, int depth);
  Status elements(Out* array, const BsonValue::Array& values, int depth);

 private:
  // Writes one element through `write`, or counts its `payload` bytes.
  template <typename Write>
  static bool put(Out* parent, std::string_view key, std::size_t payload, Write write) {
    // In measuring mode the write callback is never called, so whatever can reject a value has to
    // run before put and not inside the callback.
    if constexpr (kWrites) {
      return write(parent);
    } else {
      return parent->add(key.size(), payload);
    }
  }

  Status nested(Out* parent, std::string_view key, const BsonValue& value, int depth);
};

template <bool kWrites>
Status ToNative<kWrites>::append(Out* parent, std::string_view key, const BsonValue& value,
                                 int depth) {
  // BSON keys end at their first zero byte, so a key containing one would be cut short and the
  // rest read as payload.
  if (std::memchr(key.data(), '\0', key.size()) != nullptr) return invalid(kFieldNameNul);
  if (!fits_int(key.size())) return invalid(kTooLarge);
  const char* k = key.data();
  const int klen = static_cast<int>(key.size());
  // Becomes false when libbson refuses an append or a size passes INT_MAX. Both are reported as
  // kTooLarge after the switch.
  bool stored = true;
  switch (value.type()) {
    case BsonType::Null:
      stored = put(parent, key, 0, [&](bson_t* p) { return bson_append_null(p, k, klen); });
      break;
    case BsonType::String: {
      const auto& text = value.get_if<BsonValue::String>()->value;
      // The payload is a 4-byte length, the text and a zero: "hi" takes 4+2+1 = 7 bytes. The
      // fits_int test comes first so that the cast in the callback cannot overflow.
      stored = fits_int(text.size()) && put(parent, key, 4 + text.size() + 1, [&](bson_t* p) {
                 return bson_append_utf8(p, k, klen, text.data(), static_cast<int>(text.size()));
               });
      break;
    }
    case BsonType::Boolean:
      stored = put(parent, key, 1, [&](bson_t* p) {
        return bson_append_bool(p, k, klen, value.get_if<BsonValue::Boolean>()->value);
      });
      break;
    case BsonType::Int32:
      stored = put(parent, key, 4, [&](bson_t* p) {
        return bson_append_int32(p, k, klen, value.get_if<BsonValue::Int32>()->value);
      });
      break;
    case BsonType::ObjectId: {
      // Decoding happens outside the callback so that measuring rejects a malformed id just as
      // writing does. The textual and base64 types below follow the same pattern.
      auto bytes = object_id::encode_object_id(value.get_if<BsonValue::ObjectId>()->value);
      if (!bytes) return std::move(bytes).take_error();
      stored = put(parent, key, 12, [&](bson_t* p) {
        bson_oid_t oid;
        std::memcpy(oid.bytes, bytes->data(), 12);
        return bson_append_oid(p, k, klen, &oid);
      });
      break;
    }
    case BsonType::Uuid: {
      auto bytes = uuid::encode_uuid(value.get_if<BsonValue::Uuid>()->value);
      if (!bytes) return std::move(bytes).take_error();
      // A binary payload is a 4-byte length, a subtype byte and the data, so 21 bytes for each of
      // the 16-byte kinds.
      stored = put(parent, key, 4 + 1 + 16, [&](bson_t* p) {
        return append_binary(p, key, BSON_SUBTYPE_UUID, bytes->data(), 16);
      });
      break;
    }
    case BsonType::Md5: {
      auto bytes = binary::md5_to_bytes(value.get_if<BsonValue::Md5>()->value);
      if (!bytes) return std::move(bytes).take_error();
      stored = put(parent, key, 4 + 1 + 16, [&](bson_t* p) {
        return append_binary(p, key, BSON_SUBTYPE_MD5, bytes->data(), 16);
      });
      break;
    }
    case BsonType::CsUuid: {
      auto bytes = uuid::encode_uuid(value.get_if<BsonValue::CsUuid>()->value);
      if (!bytes) return std::move(bytes).take_error();
      stored = put(parent, key, 4 + 1 + 16, [&](bson_t* p) {
        // The bytes are rearranged by csharp_order and stored under the deprecated UUID subtype.
        // That subtype does not record the byte order, so classify reports such a value as
        // LegacyUuid when it is read back, not as CsUuid.
        const auto ordered = binary::csharp_order(*bytes);
        return append_binary(p, key, BSON_SUBTYPE_UUID_DEPRECATED, ordered.data(), 16);
      });
      break;
    }
    case BsonType::LegacyUuid: {
      auto bytes = binary::decode_base64(value.get_if<BsonValue::LegacyUuid>()->base64);
      if (!bytes) return std::move(bytes).take_error();
      // The size counted below is fixed at 16 data bytes, and classify recognises a legacy UUID by
      // that length alone; any other length would read back as plain binary.
      if (bytes->size() != 16) return invalid(kLegacyUuidLength);
      stored = put(parent, key, 4 + 1 + 16, [&](bson_t* p) {
        return append_binary(p, key, BSON_SUBTYPE_UUID_DEPRECATED,
                             reinterpret_cast<const std::uint8_t*>(bytes->data()), 16);
      });
      break;
    }
    case BsonType::Binary: {
      const auto& binary = *value.get_if<BsonValue::Binary>();
      auto bytes = binary::decode_base64(binary.base64);
      if (!bytes) return std::move(bytes).take_error();
      const auto subtype = static_cast<bson_subtype_t>(binary.subtype);
      // The old binary subtype repeats the length inside its payload.
      const std::size_t payload =
          4 + 1 + bytes->size() + (subtype == BSON_SUBTYPE_BINARY_DEPRECATED ? 4 : 0);
      stored = fits_int(bytes->size()) && put(parent, key, payload, [&](bson_t* p) {
                 return append_binary(p, key, subtype,
                                      reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                      bytes->size());
               });
      break;
    }
    case BsonType::Date: {
      // A date that has no millisecond value is refused here, before anything is written or
      // counted.
      auto millis = value.get_if<BsonValue::Date>()->value.to_millis();
      if (!millis) return std::move(millis).take_error();
      stored = put(parent, key, 8,
                   [&](bson_t* p) { return bson_append_date_time(p, k, klen, *millis); });
      break;
    }
    case BsonType::Decimal128: {
      auto decimal = decimal::parse_decimal(value.get_if<BsonValue::Decimal128>()->value);
      if (!decimal) return std::move(decimal).take_error();
      stored = put(parent, key, 16,
                   [&](bson_t* p) { return bson_append_decimal128(p, k, klen, &*decimal); });
      break;
    }
    case BsonType::Long: {
      // The transport value holds its 64-bit integer as text, which is parsed before the fixed 8
      // bytes are counted.
      auto number = numeric::parse_long(value.get_if<BsonValue::Long>()->value);
      if (!number) return std::move(number).take_error();
      stored =
          put(parent, key, 8, [&](bson_t* p) { return bson_append_int64(p, k, klen, *number); });
      break;
    }
    case BsonType::Double: {
      auto number = numeric::check_double(value.get_if<BsonValue::Double>()->value);
      if (!number) return std::move(number).take_error();
      stored =
          put(parent, key, 8, [&](bson_t* p) { return bson_append_double(p, k, klen, *number); });
      break;
    }
    case BsonType::Timestamp: {
      const auto& timestamp = *value.get_if<BsonValue::Timestamp>();
      stored = put(parent, key, 8, [&](bson_t* p) {
        return bson_append_timestamp(p, k, klen, timestamp.time, timestamp.increment);
      });
      break;
    }
    case BsonType::Regex: {
      const auto& regex = *value.get_if<BsonValue::Regex>();
      // Pattern and options are both stored as zero-terminated strings, so an inner zero would
      // shift the boundary between them.
      if (regex.pattern.find('\0') != std::string::npos ||
          regex.options.find('\0') != std::string::npos) {
        return invalid(kRegexNul);
      }
      stored =
          put(parent, key, regex.pattern.size() + 1 + regex.options.size() + 1,
              [&](bson_t* p) { return append_regex_exact(p, key, regex.pattern, regex.options); });
      break;
    }
    case BsonType::MinKey:
      stored = put(parent, key, 0, [&](bson_t* p) { return bson_append_minkey(p, k, klen); });
      break;
    case BsonType::MaxKey:
      stored = put(parent, key, 0, [&](bson_t* p) { return bson_append_maxkey(p, k, klen); });
      break;
    case BsonType::Array:
    case BsonType::Object:
      // Containers return straight away because nested has its own size check and must pass on
      // errors from its children unchanged.
      return nested(parent, key, value, depth);
  }
  if (!stored) return invalid(kTooLarge);
  return {};
}

// Converts an array or object as a child of parent, recursing through elements or fields with the
// depth raised by one. The limit is checked on entry, which bounds the recursion before any child
// is opened.
template <bool kWrites>
Status ToNative<kWrites>::nested(Out* parent, std::string_view key, const BsonValue& value,
                                 int depth) {
  if (depth > bson_value::kMaxNesting) return too_deep();
  const bool array = value.type() == BsonType::Array;
  const auto children = [&](Out* child) {
    return array ? elements(child, *value.get_if<BsonValue::Array>(), depth + 1)
                 : fields(child, *value.get_if<BsonValue::Object>(), depth + 1);
  };
  bool stored = true;
  Status status;
  if constexpr (kWrites) {
    const char* k = key.data();
    const int klen = static_cast<int>(key.size());
    bson_t child;
    if (!(array ? bson_append_array_begin(parent, k, klen, &child)
                : bson_append_document_begin(parent, k, klen, &child))) {
      return invalid(kTooLarge);
    }
    status = children(&child);
    // The child is closed even when converting its contents failed, because libbson keeps the
    // parent in an open-child state until the matching end call. After an error the parent
    // therefore holds a partly filled child.
    stored =
        array ? bson_append_array_end(parent, &child) : bson_append_document_end(parent, &child);
  } else {
    Sizer child;
    status = children(&child);
    // The whole child document is the payload. For {a: {b: 1}} with an int32, the child measures
    // 5+2+1+4 = 12 and the parent 5+2+1+12 = 20.
    stored = parent->add(key.size(), child.size);
  }
  // The children's status is tested first so that the specific error is reported in preference to
  // a general size error.
  if (!status) return status;
  if (!stored) return invalid(kTooLarge);
  return {};
}

// BSON arrays are documents whose keys are the decimal positions "0", "1", "2" and so on, so each
// item is appended under its index as text.
template <bool kWrites>
Status ToNative<kWrites>::elements(Out* array, const BsonValue::Array& values, int depth) {
  char buffer[16];
  for (std::size_t i = 0; i < values.values.size(); ++i) {
    const char* key;
    // libbson may point key at a static string for small indexes instead of filling the buffer, so
    // the text must be read through key. Sixteen characters hold the longest 32-bit index, ten
    // digits, with its zero.
    const std::size_t length =
        bson_uint32_to_string(static_cast<std::uint32_t>(i), &key, buffer, sizeof buffer);
    if (auto status = append(array, std::string_view(key, length), values.values[i], depth);
        !status) {
      return status;
    }
  }
  return {};
}

// Without repeated names the members are appended directly. With them, each member is first
// converted into its own one-element document and the survivors are then merged. For a=1, b=2, a=3
// the result is a=3, b=2.
template <bool kWrites>
Status ToNative<kWrites>::fields(Out* document, const BsonValue::Object& object, int depth) {
  if (!has_duplicate_names(object.fields)) {
    for (const auto& field : object.fields) {
      if (auto status = append(document, field.name, field.value, depth); !status) return status;
    }
    return {};
  }
  // A repeated name keeps the position of its first occurrence and the value
  // of its last; every value is still converted, in order.
  using Single = std::conditional_t<kWrites, Document, Sizer>;
  // Indexed like object.fields, so a position stored in last also finds the converted element. For
  // a=1, b=2, a=3, last ends up holding a at 2 and b at 1.
  std::vector<Single> converted;
  converted.reserve(object.fields.size());
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < object.fields.size(); ++i) {
    const auto& field = object.fields[i];
    Single single;
    Out* into;
    if constexpr (kWrites) {
      into = single.get();
    } else {
      into = &single;
    }
    // An error in a value that a later duplicate would replace still fails the whole object.
    if (auto status = append(into, field.name, field.value, depth); !status) return status;
    converted.push_back(std::move(single));
    // Overwrites the earlier position, so after the loop each name maps to its final occurrence.
    last[field.name] = i;
  }
  for (std::size_t i = 0; i < object.fields.size(); ++i) {
    const auto found = last.find(object.fields[i].name);
    if (found == last.end()) continue;  // written at its first occurrence
    bool stored;
    if constexpr (kWrites) {
      // Copies the elements of the single document, here exactly one, to the end of the target.
      stored = bson_concat(document, converted[found->second].get());
    } else {
      // The single element, without its own length and terminator.
      document->size += converted[found->second].size - 5;
      stored = document->size <= static_cast<std::size_t>(INT_MAX);
    }
    if (!stored) return invalid(kTooLarge);
    // Erasing the name marks it as written, so later occurrences are skipped. This is what keeps
    // the first position while using the last value.
    last.erase(found);
  }
  return {};
}

// ---------------------------------------------------------------- from BSON

constexpr std::string_view kStringUtf8 = kInvalidUtf8;

// Names the BSON types that are recognised but refused. The empty result for other types is
// meaningful: classify and refusal use it to tell an unsupported type from a malformed one.
std::string_view unsupported_name(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_UNDEFINED:
      return "Undefined";
    case BSON_TYPE_DBPOINTER:
      return "DbPointer";
    case BSON_TYPE_CODE:
      return "JavaScriptCode";
    case BSON_TYPE_SYMBOL:
      return "Symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "JavaScriptCodeWithScope";
    default:
      return {};
  }
}

// The view borrows the bytes of the value and is valid only as long as they are.
std::string_view binary_payload(const bson_value_t& value) {
  return std::string_view(reinterpret_cast<const char*>(value.value.v_binary.data),
                          value.value.v_binary.data_len);
}

// Whatever goes wrong in normalising is replaced by kInvalidDecimal, the same error DirectWriter
// gives for a decimal it cannot write.
Result<std::string> decimal_text(const bson_decimal128_t& value) {
  auto text = decimal::normalize_decimal(decimal::format_decimal(value));
  if (!text) return invalid(decimal::kInvalidDecimal);
  return text;
}

// What a BSON value becomes in the transport format. Both readers (into a
// BsonValue, straight into JSON) switch over this one decision, so they cannot
// disagree about which binaries are UUIDs or which types are refused.
enum class Kind : std::uint8_t {
  Double,
  String,
  Object,
  Array,
  LegacyUuid,
  Uuid,
  Md5,
  Binary,
  ObjectId,
  Boolean,
  Date,
  Null,
  Regex,
  Int32,
  Timestamp,
  Long,
  Decimal128,
  MinKey,
  MaxKey,
  // A type that unsupported_name can name; the error then includes that name.
  Unsupported,
  // A type code that neither classify nor unsupported_name knows.
  Malformed,
};

// Decides from the type code and, for binaries, also from subtype and length. It does not look at
// the contents, so UTF-8, finite numbers and decimals are still checked by each reader.
[[gnu::always_inline]] inline Kind classify(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_DOUBLE:
      return Kind::Double;
    case BSON_TYPE_UTF8:
      return Kind::String;
    case BSON_TYPE_DOCUMENT:
      return Kind::Object;
    case BSON_TYPE_ARRAY:
      return Kind::Array;
    case BSON_TYPE_BINARY:
      // Only a 16-byte payload is a UUID or an MD5 digest; any other length
      // under those subtypes stays plain binary, exactly as stored.
      if (v.value.v_binary.data_len == 16) {
        switch (v.value.v_binary.subtype) {
          case BSON_SUBTYPE_UUID_DEPRECATED:
            return Kind::LegacyUuid;
          case BSON_SUBTYPE_UUID:
            return Kind::Uuid;
          case BSON_SUBTYPE_MD5:
            return Kind::Md5;
          default:
            break;
        }
      }
      return Kind::Binary;
    case BSON_TYPE_OID:
      return Kind::ObjectId;
    case BSON_TYPE_BOOL:
      return Kind::Boolean;
    case BSON_TYPE_DATE_TIME:
      return Kind::Date;
    case BSON_TYPE_NULL:
      return Kind::Null;
    case BSON_TYPE_REGEX:
      return Kind::Regex;
    case BSON_TYPE_INT32:
      return Kind::Int32;
    case BSON_TYPE_TIMESTAMP:
      return Kind::Timestamp;
    case BSON_TYPE_INT64:
      return Kind::Long;
    case BSON_TYPE_DECIMAL128:
      return Kind::Decimal128;
    case BSON_TYPE_MINKEY:
      return Kind::MinKey;
    case BSON_TYPE_MAXKEY:
      return Kind::MaxKey;
    default:
      return unsupported_name(v.value_type).empty() ? Kind::Malformed : Kind::Unsupported;
  }
}

// The answer for a value neither reader can carry.
Error refusal(const bson_value_t& v) {
  const auto name = unsupported_name(v.value_type);
  if (!name.empty()) return fail(unsupported(name));
  return invalid(kMalformed);
}

// Walks the elements of an embedded document or array, with the nesting limit
// and the malformed-document checks both readers share; `stopped` ends the walk
// early without an error (a writer that has given up).
template <class Each, class Stopped>
Status each_element(const std::uint8_t* data, std::uint32_t length, int depth, Each&& each,
                    Stopped&& stopped) {
  // Tested before the bytes are opened, so deeply nested input is stopped by this error and not by
  // running out of stack.
  if (depth > bson_value::kMaxNesting) return too_deep();
  bson_t doc;
  bson_iter_t it;
  // bson_init_static makes a view without copying, after checking the framing: the stored length
  // must match and the last byte must be zero. The data must outlive the walk.
  if (!bson_init_static(&doc, data, length) || !bson_iter_init(&it, &doc)) {
    return invalid(kMalformed);
  }
  while (bson_iter_next(&it)) {
    if (auto status = each(it); !status) return status;
    if (stopped()) return {};
  }
  // bson_iter_next returns false both at a normal end and at corrupt bytes; a nonzero err_off is
  // what tells the two apart. Elements before the corruption have already been passed to the
  // callback.
  if (it.err_off != 0) return invalid(kMalformed);
  return {};
}

// Builds BsonValue trees that own their data. The two methods call each other: value hands
// containers to document, and document calls value for each element one level deeper.
class FromNative {
 public:
  Result<BsonValue> value(const bson_value_t& value, int depth);
  Result<BsonValue> document(const std::uint8_t* data, std::uint32_t length, bool array, int depth);
};

Result<BsonValue> FromNative::document(const std::uint8_t* data, std::uint32_t length, bool array,
                                       int depth) {
  // Both containers are declared, but the array flag decides which one is filled and returned.
  BsonValue::Array values;
  BsonValue::Object object;
  auto each = [&](bson_iter_t& it) -> Status {
    // The name before the value, as the direct writer meets them.
    std::string_view key;
    // Array keys are neither validated nor kept; items take their position from the order in which
    // they are stored.
    if (!array) {
      key = std::string_view(bson_iter_key(&it), bson_iter_key_len(&it));
      if (!bson_value::valid_utf8(key)) return invalid(kStringUtf8);
    }
    // The libbson value lives inside the iterator and is overwritten when the walk moves on, so it
    // is converted into owned data here.
    auto converted = value(*bson_iter_value(&it), depth + 1);
    if (!converted) return std::move(converted).take_error();
    if (array) {
      values.values.push_back(std::move(*converted));
    } else {
      // Repeated names are all kept in stored order on reading; merging them is done by
      // ToNative::fields when writing.
      object.fields.push_back(BsonField{std::string(key), std::move(*converted)});
    }
    return {};
  };
  if (auto walked = each_element(data, length, depth, each, [] { return false; }); !walked) {
    return std::move(walked).take_error();
  }
  if (array) return BsonValue(std::move(values));
  return BsonValue(std::move(object));
}

Result<BsonValue> FromNative::value(const bson_value_t& v, int depth) {
  switch (classify(v)) {
    case Kind::Double: {
      auto number = numeric::check_double(v.value.v_double);
      if (!number) return std::move(number).take_error();
      return BsonValue(BsonValue::Double{*number});
    }
    case Kind::String: {
      // The stored length is used, not a search for the terminator, so text with inner zero bytes
      // is kept whole.
      std::string_view text(v.value.v_utf8.str, v.value.v_utf8.len);
      if (!bson_value::valid_utf8(text)) return invalid(kStringUtf8);
      return BsonValue(BsonValue::String{std::string(text)});
    }
    case Kind::Object:
      return document(v.value.v_doc.data, v.value.v_doc.data_len, false, depth);
    case Kind::Array:
      return document(v.value.v_doc.data, v.value.v_doc.data_len, true, depth);
    case Kind::LegacyUuid:
      return BsonValue(BsonValue::LegacyUuid{binary::encode_base64(binary_payload(v))});
    case Kind::Uuid: {
      std::string text;
      text.reserve(36);
      uuid::append_uuid(text, v.value.v_binary.data);
      return BsonValue(BsonValue::Uuid{std::move(text)});
    }
    case Kind::Md5: {
      std::string text;
      binary::append_hex(text, v.value.v_binary.data, 16);
      return BsonValue(BsonValue::Md5{std::move(text)});
    }
    case Kind::Binary:
      return BsonValue(BsonValue::Binary{static_cast<std::uint8_t>(v.value.v_binary.subtype),
                                         binary::encode_base64(binary_payload(v))});
    case Kind::ObjectId: {
      std::string text;
      binary::append_hex(text, v.value.v_oid.bytes, 12);
      return BsonValue(BsonValue::ObjectId{std::move(text)});
    }
    case Kind::Boolean:
      return BsonValue(BsonValue::Boolean{v.value.v_bool});
    case Kind::Date:
      return BsonValue(BsonValue::Date{DateValue::from_millis(v.value.v_datetime)});
    case Kind::Null:
      return BsonValue(BsonValue::Null{});
    case Kind::Regex: {
      // Regex parts come as C strings without a length, so each view ends at its first zero byte.
      std::string_view pattern(v.value.v_regex.regex);
      std::string_view options(v.value.v_regex.options);
      if (!bson_value::valid_utf8(pattern) || !bson_value::valid_utf8(options)) {
        return invalid(kStringUtf8);
      }
      return BsonValue(BsonValue::Regex{std::string(pattern), std::string(options)});
    }
    case Kind::Int32:
      return BsonValue(BsonValue::Int32{v.value.v_int32});
    case Kind::Timestamp:
      return BsonValue(
          BsonValue::Timestamp{v.value.v_timestamp.timestamp, v.value.v_timestamp.increment});
    case Kind::Long:
      // The integer is carried as text, matching the parse_long call on the way in.
      return BsonValue(BsonValue::Long{numeric::format_long(v.value.v_int64)});
    case Kind::Decimal128: {
      auto text = decimal_text(v.value.v_decimal128);
      if (!text) return std::move(text).take_error();
      return BsonValue(BsonValue::Decimal128{std::move(*text)});
    }
    case Kind::MinKey:
      return BsonValue(BsonValue::MinKey{});
    case Kind::MaxKey:
      return BsonValue(BsonValue::MaxKey{});
    case Kind::Unsupported:
    case Kind::Malformed:
      break;
  }
  // Reached from the last two kinds; every other case has returned by now.
  return refusal(v);
}

// ---------------------------------------------------------------- direct JSON

class DirectWriter {
 public:
  explicit DirectWriter(bson_value::JsonWriter& out) : out_(out) {}
  Status value(const bson_value_t& value, int depth);
  Status document(const std::uint8_t* data, std::uint32_t length, bool array, int depth);

 private:
  void base64(std::string_view bytes);
  // Borrowed, not owned: the writer must outlive this object.
  bson_value::JsonWriter& out_;
};

void DirectWriter::base64(std::string_view bytes) {
  out_.raw('"');
  // In slices that fit the writer's staging area.
  constexpr std::size_t kSlice = 3 * 1000;
  while (!bytes.empty()) {
    const std::string_view slice = bytes.substr(0, kSlice);
    bytes.remove_prefix(slice.size());
    const std::size_t length = binary::base64_length(slice.size());
    char* p = out_.reserve(length);
    binary::write_base64(p, slice);
    // commit takes the position just past the text written into the reserved space, not a length.
    out_.commit(p + length);
  }
  out_.raw('"');
}

// Array items are written bare, while object members are wrapped in name and value. A document
// with int32 1 under "a" becomes
// {"type":"object","fields":[{"name":"a","value":{"type":"int32","value":1}}]}.
Status DirectWriter::document(const std::uint8_t* data, std::uint32_t length, bool array,
                              int depth) {
  out_.raw(array ? R"({"type":"array","values":[)" : R"({"type":"object","fields":[)");
  // The number of elements is not known in advance, so a comma is put before each element except
  // the first.
  bool first = true;
  auto each = [&](bson_iter_t& it) -> Status {
    if (array) {
      if (!first) out_.raw(',');
    } else {
      out_.raw(first ? R"({"name":)" : R"(,{"name":)");
      if (!out_.checked_string(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)))) {
        return invalid(kStringUtf8);
      }
      out_.raw(R"(,"value":)");
    }
    // Cleared once the separator has been chosen; each nested document call has its own flag.
    first = false;
    if (auto status = value(*bson_iter_value(&it), depth + 1); !status) return status;
    if (!array) out_.raw('}');
    return {};
  };
  if (auto walked = each_element(data, length, depth, each, [&] { return out_.failed(); });
      !walked) {
    return walked;
  }
  // A failed writer yields a success status here with the output cut short. The failure stays
  // recorded in the writer, so the caller has to ask the writer about it.
  if (out_.failed()) return {};
  out_.raw("]}");
  return {};
}

// Writes one value as a complete JSON object with a type tag, using the same Kind decision as
// FromNative::value. Containers are passed to document at the same depth, and document raises it
// for their elements.
Status DirectWriter::value(const bson_value_t& v, int depth) {
  switch (classify(v)) {
    case Kind::Double:
      // JSON has no form for infinity or NaN, so they are refused before any text is written.
      if (!std::isfinite(v.value.v_double)) return invalid(numeric::kNotFinite);
      out_.raw(R"({"type":"double","value":)");
      out_.number(v.value.v_double);
      out_.raw('}');
      return {};
    case Kind::String:
      out_.raw(R"({"type":"string","value":)");
      if (!out_.checked_string(std::string_view(v.value.v_utf8.str, v.value.v_utf8.len))) {
        return invalid(kStringUtf8);
      }
      out_.raw('}');
      return {};
    case Kind::Object:
      return document(v.value.v_doc.data, v.value.v_doc.data_len, false, depth);
    case Kind::Array:
      return document(v.value.v_doc.data, v.value.v_doc.data_len, true, depth);
    case Kind::LegacyUuid:
      out_.raw(R"({"type":"legacyUuid","base64":)");
      base64(binary_payload(v));
      out_.raw('}');
      return {};
    case Kind::Uuid: {
      out_.raw(R"({"type":"uuid","value":")");
      // 32 hexadecimal digits and four hyphens; the quotes around them are part of the raw pieces
      // before and after.
      char* p = out_.reserve(36);
      uuid::write_uuid(p, v.value.v_binary.data);
      out_.commit(p + 36);
      out_.raw(R"("})");
      return {};
    }
    case Kind::Md5: {
      out_.raw(R"({"type":"md5","value":")");
      char* p = out_.reserve(32);
      binary::write_hex(p, v.value.v_binary.data, 16);
      out_.commit(p + 32);
      out_.raw(R"("})");
      return {};
    }
    case Kind::Binary:
      out_.raw(R"({"type":"binary","subtype":)");
      // The subtype is narrowed to one byte, as in the BsonValue reader, so it prints as a number
      // from 0 to 255.
      out_.integer(static_cast<std::uint8_t>(v.value.v_binary.subtype));
      out_.raw(R"(,"base64":)");
      base64(binary_payload(v));
      out_.raw('}');
      return {};
    case Kind::ObjectId: {
      out_.raw(R"({"type":"objectId","value":")");
      char* p = out_.reserve(24);
      binary::write_hex(p, v.value.v_oid.bytes, 12);
      out_.commit(p + 24);
      out_.raw(R"("})");
      return {};
    }
    case Kind::Boolean:
      out_.raw(v.value.v_bool ? R"({"type":"boolean","value":true})"
                              : R"({"type":"boolean","value":false})");
      return {};
    case Kind::Date: {
      char iso[date::kMaxIsoLength];
      const std::size_t length = date::write_iso(iso, v.value.v_datetime);
      // A length of zero means the date has no ISO form here; it is then given as milliseconds,
      // still inside quotes, because the closing piece below is shared by both forms.
      if (length != 0) {
        out_.raw(R"({"type":"date","iso":")");
        out_.raw(std::string_view(iso, length));
      } else {
        out_.raw(R"({"type":"date","milliseconds":")");
        out_.integer(v.value.v_datetime);
      }
      out_.raw(R"("})");
      return {};
    }
    case Kind::Null:
      out_.raw(R"({"type":"null"})");
      return {};
    case Kind::Regex:
      out_.raw(R"({"type":"regex","pattern":)");
      if (!out_.checked_string(v.value.v_regex.regex)) return invalid(kStringUtf8);
      out_.raw(R"(,"options":)");
      if (!out_.checked_string(v.value.v_regex.options)) return invalid(kStringUtf8);
      out_.raw('}');
      return {};
    case Kind::Int32:
      out_.raw(R"({"type":"int32","value":)");
      out_.integer(v.value.v_int32);
      out_.raw('}');
      return {};
    case Kind::Timestamp:
      out_.raw(R"({"type":"timestamp","time":)");
      // Both halves of a BSON timestamp are unsigned 32-bit numbers, so values above 2147483647
      // must not print as negative.
      out_.unsigned_integer(v.value.v_timestamp.timestamp);
      out_.raw(R"(,"increment":)");
      out_.unsigned_integer(v.value.v_timestamp.increment);
      out_.raw('}');
      return {};
    case Kind::Long:
      // Quoted, because many JSON readers hold numbers as doubles, which are exact only up to
      // 2^53: 9007199254740993 would come back as 9007199254740992. An int32 always fits and is
      // written bare.
      out_.raw(R"({"type":"long","value":")");
      out_.integer(v.value.v_int64);
      out_.raw(R"("})");
      return {};
    case Kind::Decimal128: {
      char text[BSON_DECIMAL128_STRING];
      if (!decimal::write_canonical(v.value.v_decimal128, text)) {
        return invalid(decimal::kInvalidDecimal);
      }
      out_.raw(R"({"type":"decimal128","value":")");
      // The view is built from a C string, so it relies on write_canonical ending the text with a
      // zero.
      out_.raw(std::string_view(text));
      out_.raw(R"("})");
      return {};
    }
    case Kind::MinKey:
      out_.raw(R"({"type":"minKey"})");
      return {};
    case Kind::MaxKey:
      out_.raw(R"({"type":"maxKey"})");
      return {};
    case Kind::Unsupported:
    case Kind::Malformed:
      break;
  }
  return refusal(v);
}

}  // namespace

std::string unsupported(std::string_view type_name) {
  return "BSON type " + std::string(type_name) + " is not supported by the transport contract";
}

// ---------------------------------------------------------------- Document

Document::Document() : doc_(bson_new()) {}

Document::~Document() {
  // The pointer is null after a move or release, and then there is nothing to free.
  if (doc_) bson_destroy(doc_);
}

Document& Document::operator=(Document&& other) noexcept {
  // Without this test, assigning a document to itself would free the very bson_t it is about to
  // take over.
  if (this != &other) {
    if (doc_) bson_destroy(doc_);
    doc_ = other.doc_;
    other.doc_ = nullptr;
  }
  return *this;
}

Result<Document> Document::from_bytes(const std::uint8_t* data, std::size_t length) {
  // Copies the bytes, so the caller's buffer may go away afterwards. It checks the length and the
  // final zero; damage inside the elements shows up when they are walked.
  bson_t* doc = bson_new_from_data(data, length);
  if (!doc) return invalid(kMalformed);
  return Document(doc);
}

// A deep copy, independent of this document. It needs a live bson_t, so it must not be called
// after a move or release.
Document Document::copy() const { return Document(bson_copy(doc_)); }

// Hands ownership to the caller, who must free the result with bson_destroy. This object is left
// empty.
bson_t* Document::release() {
  bson_t* doc = doc_;
  doc_ = nullptr;
  return doc;
}

// The view points into the document's own buffer, so appending to the document or destroying it
// invalidates the view.
std::string_view Document::bytes() const {
  return std::string_view(reinterpret_cast<const char*>(bson_get_data(doc_)), doc_->len);
}

// ---------------------------------------------------------------- Value

Value::~Value() {
  // BSON_TYPE_EOD marks a Value that holds nothing, either new or moved from.
  if (value_.value_type != BSON_TYPE_EOD) bson_value_destroy(&value_);
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    if (value_.value_type != BSON_TYPE_EOD) bson_value_destroy(&value_);
    value_ = other.value_;
    // The struct copy above takes over any heap pointers inside the value; marking the source as
    // empty keeps both objects from freeing the same memory.
    other.value_.value_type = BSON_TYPE_EOD;
  }
  return *this;
}

Value Value::from_iter(const bson_iter_t& iter) {
  Value value;
  // bson_iter_value fills a slot inside the iterator, which is why const is cast away. The deep
  // copy lets the result outlive both the iterator and its document.
  bson_value_copy(bson_iter_value(const_cast<bson_iter_t*>(&iter)), &value.value_);
  return value;
}

// ---------------------------------------------------------------- API

Status append_native(bson_t* parent, std::string_view key, const BsonValue& value) {
  return ToNative<true>().append(parent, key, value, 0);
}

// libbson builds values through documents, so the value is stored under a temporary key, found
// again and copied out. The copy is needed because holder is destroyed on return.
Result<Value> to_native(const BsonValue& value) {
  Document holder;
  if (auto status = ToNative<true>().append(holder.get(), "v", value, 0); !status) {
    return std::move(status).take_error();
  }
  bson_iter_t it;
  if (!bson_iter_init_find(&it, holder.get(), "v")) return invalid(kMalformed);
  return Value::from_iter(it);
}

Result<Document> to_document(const BsonValue& value) {
  Document document;
  Status status;
  if (const auto* object = value.get_if<BsonValue::Object>()) {
    // Starts at 1 because the object itself is level 0 and this call skips nested, which would
    // have raised the depth. The limit is thus the same as for append_native.
    status = ToNative<true>().fields(document.get(), *object, 1);
  } else if (const auto* array = value.get_if<BsonValue::Array>()) {
    // The items become members named "0", "1" and so on of the top-level document.
    status = ToNative<true>().elements(document.get(), *array, 1);
  } else {
    return invalid(kNotDocument);
  }
  if (!status) return std::move(status).take_error();
  return document;
}

// Runs the same conversion as to_document without building anything, so it returns the same errors
// for bad values. An empty object gives 5, and one int32 under "a" gives 12.
Result<std::size_t> document_size(const BsonValue& value) {
  Sizer document;
  Status status;
  if (const auto* object = value.get_if<BsonValue::Object>()) {
    status = ToNative<false>().fields(&document, *object, 1);
  } else if (const auto* array = value.get_if<BsonValue::Array>()) {
    status = ToNative<false>().elements(&document, *array, 1);
  } else {
    return invalid(kNotDocument);
  }
  if (!status) return std::move(status).take_error();
  return document.size;
}

// The top level is read as an object. The bytes of a document do not say whether it was meant as
// an array, so callers choose between this function and from_native_array.
Result<BsonValue> from_native(const bson_t& document) {
  return FromNative().document(bson_get_data(&document), document.len, false, 0);
}

Result<BsonValue> from_native_array(const bson_t& array) {
  return FromNative().document(bson_get_data(&array), array.len, true, 0);
}

// Reads just the element the iterator stands on, without its key and without advancing.
Result<BsonValue> from_native(const bson_iter_t& element) {
  return FromNative().value(*bson_iter_value(const_cast<bson_iter_t*>(&element)), 0);
}

Result<BsonValue> from_native(const bson_value_t& value) { return FromNative().value(value, 0); }

// The status covers the BSON side only. If the writer has failed, this can still report success,
// so the caller must also check the result of finish, as the overload below does.
Status write_json(const bson_t& document, bson_value::JsonWriter& writer) {
  return DirectWriter(writer).document(bson_get_data(&document), document.len, false, 0);
}

Status write_json(const bson_t& document, ByteSink& sink) {
  bson_value::JsonWriter writer(sink);
  auto status = write_json(document, writer);
  // The writer is finished even after a conversion error, but that error takes precedence; the
  // writer's own result is returned when the conversion succeeded.
  auto finished = writer.finish();
  if (!status) return status;
  return finished;
}

}  // namespace velnor::native
