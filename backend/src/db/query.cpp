/*
 * Parses shell-style query text into one BsonValue by recursive descent. parse_value looks at the
 * next character and hands over to the routine for that kind of value; arrays, objects and
 * constructor arguments call back into it, with a depth counter limiting the recursion. The
 * routines share one byte position and one error text, and a failure is recorded once and passed
 * straight up as false. Number conversion, constructors and date shortcuts are delegated to other
 * namespaces, and the functions at the end check the types and ranges of constructor arguments.
 */
#include "db/query.hpp"

#include <array>
#include <chrono>
#include <cmath>

#include "db/query_literal.hpp"
#include "hex.hpp"

namespace velnor::query {
namespace {

// Bits rather than plain values, because a digit is both a digit and part of an identifier.
enum : std::uint8_t { kIdentifier = 1, kAsciiSpace = 2, kDigit = 4 };

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] |= kIdentifier;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] |= kIdentifier;
  for (int c = '0'; c <= '9'; ++c) table[c] |= kIdentifier | kDigit;
  // With "$" and "." in the class, operators such as $gt and dotted paths such as a.b work as
  // unquoted field names.
  table['$'] |= kIdentifier;
  table['.'] |= kIdentifier;
  table['_'] |= kIdentifier;
  for (int c = '\t'; c <= '\r'; ++c) table[c] |= kAsciiSpace;
  table[' '] |= kAsciiSpace;
  return table;
}

constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

// The cast matters where char is signed: a byte above 0x7F would otherwise index below the table.
bool has_class(char c, std::uint8_t mask) {
  return (kClasses[static_cast<unsigned char>(c)] & mask) != 0;
}

// Splits the code point into 6-bit groups behind a lead byte that tells the length: U+20AC becomes
// E2 82 AC. The caller must keep lone surrogates out, since they are not checked here.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// One pass over the text with one character of look-ahead. Every failure records its display
// text and unwinds by returning false; nothing of a failed parse is kept.
class Parser {
 public:
  Parser(std::string_view text, Instant now, int max_depth)
      : text_(text), now_(now), max_depth_(max_depth) {}

  bool parse_value(BsonValue& out) {
    // Tested before the increment, so a refusal leaves the counter as it was. With a limit of 2,
    // [[1]] fails at the 1, the third open value.
    if (depth_ == max_depth_) return syntax("query nesting is too deep");
    ++depth_;
    skip_whitespace();
    bool ok = false;
    if (at_end()) {
      ok = syntax("expected a value");
    } else {
      switch (text_[pos_]) {
        case '"':
        case '\'':
          ok = parse_string(out.data.emplace<BsonValue::String>().value);
          break;
        case '#':
          ok = parse_shortcut(out);
          break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
          ok = parse_number(out);
          break;
        case '/':
          ok = parse_regex(out);
          break;
        case '[':
          ok = parse_array(out);
          break;
        case '{':
          ok = parse_object(out);
          break;
        default:
          // Also takes characters that start no value, such as "}", which then fail with "expected
          // an identifier".
          ok = parse_word(out);
          break;
      }
    }
    --depth_;
    return ok;
  }

