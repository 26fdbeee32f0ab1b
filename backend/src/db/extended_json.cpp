/*
 * Turns BSON into canonical Extended JSON, appended to a caller's Buffer. write_document and
 * write_value enter a recursion in which put_value picks the form by BSON type, and nested
 * documents and arrays go through put_fields and put_members back to put_value. Pieces of a known
 * largest size are built in place between reserve and commit, while text of open length goes
 * through put or write_string. A false result means the BSON could not be read to its end, and
 * what was written before that stays in the buffer.
 */
#include "db/extended_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "db/binary.hpp"
#include "db/bson_value.hpp"

namespace velnor::extended_json {

namespace {

// The top bit of each of eight bytes: a word that shares no bit with this mask holds ASCII only.
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// The 35 bytes are 9 of head, 24 hex digits for the 12 id bytes, and the closing quote and brace
// at offsets 33 and 34.
void put_oid(Buffer& out, const bson_oid_t& oid) {
  char* p = out.reserve(35);
  std::memcpy(p, R"({"$oid":")", 9);
  binary::write_hex(p + 9, oid.bytes, 12);
  p[33] = '"';
  p[34] = '}';
  out.commit(p + 35);
}

// {"$numberLong":"…"} and friends: a tagged decimal text.
template <typename Integer>
void put_tagged_integer(Buffer& out, std::string_view head, Integer value) {
  // Beyond the head, 22 bytes are for the number and 2 for the closing quote and brace. The
  // longest 64-bit value, -9223372036854775808, takes 20, so to_chars cannot run out of room and
  // its error code is not looked at.
  char* p = out.reserve(head.size() + 24);
  std::memcpy(p, head.data(), head.size());
  p = std::to_chars(p + head.size(), p + head.size() + 22, value).ptr;
  p[0] = '"';
  p[1] = '}';
  out.commit(p + 2);
}

// JSON has no literal for NaN or the infinities, so they are written as fixed names. NaN is tested
// first, and its sign and payload are not kept.
void put_double(Buffer& out, double value) {
  if (std::isnan(value)) {
    out.put(R"({"$numberDouble":"NaN"})");
  } else if (std::isinf(value)) {
    out.put(value < 0 ? R"({"$numberDouble":"-Infinity"})" : R"({"$numberDouble":"Infinity"})");
  } else {
    constexpr std::string_view kHead = R"({"$numberDouble":")";
    char* p = out.reserve(kHead.size() + bson_value::kDoubleTextMax + 2);
    std::memcpy(p, kHead.data(), kHead.size());
    p += kHead.size();
    p += bson_value::write_double(p, value);
    p[0] = '"';
    p[1] = '}';
    out.commit(p + 2);
  }
}

// A full piece of 384 bytes gives 512 characters. 1000 bytes go out as 384, 384 and 232, which
// makes 512, 512 and 312 characters, padded only at the end. With length 0 nothing is written and
// the base64 text stays empty.
void put_base64(Buffer& out, const std::uint8_t* data, std::uint32_t length) {
  // Whole groups of three bytes per piece, so that only the last one pads.
  constexpr std::size_t kChunk = 3 * 128;
  std::size_t done = 0;
  while (done < length) {
    const std::size_t count = std::min<std::size_t>(kChunk, length - done);
    char* p = out.reserve(binary::base64_length(count));
    binary::write_base64(p, std::string_view(reinterpret_cast<const char*>(data) + done, count));
    out.commit(p + binary::base64_length(count));
    done += count;
  }
}

// Declared ahead because put_value and put_fields call each other, once per level of nesting.
bool put_fields(Buffer& out, const bson_iter_t& parent, bool array);

bool put_value(Buffer& out, const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE:
      put_double(out, bson_iter_double(&it));
      return true;
    case BSON_TYPE_UTF8: {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&it, &length);
      write_string(out, std::string_view(text, length));
      return true;
    }
    case BSON_TYPE_DOCUMENT:
      return put_fields(out, it, false);
    case BSON_TYPE_ARRAY:
      return put_fields(out, it, true);
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      std::uint32_t length = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_binary(&it, &subtype, &length, &data);
      out.put(R"({"$binary":{"base64":")");
      put_base64(out, data, length);
      // 13 bytes of text, 2 hex digits of the subtype and 3 closing bytes make 18; subtype 0 is
      // written as "00".
      char* p = out.reserve(18);
      std::memcpy(p, R"(","subType":")", 13);
      const auto code = static_cast<std::uint8_t>(subtype);
      binary::write_hex(p + 13, &code, 1);
      std::memcpy(p + 15, R"("}})", 3);
      out.commit(p + 18);
      return true;
    }
    case BSON_TYPE_UNDEFINED:
      out.put(R"({"$undefined":true})");
      return true;
    case BSON_TYPE_OID:
      put_oid(out, *bson_iter_oid(&it));
      return true;
    case BSON_TYPE_BOOL:
      out.put(bson_iter_bool(&it) ? std::string_view("true") : std::string_view("false"));
      return true;
    case BSON_TYPE_DATE_TIME: {
      // The milliseconds since 1970 go inside a $numberLong, so dates before 1970 need no form of
      // their own: -1 gives {"$date":{"$numberLong":"-1"}}.
      out.put(R"({"$date":)");
      put_tagged_integer(out, R"({"$numberLong":")", bson_iter_date_time(&it));
      out.put('}');
      return true;
    }
    case BSON_TYPE_NULL:
      out.put("null");
      return true;
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&it, &options);
      out.put(R"({"$regularExpression":{"pattern":)");
      write_string(out, pattern);
      out.put(R"(,"options":)");
      // Canonical options are in alphabetical order, whatever was stored.
      std::string sorted(options != nullptr ? options : "");
      // Options stored as "xi" come out as "ix".
      std::sort(sorted.begin(), sorted.end());
      write_string(out, sorted);
      out.put("}}");
      return true;
    }
    case BSON_TYPE_DBPOINTER: {
      std::uint32_t length = 0;
      const char* collection = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(&it, &length, &collection, &oid);
      out.put(R"({"$dbPointer":{"$ref":)");
      write_string(out, std::string_view(collection, length));
      out.put(R"(,"$id":)");
      put_oid(out, *oid);
      out.put("}}");
      return true;
    }
    case BSON_TYPE_CODE: {
      std::uint32_t length = 0;
      const char* code = bson_iter_code(&it, &length);
      out.put(R"({"$code":)");
      write_string(out, std::string_view(code, length));
      out.put('}');
      return true;
    }
    case BSON_TYPE_SYMBOL: {
      std::uint32_t length = 0;
      const char* symbol = bson_iter_symbol(&it, &length);
      out.put(R"({"$symbol":)");
      write_string(out, std::string_view(symbol, length));
      out.put('}');
      return true;
    }
    case BSON_TYPE_CODEWSCOPE: {
      std::uint32_t length = 0, scope_length = 0;
      const std::uint8_t* scope_data = nullptr;
      const char* code = bson_iter_codewscope(&it, &length, &scope_length, &scope_data);
      bson_t scope;
      // The scope is a view over the iterator's bytes, neither copied nor destroyed here. It is
      // checked before the head is put, so a scope that cannot be opened adds nothing to the
      // output.
      if (code == nullptr || !bson_init_static(&scope, scope_data, scope_length)) return false;
      out.put(R"({"$code":)");
      write_string(out, std::string_view(code, length));
      out.put(R"(,"$scope":)");
      if (!write_document(out, scope)) return false;
      out.put('}');
      return true;
    }
    case BSON_TYPE_INT32:
      put_tagged_integer(out, R"({"$numberInt":")", bson_iter_int32(&it));
      return true;
    case BSON_TYPE_TIMESTAMP: {
      std::uint32_t seconds = 0, increment = 0;
      bson_iter_timestamp(&it, &seconds, &increment);
      // At most 46 of the 48 bytes are used: 19 of head, 10 digits, 5 between, 10 digits and 2
      // braces.
      char* p = out.reserve(48);
      std::memcpy(p, R"({"$timestamp":{"t":)", 19);
      p = std::to_chars(p + 19, p + 30, seconds).ptr;
      std::memcpy(p, R"(,"i":)", 5);
      p = std::to_chars(p + 5, p + 16, increment).ptr;
      p[0] = '}';
      p[1] = '}';
      out.commit(p + 2);
      return true;
    }
    case BSON_TYPE_INT64:
      put_tagged_integer(out, R"({"$numberLong":")", bson_iter_int64(&it));
      return true;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t value;
      bson_iter_decimal128(&it, &value);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&value, text);
      out.put(R"({"$numberDecimal":")");
      out.put(std::string_view(text));
      out.put(R"("})");
      return true;
    }
    case BSON_TYPE_MAXKEY:
      out.put(R"({"$maxKey":1})");
      return true;
    case BSON_TYPE_MINKEY:
      out.put(R"({"$minKey":1})");
      return true;
    case BSON_TYPE_EOD:
      break;
  }
  // Reached for the end marker and for a type code no case lists, so an unknown type fails the
  // whole document instead of being skipped.
  return false;
}

