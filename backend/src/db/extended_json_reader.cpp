/*
 * Turns Extended JSON text into BSON in two passes. The text is first checked as UTF-8 and parsed
 * into a tree of nodes, in which strings are decoded and fractional numbers keep their written
 * form; then a builder walks that tree and appends to a libbson document. Objects whose member
 * names begin with known dollar names are turned into the matching BSON type rather than into
 * nested documents. Errors in the first pass are reported as syntax, and those in the second as a
 * bad value. The second pass starts only after the whole text has parsed, so a syntax error leaves
 * the caller's document untouched.
 */
#include "db/extended_json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/binary.hpp"
#include "db/bson_value.hpp"
#include "db/date.hpp"
#include "db/decimal.hpp"
#include "db/numeric.hpp"
#include "db/object_id.hpp"
#include "db/uuid.hpp"

namespace velnor::extended_json {

namespace {

// ------------------------------------------------------------ JSON tree

struct Member;

// One parsed JSON value. The kind tells which of the other fields hold data; the rest keep their
// defaults. The parser fills only fresh nodes and relies on those defaults, for instance when it
// leaves truth alone for the word false.
struct Node {
  enum class Kind : std::uint8_t { null, boolean, integer, real, string, array, object };
  Kind kind = Kind::null;
  bool truth = false;
  std::int64_t integer = 0;
  std::string text;  // a string's decoded bytes, or a real number as written
  std::vector<Node> elements;
  // Member is only declared at this point, because it holds a Node in turn. A vector may name an
  // incomplete element type as long as the type is completed before the vector's members are used.
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Node value;
};

// Plain JSON (RFC 8259) with numbers kept as written. Recursion is bounded
// by kMaxReadDepth.
class Parser {
 public:
  // The parser keeps pointers into the text and does not copy it, so the text must outlive the
  // parser.
  explicit Parser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Blank space may surround the single top-level value, but anything else after it makes the
  // parse fail: "1 2" stops at the 2 with p_ short of end_. On failure the node may be half filled
  // and must not be used.
  bool parse(Node& out) {
    space();
    if (!value(out, 0)) return false;
    space();
    return p_ == end_;
  }

 private:
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // The length is compared first so that the view never reaches past end_. Letters that follow the
  // word are not looked at here: in "truex" the x is left over and fails in the caller, which
  // expects a comma, a closing bracket or the end.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Chooses by the first byte, which is left for the chosen method to consume. The depth counts
  // the containers already open around this value, so scalars cost nothing and only object() and
  // array() test the limit.
  bool value(Node& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.kind = Node::Kind::string;
        return string(out.text);
      case 't':
        out.kind = Node::Kind::boolean;
        out.truth = true;
        return literal("true");
      case 'f':
        out.kind = Node::Kind::boolean;
        return literal("false");
      case 'n':
        out.kind = Node::Kind::null;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(Node& out, std::size_t depth) {
    // The outermost container arrives with depth 1, so exactly kMaxReadDepth nested containers are
    // accepted. The test comes before any further recursion, which keeps hostile or broken nesting
    // from exhausting the stack here and later in the builder, which recurses over the same tree.
    if (depth > kMaxReadDepth) return false;
    ++p_;
    out.kind = Node::Kind::object;
    space();
    // An empty object is handled before the loop, because the loop demands a name after each comma
    // and so refuses a trailing comma as in {"a":1,}.
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      space();
      if (p_ == end_ || *p_ != '"') return false;
      // The reference stays valid while the value is parsed: nested calls grow the vectors inside
      // this member, never out.members itself.
      Member& member = out.members.emplace_back();
      if (!string(member.key)) return false;
      space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      space();
      if (!value(member.value, depth)) return false;
      space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      // Duplicates are looked for once the object is complete. Unique names are what let find()
      // stop at the first match and only() compare by count.
      return distinct(out.members);
    }
  }

