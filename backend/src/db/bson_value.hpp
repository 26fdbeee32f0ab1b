// BsonValue: the one value type that crosses the command bridge and passes
// between modules, with its tagged JSON reader and its compact JSON writer.
// The writer streams into a caller-supplied ByteSink, so a reply can be
// measured or bounded without being built.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "result.hpp"

namespace velnor {

struct BsonField;

// An instant as the page sees it: RFC 3339 text in UTC ("iso") for the years
// 0000 to 9999, the signed millisecond count ("milliseconds") otherwise.
struct DateValue {
  enum class Form : std::uint8_t { Iso, Milliseconds };

  Form form = Form::Iso;
  std::string text;

  static DateValue iso(std::string text) { return {Form::Iso, std::move(text)}; }
  static DateValue milliseconds(std::string text) { return {Form::Milliseconds, std::move(text)}; }
  // The iso form when the instant lies in the years 0000 to 9999, else the
  // milliseconds form. Never fails.
  static DateValue from_millis(std::int64_t millis);
  // Milliseconds since the epoch, or a date error text.
  Result<std::int64_t> to_millis() const;

  bool is_iso() const { return form == Form::Iso; }
  friend bool operator==(const DateValue&, const DateValue&) = default;
};

// The variants in their fixed order; the numbers equal BsonValue::index().
enum class BsonType : std::uint8_t {
  Null,
  String,
  Boolean,
  Int32,
  ObjectId,
  Uuid,
  Md5,
  CsUuid,
  LegacyUuid,
  Binary,
  Date,
  Decimal128,
  Long,
  Double,
  Timestamp,
  Regex,
  MinKey,
  MaxKey,
  Array,
  Object,
};

inline constexpr std::size_t kBsonTypeCount = 20;

// The JSON tag of a variant ("null", "string", …, "object").
std::string_view tag_name(BsonType type);

struct BsonValue {
  struct Null {
    friend bool operator==(const Null&, const Null&) = default;
  };
  struct String {
    std::string value;
    friend bool operator==(const String&, const String&) = default;
  };
  struct Boolean {
    bool value = false;
    friend bool operator==(const Boolean&, const Boolean&) = default;
  };
  struct Int32 {
    std::int32_t value = 0;
    friend bool operator==(const Int32&, const Int32&) = default;
  };
  // 24 hexadecimal digits (checked when converted, not when read).
  struct ObjectId {
    std::string value;
    friend bool operator==(const ObjectId&, const ObjectId&) = default;
  };
  // UUID text of a binary subtype-4 value.
  struct Uuid {
    std::string value;
    friend bool operator==(const Uuid&, const Uuid&) = default;
  };
  // 32 hexadecimal digits of a binary subtype-5 value.
  struct Md5 {
    std::string value;
    friend bool operator==(const Md5&, const Md5&) = default;
  };
  // UUID text of a subtype-3 value stored in the "csharp" byte order.
  struct CsUuid {
    std::string value;
    friend bool operator==(const CsUuid&, const CsUuid&) = default;
  };
  // Base64 of the 16 stored bytes of a subtype-3 value.
  struct LegacyUuid {
    std::string base64;
    friend bool operator==(const LegacyUuid&, const LegacyUuid&) = default;
  };
  struct Binary {
    std::uint8_t subtype = 0;
    std::string base64;
    friend bool operator==(const Binary&, const Binary&) = default;
  };
  struct Date {
    DateValue value;
    friend bool operator==(const Date&, const Date&) = default;
  };
  struct Decimal128 {
    std::string value;
    friend bool operator==(const Decimal128&, const Decimal128&) = default;
  };
  // Decimal text of a signed 64-bit integer.
  struct Long {
    std::string value;
    friend bool operator==(const Long&, const Long&) = default;
  };
  // Always finite.
  struct Double {
    double value = 0.0;
    friend bool operator==(const Double&, const Double&) = default;
  };
  struct Timestamp {
    std::uint32_t time = 0;
    std::uint32_t increment = 0;
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
  };
  struct Regex {
    std::string pattern;
    std::string options;
    friend bool operator==(const Regex&, const Regex&) = default;
  };
  struct MinKey {
    friend bool operator==(const MinKey&, const MinKey&) = default;
  };
  struct MaxKey {
    friend bool operator==(const MaxKey&, const MaxKey&) = default;
  };
  struct Array {
    std::vector<BsonValue> values;
    friend bool operator==(const Array&, const Array&) = default;
  };
  // Fields in document order; a name may occur more than once.
  struct Object {
    std::vector<BsonField> fields;
    friend bool operator==(const Object&, const Object&) = default;
  };