// The members of a document or the elements of an array, from the bytes the
// iterator points at.
bool put_members(Buffer& out, bson_iter_t& child, bool array) {
  out.put(array ? '[' : '{');
  bool first = true;
  while (bson_iter_next(&child)) {
    if (!first) out.put(',');
    first = false;
    // Array elements are stored under keys too ("0", "1" and so on), but JSON gives their place by
    // order, so the keys are dropped.
    if (!array) {
      write_string(out, std::string_view(bson_iter_key(&child), bson_iter_key_len(&child)));
      out.put(':');
    }
    if (!put_value(out, child)) return false;
  }
  // bson_iter_next returns false both at the end and at corrupt bytes; only err_off tells them
  // apart. Without this check a damaged document would be closed as if complete.
  if (child.err_off != 0) return false;
  out.put(array ? ']' : '}');
  return true;
}

bool put_fields(Buffer& out, const bson_iter_t& parent, bool array) {
  bson_iter_t child;
  if (!bson_iter_recurse(&parent, &child)) return false;
  return put_members(out, child, array);
}

}  // namespace

// Copies what fits, then asks for more room, so a piece may be longer than one make_room call
// provides. With 100 bytes free, a 1000-byte piece first fills those 100. Each call must free at
// least one byte, or the loop would not end.
void Buffer::put_slow(std::string_view piece) {
  while (!piece.empty()) {
    if (cur_ == end_) make_room(std::min(piece.size(), kMaxReserve));
    const std::size_t count = std::min(piece.size(), static_cast<std::size_t>(end_ - cur_));
    std::memcpy(cur_, piece.data(), count);
    cur_ += count;
    piece.remove_prefix(count);
  }
}