  bool array(Node& out, std::size_t depth) {
    if (depth > kMaxReadDepth) return false;
    ++p_;
    out.kind = Node::Kind::array;
    space();
    // As with objects, the empty form is accepted only here, so [1,] fails when value() meets the
    // closing bracket.
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      space();
      if (!value(out.elements.emplace_back(), depth)) return false;
      space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  // Member names compare as decoded bytes.
  static bool distinct(const std::vector<Member>& members) {
    // Small objects are compared pair by pair, at most 120 comparisons for 16 members, which
    // avoids allocating a set. Larger ones use the set so that the cost does not grow with the
    // square of the count.
    if (members.size() <= 16) {
      for (std::size_t i = 1; i < members.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (members[i].key == members[j].key) return false;
      return true;
    }
    // The views point into the members' own keys; this works because the vector does not change
    // while the set exists.
    std::unordered_set<std::string_view> seen;
    seen.reserve(members.size());
    for (const auto& member : members)
      if (!seen.insert(member.key).second) return false;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool unit(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex(p_[i]);
      if (digit < 0) return false;
      out = out << 4 | static_cast<std::uint32_t>(digit);
    }
    p_ += 4;
    return true;
  }

  // Encodes one code point in one to four bytes. 0x20AC takes the third branch: 0xE0 | 2, 0x80 |
  // 0x02 and 0x80 | 0x2C give E2 82 AC. Surrogates must not be passed in; string() has refused or
  // combined them before the call.
  static void put_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // The text is valid UTF-8 as a whole (checked before parsing), so bytes
  // are copied as they stand; only escapes and control characters matter.
  bool string(std::string& out) {
    // Steps over the opening quotation mark, which the caller has already seen. Decoded bytes are
    // appended to out, so out must be empty on entry.
    ++p_;
    for (;;) {
      const char* run = p_;
      // The cast matters where char is signed: without it the bytes of multi-byte UTF-8 characters
      // would be negative and would be taken for control characters.
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20)
        ++p_;
      out.append(run, static_cast<std::size_t>(p_ - run));
      // Ends the string with an error when the text runs out or a raw control character appears;
      // such characters are valid only as escapes.
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      ++p_;  // the reverse solidus
      if (p_ == end_) return false;
      const char escaped = *p_++;
      switch (escaped) {
        case '"':
        case '\\':
        case '/':
          out += escaped;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t code = 0;
          if (!unit(code)) return false;
          if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a lone low surrogate
          if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(Node& out) {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    // A leading zero must stand alone. In "012" the number ends after the 0, and the caller then
    // fails on the 1.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    bool real = false;
    if (p_ != end_ && *p_ == '.') {
      real = true;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      real = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    // A fraction or an exponent is what makes a number real, whatever its value: 1.0 and 1e2
    // become doubles, while 100 stays an integer. The text is kept so that the conversion to
    // double happens in the builder.
    if (real) {
      out.kind = Node::Kind::real;
      out.text.assign(start, static_cast<std::size_t>(p_ - start));
      return true;
    }
    out.kind = Node::Kind::integer;
    // Integers beyond 64 bits are refused before parsing, with their own text.
    return std::from_chars(start, p_, out.integer).ec == std::errc();
  }

  const char* p_;
  const char* end_;
};

// ------------------------------------------------------------ to BSON

const Node* find(const Node& object, std::string_view key) {
  // Returns null when the name is absent, and also for a node that is not an object, since its
  // members are empty.
  for (const auto& member : object.members)
    if (member.key == key) return &member.value;
  return nullptr;
}

// Exactly the members named, whatever their order.
bool only(const Node& object, std::initializer_list<std::string_view> keys) {
  // Equal counts plus every key found means an exact match, because member names are unique and
  // the callers list different keys. The kind test lets callers pass any node without checking it
  // first.
  if (object.kind != Node::Kind::object || object.members.size() != keys.size()) return false;
  for (std::string_view key : keys)
    if (find(object, key) == nullptr) return false;
  return true;
}

// Accepts a null node, so a lookup can be passed straight in; a missing member and one of another
// kind both come back as null.
const std::string* text_of(const Node* node) {
  return node != nullptr && node->kind == Node::Kind::string ? &node->text : nullptr;
}

// The BSON types an object can stand for. The first two are not types: none sends the object down
// the plain document path, and invalid makes it fail.
enum class Wrapper {
  none,
  invalid,
  oid,
  symbol,
  number_int,
  number_long,
  number_double,
  number_decimal,
  binary,
  uuid,
  code,
  timestamp,
  regular_expression,
  regex,
  db_pointer,
  date,
  min_key,
  max_key,
  undefined,
};

// Maps a single member name to its type. Companion names such as $scope, $type and $options are
// not listed, and neither is $regex, because that name alone does not decide; wrapper_of() looks
// at the whole object for it. An unlisted dollar name gives none, so {"$gt": 5} stays a plain
// document.
Wrapper wrapper_key(std::string_view key) {
  static constexpr std::pair<std::string_view, Wrapper> kKeys[] = {
      {"$oid", Wrapper::oid},
      {"$symbol", Wrapper::symbol},
      {"$numberInt", Wrapper::number_int},
      {"$numberLong", Wrapper::number_long},
      {"$numberDouble", Wrapper::number_double},
      {"$numberDecimal", Wrapper::number_decimal},
      {"$binary", Wrapper::binary},
      {"$uuid", Wrapper::uuid},
      {"$code", Wrapper::code},
      {"$timestamp", Wrapper::timestamp},
      {"$regularExpression", Wrapper::regular_expression},
      {"$dbPointer", Wrapper::db_pointer},
      {"$date", Wrapper::date},
      {"$minKey", Wrapper::min_key},
      {"$maxKey", Wrapper::max_key},
      {"$undefined", Wrapper::undefined},
  };
  if (key.empty() || key[0] != '$') return Wrapper::none;
  for (const auto& [name, kind] : kKeys)
    if (name == key) return kind;
  return Wrapper::none;
}

// Which type an object stands for: none for a plain document, invalid when
// it names two types. A $regex holding something other than a string with
// exactly an $options string beside it is a query operator, a plain document.
Wrapper wrapper_of(const Node& object) {
  Wrapper found = Wrapper::none;
  for (const auto& member : object.members) {
    const Wrapper kind = wrapper_key(member.key);
    if (kind == Wrapper::none) continue;
    // Two different type names in one object cannot be settled, as in {"$oid": ..., "$date": ...}.
    // Other extra members are let through here and refused later by the only() tests in wrapped(),
    // so {"$oid": ..., "x": 1} is an error and not a plain document.
    if (found != Wrapper::none && found != kind) return Wrapper::invalid;
    found = kind;
  }
  if (found == Wrapper::none && object.members.size() == 2 &&
      text_of(find(object, "$regex")) != nullptr && text_of(find(object, "$options")) != nullptr) {
    return Wrapper::regex;
  }
  return found;
}

// An unsigned 32-bit JSON integer.
bool uint32_of(const Node* node, std::uint32_t& out) {
  // The range is tested on the 64-bit value before narrowing: 4294967295 passes, 4294967296 and -1
  // do not. On failure out keeps its old value.
  if (node == nullptr || node->kind != Node::Kind::integer || node->integer < 0 ||
      node->integer > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  out = static_cast<std::uint32_t>(node->integer);
  return true;
}

// One or two hexadecimal digits.
bool subtype_of(const std::string* text, bson_subtype_t& out) {
  // A missing text arrives as null and is refused here, so callers need no test of their own.
  // Upper and lower case digits both work: "8a" gives 8 * 16 + 10 = 138, and a single "5" gives 5.
  if (text == nullptr || text->empty() || text->size() > 2) return false;
  unsigned value = 0;
  for (char c : *text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  out = static_cast<bson_subtype_t>(value);
  return true;
}

// The decimal notation Extended JSON writes a double in: an optional minus,
// digits, an optional fraction and an optional exponent.
bool double_notation(std::string_view text) {
  std::size_t i = 0;
  // Moves i past a run of digits and tells whether there was at least one. This refuses ".5", "1."
  // and "1e", while leading zeros as in "007" pass, unlike in a plain JSON number.
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (!digits()) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

// The canonical hyphenated form: 8-4-4-4-12 hexadecimal digits.
// Appends JavaScript code, with its scope when one is given. BSON stores code
// with its length, so a NUL inside it is part of the value; libbson's own
// appenders stop at the first NUL, so the element is built here and copied in
// whole.
bool append_code(bson_t* parent, const char* key, int key_length, std::string_view code,
                 const bson_t* scope) {
  // A negative length means that the key is NUL-terminated, the convention of libbson's own append
  // functions.
  const std::size_t key_bytes =
      key_length < 0 ? std::strlen(key) : static_cast<std::size_t>(key_length);
  // A NUL within the name would end it early, and the bytes after it would be read as part of the
  // value.
  if (std::memchr(key, '\0', key_bytes) != nullptr) return false;
  const std::size_t string_bytes = 4 + code.size() + 1;
  const std::size_t scope_bytes = scope == nullptr ? 0 : scope->len;
  const std::size_t value_bytes = scope == nullptr ? string_bytes : 4 + string_bytes + scope_bytes;
  // Size of a whole one-element document: length, type byte, name with its NUL, value, closing
  // NUL. For the name "f" and the code "x" without scope, the value takes 4 + 1 + 1 = 6 bytes and
  // the total is 4 + 1 + 1 + 1 + 6 + 1 = 14.
  const std::size_t total = 4 + 1 + key_bytes + 1 + value_bytes + 1;
  // BSON lengths are signed 32-bit numbers, so a larger element could not be described. The inner
  // lengths are smaller than the total and need no test of their own.
  if (total > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(total);
  // Writes the low byte first, as BSON requires on every platform: 14 becomes 0E 00 00 00.
  const auto put32 = [&](std::size_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  put32(total);
  bytes.push_back(scope == nullptr ? BSON_TYPE_CODE : BSON_TYPE_CODEWSCOPE);
  bytes.insert(bytes.end(), key, key + key_bytes);
  bytes.push_back(0);
  // Code with scope has an outer length that counts itself, the string and the scope document. The
  // string length that follows counts the code and its NUL, but not its own four bytes.
  if (scope != nullptr) put32(value_bytes);
  put32(code.size() + 1);
  bytes.insert(bytes.end(), code.begin(), code.end());
  bytes.push_back(0);
  if (scope != nullptr) {
    const std::uint8_t* data = bson_get_data(scope);
    bytes.insert(bytes.end(), data, data + scope->len);
  }
  bytes.push_back(0);
  bson_t element;
  // The static document only borrows the vector's bytes and needs no destroy. bson_concat() copies
  // the element into the parent, so the vector may go away on return.
  if (!bson_init_static(&element, bytes.data(), bytes.size())) return false;
  return bson_concat(parent, &element);
}

// Checks only the length and the places of the four hyphens; whether the other 32 characters are
// hexadecimal digits is not tested here.
bool uuid_layout(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if ((text[i] == '-') != hyphen) return false;
  }
  return true;
}

// Appends parsed nodes to libbson documents. It has no state of its own; value(), fields(),
// elements() and wrapped() call each other along the tree, and false from any of them travels up
// to the caller.
class Builder {
 public:
  bool value(bson_t* parent, std::string_view key, const Node& node) {
    const char* k = key.data();
    // The key's length is passed on with it, because a string_view need not end in a NUL.
    const int n = static_cast<int>(key.size());
    switch (node.kind) {
      case Node::Kind::null:
        return bson_append_null(parent, k, n);
      case Node::Kind::boolean:
        return bson_append_bool(parent, k, n, node.truth);
      case Node::Kind::integer:
        // A plain integer takes the smallest type that holds it: 5 becomes an int32 and 3000000000
        // an int64. To force an int64 for a small number the text must use $numberLong.
        if (node.integer >= std::numeric_limits<std::int32_t>::min() &&
            node.integer <= std::numeric_limits<std::int32_t>::max()) {
          return bson_append_int32(parent, k, n, static_cast<std::int32_t>(node.integer));
        }
        return bson_append_int64(parent, k, n, node.integer);
      case Node::Kind::real: {
        auto number = numeric::parse_double(node.text);
        return number && bson_append_double(parent, k, n, *number);
      }
      case Node::Kind::string:
        return bson_append_utf8(parent, k, n, node.text.data(), static_cast<int>(node.text.size()));
      case Node::Kind::array: {
        bson_t child;
        if (!bson_append_array_begin(parent, k, n, &child)) return false;
        // The child is closed even when an element failed, because libbson needs every begin
        // matched by an end before the parent is used again. The result is therefore kept in ok
        // and joined afterwards; the same holds for documents below.
        const bool ok = elements(&child, node);
        return bson_append_array_end(parent, &child) && ok;
      }
      case Node::Kind::object: {
        const Wrapper kind = wrapper_of(node);
        if (kind != Wrapper::none) return wrapped(parent, key, kind, node);
        bson_t child;
        if (!bson_append_document_begin(parent, k, n, &child)) return false;
        const bool ok = fields(&child, node);
        return bson_append_document_end(parent, &child) && ok;
      }
    }
    return false;
  }

  // Appends the members in the order they were written. It also serves the top-level document and
  // a code's scope, where no enclosing element is opened.
  bool fields(bson_t* document, const Node& object) {
    for (const auto& member : object.members) {
      // BSON names end at a NUL byte.
      if (member.key.find('\0') != std::string::npos) return false;
      if (!value(document, member.key, member.value)) return false;
    }
    return true;
  }

 private:
  bool elements(bson_t* array, const Node& node) {
    char buffer[16];
    for (std::size_t i = 0; i < node.elements.size(); ++i) {
      const char* key;
      // BSON arrays are documents named "0", "1" and so on. The name must be read through key and
      // not from buffer, since libbson may point key at a constant text of its own.
      const std::size_t length =
          bson_uint32_to_string(static_cast<std::uint32_t>(i), &key, buffer, sizeof buffer);
      if (!value(array, std::string_view(key, length), node.elements[i])) return false;
    }
    return true;
  }

  // Each case first demands the exact set of members and the right kinds, then converts and
  // appends. The member that gave the kind is known to exist, so its lookup may be dereferenced;
  // other members may be missing until only() has confirmed them.
  bool wrapped(bson_t* parent, std::string_view key, Wrapper kind, const Node& object) {
    const char* k = key.data();
    const int n = static_cast<int>(key.size());
    switch (kind) {
      case Wrapper::none:
      case Wrapper::invalid:
        return false;
      case Wrapper::oid: {
        const std::string* text = text_of(find(object, "$oid"));
        if (!only(object, {"$oid"}) || text == nullptr) return false;
        auto bytes = object_id::encode_object_id(*text);
        if (!bytes) return false;
        bson_oid_t oid;
        std::copy(bytes->begin(), bytes->end(), oid.bytes);
        return bson_append_oid(parent, k, n, &oid);
      }
      case Wrapper::symbol: {
        const std::string* text = text_of(find(object, "$symbol"));
        if (!only(object, {"$symbol"}) || text == nullptr) return false;
        return bson_append_symbol(parent, k, n, text->data(), static_cast<int>(text->size()));
      }
      case Wrapper::number_int: {
        const std::string* text = text_of(find(object, "$numberInt"));
        if (!only(object, {"$numberInt"}) || text == nullptr) return false;
        auto number = numeric::parse_long(*text);
        // The text is read as a 64-bit number and then held to the int32 range, so "2147483648" is
        // refused rather than wrapped round.
        if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
            *number > std::numeric_limits<std::int32_t>::max()) {
          return false;
        }
        return bson_append_int32(parent, k, n, static_cast<std::int32_t>(*number));
      }
      case Wrapper::number_long: {
        const std::string* text = text_of(find(object, "$numberLong"));
        if (!only(object, {"$numberLong"}) || text == nullptr) return false;
        auto number = numeric::parse_long(*text);
        return number && bson_append_int64(parent, k, n, *number);
      }
      case Wrapper::number_double: {
        const std::string* text = text_of(find(object, "$numberDouble"));
        if (!only(object, {"$numberDouble"}) || text == nullptr) return false;
        // The three non-finite values have words of their own.
        if (*text == "Infinity") {
          return bson_append_double(parent, k, n, std::numeric_limits<double>::infinity());
        }
        if (*text == "-Infinity") {
          return bson_append_double(parent, k, n, -std::numeric_limits<double>::infinity());
        }
        if (*text == "NaN") {
          return bson_append_double(parent, k, n, std::numeric_limits<double>::quiet_NaN());
        }
        // Tested before the conversion so that the words for non-finite values count only in the
        // exact spellings above; "inf", for one, fails here for want of a digit.
        if (!double_notation(*text)) return false;
        auto number = numeric::parse_double(*text);
        return number && bson_append_double(parent, k, n, *number);
      }
      case Wrapper::number_decimal: {
        const std::string* text = text_of(find(object, "$numberDecimal"));
        if (!only(object, {"$numberDecimal"}) || text == nullptr) return false;
        auto number = decimal::parse_decimal(*text);
        return number && bson_append_decimal128(parent, k, n, &*number);
      }
      case Wrapper::binary: {
        const Node* body = find(object, "$binary");
        const std::string* base64 = nullptr;
        const std::string* subtype = nullptr;
        // Two layouts are accepted: an inner object with base64 and subType, or a string with
        // $type beside it. If neither matches, both pointers stay null and the test below refuses
        // the value.
        if (only(object, {"$binary"}) && only(*body, {"base64", "subType"})) {
          base64 = text_of(find(*body, "base64"));
          subtype = text_of(find(*body, "subType"));
        } else if (only(object, {"$binary", "$type"})) {
          base64 = text_of(body);  // the older form
          subtype = text_of(find(object, "$type"));
        }
        bson_subtype_t type;
        if (base64 == nullptr || !subtype_of(subtype, type)) return false;
        auto bytes = binary::decode_base64(*base64);
        if (!bytes) return false;
        return bson_append_binary(parent, k, n, type,
                                  reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                  static_cast<std::uint32_t>(bytes->size()));
      }
      case Wrapper::uuid: {
        const std::string* text = text_of(find(object, "$uuid"));
        if (!only(object, {"$uuid"}) || text == nullptr || !uuid_layout(*text)) return false;
        auto bytes = uuid::encode_uuid(*text);
        return bytes &&
               bson_append_binary(parent, k, n, BSON_SUBTYPE_UUID, bytes->data(), bytes->size());
      }
      case Wrapper::code: {
        const std::string* code = text_of(find(object, "$code"));
        if (code == nullptr) return false;
        if (only(object, {"$code"})) return append_code(parent, k, n, *code, nullptr);
        const Node* scope = find(object, "$scope");
        // only() has to come first, since scope is null when $scope is absent. A scope must be a
        // plain document, so an object that stands for another type is refused.
        if (!only(object, {"$code", "$scope"}) || scope->kind != Node::Kind::object ||
            wrapper_of(*scope) != Wrapper::none) {
          return false;
        }
        bson_t scope_document = BSON_INITIALIZER;
        // From here on the result is gathered in ok instead of returning early, so that the scope
        // document is destroyed on every path.
        bool ok = fields(&scope_document, *scope);
        ok = ok && append_code(parent, k, n, *code, &scope_document);
        bson_destroy(&scope_document);
        return ok;
      }
      case Wrapper::timestamp: {
        const Node* body = find(object, "$timestamp");
        std::uint32_t t = 0, i = 0;
        if (!only(object, {"$timestamp"}) || !only(*body, {"t", "i"}) ||
            !uint32_of(find(*body, "t"), t) || !uint32_of(find(*body, "i"), i)) {
          return false;
        }
        return bson_append_timestamp(parent, k, n, t, i);
      }
      case Wrapper::regular_expression: {
        const Node* body = find(object, "$regularExpression");
        if (!only(object, {"$regularExpression"}) || !only(*body, {"pattern", "options"}))
          return false;
        return regex(parent, key, text_of(find(*body, "pattern")), text_of(find(*body, "options")));
      }
      case Wrapper::regex:
        return regex(parent, key, text_of(find(object, "$regex")),
                     text_of(find(object, "$options")));
      case Wrapper::db_pointer: {
        const Node* body = find(object, "$dbPointer");
        if (!only(object, {"$dbPointer"}) || !only(*body, {"$ref", "$id"})) return false;
        const std::string* collection = text_of(find(*body, "$ref"));
        const Node* id = find(*body, "$id");
        // Only an $id of the form {"$oid": "..."} is taken; a bare string leaves hex null and is
        // refused below.
        const std::string* hex = only(*id, {"$oid"}) ? text_of(find(*id, "$oid")) : nullptr;
        if (collection == nullptr || hex == nullptr ||
            collection->find('\0') != std::string::npos) {
          return false;
        }
        auto bytes = object_id::encode_object_id(*hex);
        if (!bytes) return false;
        bson_oid_t oid;
        std::copy(bytes->begin(), bytes->end(), oid.bytes);
        return bson_append_dbpointer(parent, k, n, collection->c_str(), &oid);
      }
      case Wrapper::date: {
        const Node* body = find(object, "$date");
        if (!only(object, {"$date"})) return false;
        std::int64_t millis = 0;
        if (const std::string* iso = text_of(body)) {
          auto parsed = date::parse_date(*iso);  // the relaxed form
          if (!parsed) return false;
          millis = *parsed;
        } else {
          // The canonical form wraps the milliseconds in $numberLong. A bare integer, as in
          // {"$date": 5}, matches neither form and fails.
          const std::string* text =
              only(*body, {"$numberLong"}) ? text_of(find(*body, "$numberLong")) : nullptr;
          if (text == nullptr) return false;
          auto parsed = numeric::parse_long(*text);
          if (!parsed) return false;
          millis = *parsed;
        }
        return bson_append_date_time(parent, k, n, millis);
      }
      case Wrapper::min_key:
      case Wrapper::max_key: {
        const std::string_view name = kind == Wrapper::min_key ? "$minKey" : "$maxKey";
        const Node* one = find(object, name);
        // The value must be the integer 1; {"$minKey": 1.0} fails because it was parsed as a real.
        if (object.members.size() != 1 || one->kind != Node::Kind::integer || one->integer != 1)
          return false;
        return kind == Wrapper::min_key ? bson_append_minkey(parent, k, n)
                                        : bson_append_maxkey(parent, k, n);
      }
      case Wrapper::undefined: {
        const Node* flag = find(object, "$undefined");
        if (!only(object, {"$undefined"}) || flag->kind != Node::Kind::boolean || !flag->truth)
          return false;
        return bson_append_undefined(parent, k, n);
      }
    }
    return false;
  }

  // Shared by both spellings of a regular expression. The pointers come straight from text_of(),
  // so null means a missing or non-string part and is refused here.
  static bool regex(bson_t* parent, std::string_view key, const std::string* pattern,
                    const std::string* options) {
    // BSON keeps both as NUL-terminated texts.
    if (pattern == nullptr || options == nullptr || pattern->find('\0') != std::string::npos ||
        options->find('\0') != std::string::npos) {
      return false;
    }
    return bson_append_regex_w_len(parent, key.data(), static_cast<int>(key.size()),
                                   pattern->data(), static_cast<int>(pattern->size()),
                                   options->c_str());
  }
};

// Everything the first pass can refuse comes back as syntax: bad UTF-8, malformed JSON, repeated
// names, nesting that is too deep and integers beyond 64 bits. The UTF-8 check must stay ahead of
// the parser, which copies string bytes unchecked.
ReadStatus parse(std::string_view text, Node& root) {
  if (!bson_value::valid_utf8(text)) return ReadStatus::syntax;
  Parser parser(text);
  return parser.parse(root) ? ReadStatus::ok : ReadStatus::syntax;
}

}  // namespace

// Any kind of value is accepted at the top level, type wrappers included. When the status is
// ReadStatus::value, the parent may already hold part of a nested array or document, so the caller
// should not go on using it as if nothing had been added.
ReadStatus read_value(std::string_view text, bson_t* parent, std::string_view key) {
  Node root;
  if (auto status = parse(text, root); status != ReadStatus::ok) return status;
  return Builder().value(parent, key, root) ? ReadStatus::ok : ReadStatus::value;
}

// The fields go directly into the given document, without an enclosing element. If a later field
// fails, the earlier ones have already been appended.
ReadStatus read_document(std::string_view text, bson_t* document) {
  Node root;
  if (auto status = parse(text, root); status != ReadStatus::ok) return status;
  if (root.kind != Node::Kind::object) return ReadStatus::not_document;
  if (wrapper_of(root) != Wrapper::none) {
    // A type wrapper stands for a value that is not a document.
    bson_t scratch = BSON_INITIALIZER;
    // Built into a throwaway document only to tell two errors apart: {"$undefined": true} is well
    // formed but not a document, while {"$undefined": false} is a bad value. The caller's document
    // is not touched on this path.
    const bool ok = Builder().value(&scratch, "v", root);
    bson_destroy(&scratch);
    return ok ? ReadStatus::not_document : ReadStatus::value;
  }
  return Builder().fields(document, root) ? ReadStatus::ok : ReadStatus::value;
}

}  // namespace velnor::extended_json