  using Variant =
      std::variant<Null, String, Boolean, Int32, ObjectId, Uuid, Md5, CsUuid, LegacyUuid, Binary,
                   Date, Decimal128, Long, Double, Timestamp, Regex, MinKey, MaxKey, Array, Object>;

  Variant data;

  BsonValue() = default;
  template <typename Alt,
            typename = std::enable_if_t<std::is_constructible_v<Variant, Alt&&> &&
                                        !std::is_same_v<std::decay_t<Alt>, BsonValue>>>
  BsonValue(Alt&& alt) : data(std::forward<Alt>(alt)) {}

  BsonType type() const { return static_cast<BsonType>(data.index()); }
  std::string_view tag() const { return tag_name(type()); }

  template <typename Alt>
  bool is() const {
    return std::holds_alternative<Alt>(data);
  }
  template <typename Alt>
  Alt* get_if() {
    return std::get_if<Alt>(&data);
  }
  template <typename Alt>
  const Alt* get_if() const {
    return std::get_if<Alt>(&data);
  }

  // A deep copy.
  BsonValue clone() const;

  // Reads the tagged JSON form; the error is one of the reader's texts.
  static Result<BsonValue> deserialize(const boost::json::value& json);

  friend bool operator==(const BsonValue&, const BsonValue&) = default;
};

struct BsonField {
  std::string name;
  BsonValue value;
  friend bool operator==(const BsonField&, const BsonField&) = default;
};

inline BsonValue BsonValue::clone() const { return *this; }

// A destination for compact JSON, handed to it as a sequence of byte pieces
// whose concatenation is the text. A sink may refuse a piece (a byte budget
// that ran out); writing then stops and the refusal is returned unchanged.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(std::string_view piece) = 0;
  // The buffer this sink appends to when writers may append to it directly:
  // a growable buffer with room for everything, or for direct_limit() bytes.
  virtual std::string* direct_buffer() { return nullptr; }
  // The length the direct buffer may reach; past it a writer hands its
  // pieces to write() as usual.
  virtual std::size_t direct_limit() const { return std::numeric_limits<std::size_t>::max(); }
};

// Appends to a string; refuses a piece that would make the string longer than
// `limit` bytes (a piece that exactly reaches the limit fits).
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  StringSink(std::string& out, std::size_t limit, std::string refusal)
      : out_(out), limit_(limit), refusal_(std::move(refusal)) {}
  // Direct: one writer over a large reply writes straight into `out` up to
  // the limit instead of through its staging area. Not for many writers over
  // one string: each would first fill the string's spare capacity.
  struct Direct {};
  StringSink(std::string& out, std::size_t limit, std::string refusal, Direct)
      : out_(out), limit_(limit), refusal_(std::move(refusal)), direct_(true) {}
  Status write(std::string_view piece) override;
  std::string* direct_buffer() override;
  std::size_t direct_limit() const override { return limit_; }
  std::string& buffer() { return out_; }
  bool exhausted() const { return exhausted_; }

 private:
  std::string& out_;
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
  std::string refusal_;
  bool exhausted_ = false;
  bool direct_ = false;
};

// Counts bytes without keeping them; refuses a piece that brings the total
// above `limit` (a total exactly at the limit fits). Allocates nothing.
class CountingSink final : public ByteSink {
 public:
  CountingSink(std::size_t limit, std::string_view refusal) : limit_(limit), refusal_(refusal) {}
  Status write(std::string_view piece) override;
  std::size_t count() const { return count_; }
  bool exhausted() const { return exhausted_; }
  void reset() {
    count_ = 0;
    exhausted_ = false;
  }

 private:
  std::size_t limit_;
  std::string_view refusal_;  // a literal the caller keeps alive
  std::size_t count_ = 0;
  bool exhausted_ = false;
};