  // Moves past Unicode White_Space characters.
  void skip_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (has_class(c, kAsciiSpace)) {
        ++pos_;
      } else if (static_cast<unsigned char>(c) < 0x80) {
        return;
      } else if (std::size_t length = unicode_space_length()) {
        pos_ += length;
      } else {
        return;
      }
    }
  }

  bool at_end() const { return pos_ >= text_.size(); }
  std::size_t position() const { return pos_; }
  // Returns false so that callers can report and unwind in one statement. The offset is wherever
  // pos_ stands now, so callers that want the error placed after a bad character move past it
  // first.
  bool syntax(std::string_view message) {
    error_.reserve(message.size() + 24);
    error_.assign(message);
    error_ += " at byte ";
    error_ += std::to_string(pos_);
    return false;
  }
  std::string take_error() { return std::move(error_); }

 private:
  // The byte length of the non-ASCII whitespace character at the position, or 0.
  std::size_t unicode_space_length() const {
    const auto byte = [&](std::size_t offset) -> unsigned {
      return pos_ + offset < text_.size() ? static_cast<unsigned char>(text_[pos_ + offset]) : 0;
    };
    switch (byte(0)) {
      case 0xC2:  // U+0085, U+00A0
        return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;
      case 0xE1:  // U+1680
        return byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;
      case 0xE2:
        if (byte(1) == 0x80) {  // U+2000–U+200A, U+2028, U+2029, U+202F
          const unsigned last = byte(2);
          return (last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF ? 3
                                                                                                : 0;
        }
        return byte(1) == 0x81 && byte(2) == 0x9F ? 3 : 0;  // U+205F
      case 0xE3:                                            // U+3000
        return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;
      default:
        return 0;
    }
  }

  // The byte length of the character at `offset`: its UTF-8 sequence, or one byte where the
  // text is not well-formed there.
  std::size_t char_length(std::size_t offset) const {
    const auto lead = static_cast<unsigned char>(text_[offset]);
    std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (offset + length > text_.size()) return 1;
    for (std::size_t i = 1; i < length; ++i) {
      if ((static_cast<unsigned char>(text_[offset + i]) & 0xC0) != 0x80) return 1;
    }
    return length;
  }

  // U+2028 or U+2029 at `offset`.
  bool line_separator_at(std::size_t offset) const {
    return offset + 2 < text_.size() && static_cast<unsigned char>(text_[offset]) == 0xE2 &&
           static_cast<unsigned char>(text_[offset + 1]) == 0x80 &&
           (static_cast<unsigned char>(text_[offset + 2]) == 0xA8 ||
            static_cast<unsigned char>(text_[offset + 2]) == 0xA9);
  }

  // Whitespace is skipped even when the character is not there, so a following error points at the
  // next real character.
  bool consume(char c) {
    skip_whitespace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool expect(char c) {
    if (consume(c)) return true;
    const char message[] = {'e', 'x', 'p', 'e', 'c', 't', 'e', 'd', ' ', c};
    return syntax(std::string_view(message, sizeof message));
  }

  bool parse_identifier(std::string_view& out) {
    skip_whitespace();
    const std::size_t start = pos_;
    while (pos_ < text_.size() && has_class(text_[pos_], kIdentifier)) ++pos_;
    if (pos_ == start) return syntax("expected an identifier");
    out = text_.substr(start, pos_ - start);
    return true;
  }

  // Copies stretches of ordinary bytes in one go; run marks where the uncopied stretch begins and
  // must be reset after each escape. The other quote character and raw line breaks are ordinary
  // content.
  bool parse_string(std::string& out) {
    const char quote = text_[pos_++];
    std::size_t run = pos_;
    for (;;) {
      while (pos_ < text_.size() && text_[pos_] != quote && text_[pos_] != '\\') ++pos_;
      if (at_end()) return syntax("unterminated string");
      out.append(text_.data() + run, pos_ - run);
      if (text_[pos_] == quote) {
        ++pos_;
        return true;
      }
      ++pos_;  // the backslash
      if (at_end()) return syntax("unterminated escape sequence");
      const char escaped = text_[pos_];
      switch (escaped) {
        case '"':
        case '\'':
        case '/':
        case '\\':
          out.push_back(escaped);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u':
          ++pos_;
          // unicode_escape already leaves the position after the last digit, so this case skips
          // the shared step below.
          if (!unicode_escape(out)) return false;
          run = pos_;
          continue;
        default:
          // For the text "\q" the error names byte 3, just past the q; stepping a whole character
          // keeps the offset out of the middle of a UTF-8 sequence.
          pos_ += char_length(pos_);
          return syntax("unsupported escape sequence");
      }
      ++pos_;
      run = pos_;
    }
  }

  // Four hexadecimal digits of a \u escape; the position moves past each character read.
  bool hex_unit(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return syntax("invalid Unicode escape");
      const int digit = hex::digit_value(text_[pos_]);
      pos_ += char_length(pos_);
      if (digit < 0) return syntax("invalid Unicode escape");
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // Moves past the next character and says whether it was `c`.
  bool advance_is(char c) {
    if (at_end()) return false;
    const bool match = text_[pos_] == c;
    pos_ += char_length(pos_);
    return match;
  }

  // After "\u": one code unit, or a surrogate pair written as two escapes.
  bool unicode_escape(std::string& out) {
    std::uint32_t unit = 0;
    if (!hex_unit(unit)) return false;
    // A low surrogate may only follow a high one; alone it has no valid UTF-8 encoding.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return syntax("invalid Unicode escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (!advance_is('\\') || !advance_is('u')) return syntax("expected a low surrogate");
      std::uint32_t low = 0;
      if (!hex_unit(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return syntax("invalid low surrogate");
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  void consume_digits() {
    while (pos_ < text_.size() && has_class(text_[pos_], kDigit)) ++pos_;
  }

  // Takes the longest stretch shaped like a number and leaves what follows to the caller, so the
  // text 12px reads as 12 and then fails as trailing input at byte 2. Digits are optional in this
  // scan and only a lone "-" is refused here; other incomplete shapes such as "1e" go on to
  // double_literal.
  bool parse_number(BsonValue& out) {
    const std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    consume_digits();
    bool integral = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integral = false;
      ++pos_;
      consume_digits();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      consume_digits();
    }
    const std::string_view literal = text_.substr(start, pos_ - start);
    if (literal == "-") return syntax("invalid number");
    if (integral) {
      if (auto small = query_literal::int32_literal(literal)) {
        out.data.emplace<BsonValue::Int32>(BsonValue::Int32{*small});
        return true;
      }
    }
    auto value = query_literal::double_literal(literal);
    if (!value) return invalid(std::move(value).take_error());
    out.data.emplace<BsonValue::Double>(BsonValue::Double{*value});
    return true;
  }

  // in_class tracks square brackets, where a slash does not end the literal: /a\/b[/]c/i gives the
  // pattern a/b[/]c with option i.
  bool parse_regex(BsonValue& out) {
    ++pos_;  // the opening slash
    std::string pattern;
    bool in_class = false;
    std::size_t run = pos_;
    for (;;) {
      if (at_end()) return syntax("unterminated regex literal");
      const char c = text_[pos_];
      if (c == '\\') {
        pattern.append(text_.data() + run, pos_ - run);
        ++pos_;
        if (at_end()) return syntax("unterminated regex escape");
        const char escaped = text_[pos_];
        const std::size_t length = char_length(pos_);
        // Needed here as well as below, because an escaped character never reaches the checks on
        // unescaped ones.
        if (escaped == '\0' || escaped == '\n' || escaped == '\r' || line_separator_at(pos_)) {
          pos_ += length;
          return syntax("invalid regex escape");
        }
        // The slash needs its backslash only to survive inside the literal, so that one is
        // dropped; other escapes keep theirs as part of the pattern.
        if (escaped != '/') pattern.push_back('\\');
        pattern.append(text_.data() + pos_, length);
        pos_ += length;
        run = pos_;
        continue;
      }
      if (c == '/' && !in_class) break;
      if (c == '[') {
        in_class = true;
      } else if (c == ']') {
        in_class = false;
      } else if (c == '\0' || c == '\n' || c == '\r') {
        ++pos_;
        return syntax("regex literals cannot contain line breaks or null bytes");
      } else if (line_separator_at(pos_)) {
        pos_ += 3;
        return syntax("regex literals cannot contain line breaks or null bytes");
      }
      ++pos_;
    }
    pattern.append(text_.data() + run, pos_ - run);
    ++pos_;  // the closing slash
    if (pattern.empty()) return syntax("use RegExp(\"\") for an empty regex pattern");

    constexpr std::string_view kFlags = "imsux";  // ascending, the order options are written in
    unsigned seen = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      // Takes any ASCII letter, so an unknown flag gets its own message instead of ending up as
      // trailing input.
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
      ++pos_;
      const std::size_t index = kFlags.find(c);
      if (index == std::string_view::npos) {
        return syntax("unsupported regex flag; supported MongoDB flags are i, m, s, u and x");
      }
      if (seen & (1u << index)) return syntax("duplicate regex flag");
      seen |= 1u << index;
    }
    std::string options;
    // Walking the flag list instead of the input sorts the options: /a/si sets bits 2 and 0 and
    // yields "is".
    for (std::size_t i = 0; i < kFlags.size(); ++i) {
      if (seen & (1u << i)) options.push_back(kFlags[i]);
    }
    out.data.emplace<BsonValue::Regex>(BsonValue::Regex{std::move(pattern), std::move(options)});
    return true;
  }

  // Looking for the bracket at the top of the loop allows both an empty array and a trailing
  // comma: [1,] has one element.
  bool parse_array(BsonValue& out) {
    ++pos_;
    auto& values = out.data.emplace<BsonValue::Array>().values;
    for (;;) {
      skip_whitespace();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (!parse_value(values.emplace_back())) return false;
      if (!consume(',')) return expect(']');
    }
  }

  // Accepts a trailing comma as arrays do. Fields are appended in the order written, and a
  // repeated name is kept as a second field.
  bool parse_object(BsonValue& out) {
    ++pos_;
    auto& fields = out.data.emplace<BsonValue::Object>().fields;
    for (;;) {
      skip_whitespace();
      if (at_end()) return syntax("expected an object field");
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      BsonField& field = fields.emplace_back();
      if (text_[pos_] == '"' || text_[pos_] == '\'') {
        if (!parse_string(field.name)) return false;
      } else {
        std::string_view name;
        if (!parse_identifier(name)) return false;
        field.name.assign(name);
      }
      if (!expect(':') || !parse_value(field.value)) return false;
      if (!consume(',')) return expect('}');
    }
  }

  bool parse_shortcut(BsonValue& out) {
    ++pos_;  // '#'
    std::string_view name;
    if (!parse_identifier(name)) return false;
    // now_ is fixed for the whole parse, so all shortcuts in one text are resolved against the
    // same instant.
    auto value = query_dates::resolve(name, now_);
    if (!value) return invalid(std::move(value).take_error());
    out = std::move(*value);
    return true;
  }

  // A literal word, or a constructor call whose arguments are parsed before its name is looked
  // up, so that a syntax error inside them wins over an unknown name.
  bool parse_word(BsonValue& out) {
    std::string_view word;
    if (!parse_identifier(word)) return false;
    // The keyword is dropped and the next identifier takes its place, so new f(1) and f(1) hand
    // construct the same word and arguments.
    if (word == "new" && !parse_identifier(word)) return false;
    if (word == "true" || word == "false") {
      out.data.emplace<BsonValue::Boolean>(BsonValue::Boolean{word == "true"});
      return true;
    }
    if (word == "null") {
      out.data.emplace<BsonValue::Null>();
      return true;
    }
    // Any other word must be a call, so the text nul fails with "expected ( at byte 3".
    if (!expect('(')) return false;
    std::vector<BsonValue> args;
    skip_whitespace();
    if (pos_ < text_.size() && text_[pos_] == ')') {
      ++pos_;
    } else {
      // Unlike arrays, no trailing comma: after a comma, parse_value must find another value.
      // Arguments count towards the nesting limit, as this word's own value is still open.
      do {
        if (!parse_value(args.emplace_back())) return false;
      } while (consume(','));
      if (!expect(')')) return false;
    }
    auto value = query_literal::construct(word, std::move(args), pos_);
    if (!value) return invalid(std::move(value).take_error());
    out = std::move(*value);
    return true;
  }

  // Value errors keep their message as given, without the byte offset that syntax adds.
  bool invalid(Error error) {
    error_ = std::move(error.message);
    return false;
  }

  std::string_view text_;
  Instant now_;
  int max_depth_;
  // Byte offset of the next unread character; it equals the text's length at the end.
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

Result<BsonValue> parse_query_expression(std::string_view text) {
  return parse_query_expression_at(text, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now()));
}

Result<BsonValue> parse_query_expression_at(std::string_view text, Instant now) {
  return parse_query_expression_at(text, now, kMaxDepth);
}

Result<BsonValue> parse_query_expression_at(std::string_view text, Instant now, int max_depth) {
  Parser parser(text, now, max_depth);
  BsonValue value;
  if (!parser.parse_value(value)) return fail(parser.take_error());
  // Skipped before the end check so that trailing blanks pass and the error names the first
  // unexpected character.
  parser.skip_whitespace();
  if (!parser.at_end()) {
    parser.syntax("unexpected trailing input");
    return fail(parser.take_error());
  }
  return value;
}

Result<std::string> single_string(std::vector<BsonValue>& args) {
  if (args.size() != 1) return fail("constructor requires one string argument");
  return string_value(args.front());
}

Result<std::string> string_value(BsonValue& arg) {
  auto* text = arg.get_if<BsonValue::String>();
  if (text == nullptr) return fail("constructor argument must be a string");
  // Moves the text out, so the argument no longer holds it and should be read only once.
  return std::move(text->value);
}

// Only the Int32 variant passes; a whole Double is refused, unlike in timestamp_part.
Result<std::uint8_t> binary_subtype(const BsonValue& arg) {
  const auto* number = arg.get_if<BsonValue::Int32>();
  if (number == nullptr || number->value < 0 || number->value > 255) {
    return fail("binary subtype must be an integer from 0 to 255");
  }
  return static_cast<std::uint8_t>(number->value);
}

// Two variants are needed because an Int32 ends at 2147483647 while a part may go up to
// 4294967295: 4000000000 has to come as a Double. A negative Int32 falls through both tests to the
// error.
Result<std::uint32_t> timestamp_part(const BsonValue& arg) {
  if (const auto* number = arg.get_if<BsonValue::Int32>(); number && number->value >= 0) {
    return static_cast<std::uint32_t>(number->value);
  }
  if (const auto* number = arg.get_if<BsonValue::Double>()) {
    const double value = number->value;
    // The range must be settled before the cast, since converting a double outside the target's
    // range is undefined behaviour.
    if (std::isfinite(value) && value == std::trunc(value) && value >= 0 && value <= 4294967295.0) {
      return static_cast<std::uint32_t>(value);
    }
  }
  return fail("Timestamp arguments must be unsigned integers");
}

}  // namespace velnor::query
