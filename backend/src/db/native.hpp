// The only conversions between BsonValue and libbson's values: texts are
// checked and encoded on the way out, canonical texts built on the way back,
// and BSON types the tagged form cannot carry are refused. Also the direct
// BSON-to-tagged-JSON writer of the query hot path.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/bson_value.hpp"
#include "result.hpp"

namespace velnor::native {

inline constexpr std::string_view kLegacyUuidLength =
    "Legacy UUID values must contain exactly 16 bytes";
inline constexpr std::string_view kRegexNul = "BSON regex values cannot contain a null byte";
inline constexpr std::string_view kFieldNameNul = "BSON field names cannot contain a null byte";
inline constexpr std::string_view kInvalidUtf8 = "BSON string is not valid UTF-8";
inline constexpr std::string_view kMalformed = "BSON document is malformed";
inline constexpr std::string_view kTooLarge = "BSON document is too large";
inline constexpr std::string_view kNotDocument = "BSON value is not a document";

// "BSON type {name} is not supported by the transport contract".
std::string unsupported(std::string_view type_name);

// An owned bson_t.
class Document {
 public:
  Document();
  // Takes ownership of a heap document (bson_new, bson_copy, …).
  explicit Document(bson_t* adopt) : doc_(adopt) {}
  ~Document();
  Document(Document&& other) noexcept : doc_(other.doc_) { other.doc_ = nullptr; }
  Document& operator=(Document&& other) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // A copy of raw BSON bytes; fails when they are not a document.
  static Result<Document> from_bytes(const std::uint8_t* data, std::size_t length);
  Document copy() const;

  bson_t* get() { return doc_; }
  const bson_t* get() const { return doc_; }
  bson_t* release();
  std::string_view bytes() const;

 private:
  bson_t* doc_;
};

// An owned bson_value_t (documents and arrays as their raw bytes).
class Value {
 public:
  Value() { value_.value_type = BSON_TYPE_EOD; }
  ~Value();
  Value(Value&& other) noexcept : value_(other.value_) { other.value_.value_type = BSON_TYPE_EOD; }
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  // Copies the value an iterator points at.
  static Value from_iter(const bson_iter_t& iter);
  const bson_value_t& get() const { return value_; }
  bson_type_t type() const { return value_.value_type; }

 private:
  bson_value_t value_;
};

// BsonValue to BSON. Errors are the display texts of the failed check; the
// first bad value in depth-first document order wins.
Result<Value> to_native(const BsonValue& value);
// An object value as a document; an array value as an array document
// (keys "0", "1", …). Other variants fail with kNotDocument.
Result<Document> to_document(const BsonValue& value);
// Appends `value` under `key`; on failure `parent` may hold a partial element
// list and should be discarded.
Status append_native(bson_t* parent, std::string_view key, const BsonValue& value);

// BSON to BsonValue.
Result<BsonValue> from_native(const bson_t& document);
Result<BsonValue> from_native_array(const bson_t& array);
Result<BsonValue> from_native(const bson_iter_t& element);
Result<BsonValue> from_native(const bson_value_t& value);

// Writes exactly what write_json(from_native(document)) would write, straight
// from the BSON bytes. Returns the conversion error, if any; a refusal of
// the sink shows as writer.failed(). After an error the writer holds a
// partial document.
Status write_json(const bson_t& document, bson_value::JsonWriter& writer);
Status write_json(const bson_t& document, ByteSink& sink);

}  // namespace velnor::native