namespace bson_value {

// Replies and measured documents are bounded to 4 MiB.
inline constexpr std::size_t kReplyByteLimit = 4'194'304;
// Arrays and documents nest at most this deep below the outermost one: 128
// levels in all, as deep as an import may write them.
inline constexpr int kMaxNesting = 127;
// The JSON depth a parser must allow so that every value within kMaxNesting
// reaches the reader (each BSON level takes three JSON levels).
inline constexpr std::size_t kJsonParseDepth = 3 * (kMaxNesting + 1) + 16;

inline constexpr std::string_view kTooDeep = "BSON value nesting exceeds 128 levels";

// Reading the tagged JSON form. Errors are the reader's texts; no position
// or path is added.
Result<BsonValue> from_json(const boost::json::value& json);
// A JSON array of values.
Result<std::vector<BsonValue>> list_from_json(const boost::json::value& json);
// JSON null (or nullptr for an absent member) is none.
Result<std::optional<BsonValue>> optional_from_json(const boost::json::value* json);
// Parses JSON text first (strict JSON, deep enough for kMaxNesting).
Result<BsonValue> from_json_text(std::string_view text);

// Writing compact JSON. The only failure is a sink's refusal.
Status write_json(const BsonValue& value, ByteSink& sink);
Status write_json_list(const std::vector<BsonValue>& values, ByteSink& sink);
// Into a fresh buffer: cannot fail.
std::string to_json(const BsonValue& value);
std::string list_to_json(const std::vector<BsonValue>& values);

// The streaming writer behind write_json, for modules that compose larger
// replies around values. Pieces go to the sink's buffer directly or through a
// small staging area; after the sink refuses a piece, further pieces are
// dropped and finish() returns the refusal. finish() must be called once.
class JsonWriter {
 public:
  explicit JsonWriter(ByteSink& sink);
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void raw(std::string_view piece) {
    if (static_cast<std::size_t>(end_ - cur_) >= piece.size()) {
      if (!piece.empty()) std::memcpy(cur_, piece.data(), piece.size());
      cur_ += piece.size();
    } else {
      raw_slow(piece);
    }
  }
  void raw(char c) {
    if (cur_ != end_) {
      *cur_++ = c;
    } else {
      raw_slow(std::string_view(&c, 1));
    }
  }
  // A JSON string with the escaping rule; the text must be valid UTF-8.
  void string(std::string_view text);
  // The same, but checks UTF-8 first; false (nothing written) when invalid.
  bool checked_string(std::string_view text);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  // A finite double in the shortest round-trip layout.
  void number(double value);
  void value(const BsonValue& value);
  void values(const std::vector<BsonValue>& values);

  // Room for `count` bytes at the current position; commit() what was used.
  char* reserve(std::size_t count);
  void commit(char* end) { cur_ = end; }

  bool failed() const { return !error_.ok(); }
  // Bytes written so far, whether the sink kept them or not.
  std::size_t written() const { return passed_ + static_cast<std::size_t>(cur_ - begin_); }
  Status finish();

 private:
  void raw_slow(std::string_view piece);
  void flush(std::size_t wanted);

  ByteSink& sink_;
  std::string* direct_ = nullptr;
  std::size_t direct_base_ = 0;
  std::size_t direct_limit_ = 0;
  std::size_t passed_ = 0;  // bytes no longer between begin_ and cur_
  char* begin_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  Status error_;
  std::uint64_t flushes_ = 0;  // staged pieces already handed to the sink
  bool finished_ = false;
  char stage_[4096];
};

// Whether `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view text);

// The pieces of the writer, for modules that compose larger replies.
// A JSON string with the program's escaping rule (lower-case \u00xx, "/" and
// non-ASCII as their UTF-8 bytes).
void append_json_string(std::string& out, std::string_view text);
// A finite double in the shortest round-trip layout ("5.0", "1e+16", "-0.0").
void append_double(std::string& out, double value);
std::string format_double(double value);

// The same pieces for writers with a buffer of their own (the export files).
// write_double needs room for kDoubleTextMax bytes and returns the length.
inline constexpr std::size_t kDoubleTextMax = 40;
std::size_t write_double(char* out, double value);
// Whether any of eight bytes (loaded as one word) is below 0x20, '"' or '\\'.
bool needs_escape(std::uint64_t word);
// Length of the well-formed UTF-8 sequence at `p` (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end);
// The JSON escape of a byte below 0x20, '"' or '\\' ("\n", "\u001f", …).
std::string_view escape_of(unsigned char c, char (&buffer)[6]);

}  // namespace bson_value

}  // namespace velnor