TextBuffer::TextBuffer(std::size_t capacity) {
  // The string is sized to its full capacity from the start; the text written so far is only the
  // part from begin_ to cur_.
  storage_.resize(std::max<std::size_t>(capacity, kMaxReserve));
  begin_ = cur_ = storage_.data();
  end_ = begin_ + storage_.size();
}

void TextBuffer::make_room(std::size_t count) {
  // The fill is kept as a count because resize may move the storage, after which all three
  // pointers must be set again. With 1024 bytes of storage, 1000 used and 35 wanted, the size
  // becomes max(2048, 1035) = 2048. A pointer from an earlier reserve is no longer valid after
  // this.
  const std::size_t used = size();
  storage_.resize(std::max(storage_.size() * 2, used + count));
  begin_ = storage_.data();
  cur_ = begin_ + used;
  end_ = begin_ + storage_.size();
}

void write_string(Buffer& out, std::string_view text) {
  out.put('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;
  // Puts the bytes from run to p, which need no change, in one piece. Both are captured by
  // reference, so it sees where they stand at the call; the caller must then move run past the
  // byte it replaced.
  const auto flush_run = [&] {
    out.put(
        std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
  };
  while (p != end) {
    // Most text is plain ASCII with nothing to escape: eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      // Copied rather than read through a cast pointer, since p may stand at any alignment.
      std::memcpy(&word, p, sizeof word);
      if ((word & kHighBits) != 0 || bson_value::needs_escape(word)) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t length = bson_value::utf8_sequence(p, end);
      if (length != 0) {
        p += length;
        continue;
      }
      flush_run();
      out.put("\xEF\xBF\xBD");
      // Only the one bad byte is skipped and the next is judged afresh, so the bytes FF FE become
      // two replacement characters.
      run = ++p;
    } else if (c < 0x20 || c == '"' || c == '\\') {
      flush_run();
      char escape[6];
      out.put(bson_value::escape_of(c, escape));
      run = ++p;
    } else {
      ++p;
    }
  }
  flush_run();
  out.put('"');
}

// Like write_string but without quotes or escapes: control characters, quotes and backslashes pass
// through as they are, and only invalid UTF-8 bytes are replaced. Valid text leaves in a single
// put at the end.
void write_utf8(Buffer& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;
  while (p != end) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & kHighBits) != 0) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = bson_value::utf8_sequence(p, end);
    if (length != 0) {
      p += length;
      continue;
    }
    out.put(
        std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
    out.put("\xEF\xBF\xBD");
    run = ++p;
  }
  out.put(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
}

// An empty document gives {}. On false the caller has to discard the output itself, since nothing
// is rolled back.
bool write_document(Buffer& out, const bson_t& document) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &document)) return false;
  return put_members(out, it, false);
}

bool write_value(Buffer& out, const bson_iter_t& value) { return put_value(out, value); }

std::string document_text(const bson_t& document) {
  TextBuffer out;
  (void)write_document(out, document);
  return out.take();
}

// The result is dropped, so a value that cannot be read gives the text written up to that point,
// which may be empty. Callers that must know about failure use write_value.
std::string value_text(const bson_iter_t& value) {
  TextBuffer out;
  (void)write_value(out, value);
  return out.take();
}

}  // namespace velnor::extended_json
