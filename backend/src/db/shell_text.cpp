#include "db/shell_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/container/small_vector.hpp>
#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "db/date.hpp"
#include "db/extended_json.hpp"
#include "db/native.hpp"
#include "hex.hpp"

namespace velnor::shell {

namespace json = boost::json;

namespace {

// One code point and its length; a byte that does not start well-formed
// UTF-8 counts as one replacement character.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const auto cont = [&](std::size_t i) { return at + i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0 && cont(1)) return {((b0 & 0x1Fu) << 6) | (byte(1) & 0x3Fu), 2};
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    return {((b0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu), 3};
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    return {((b0 & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
                (byte(3) & 0x3Fu),
            4};
  }
  return {0xFFFD, 1};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string json_string(std::string_view text) {
  std::string out;
  bson_value::append_json_string(out, text);
  return out;
}

// Re-lays compact JSON out with a two-space indent, as JSON.stringify(value,
// null, 2) would: empty containers stay "{}" and "[]".
std::string indent_json(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  const auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < compact.size() && compact[i + 1] == (c == '{' ? '}' : ']')) {
          out.push_back(compact[++i]);
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void write_relaxed_document(std::string& out, const bson_t& document, bool array);

void write_relaxed_value(std::string& out, const bson_iter_t& iter) {
  switch (bson_iter_type(&iter)) {
    case BSON_TYPE_DOUBLE: {
      const double value = bson_iter_double(&iter);
      if (std::isfinite(value)) {
        bson_value::append_double(out, value);
      } else {
        out += R"({"$numberDouble":")";
        out += std::isnan(value) ? "NaN" : value > 0 ? "Infinity" : "-Infinity";
        out += "\"}";
      }
      return;
    }
    case BSON_TYPE_INT32:
      out += std::to_string(bson_iter_int32(&iter));
      return;
    case BSON_TYPE_INT64:
      out += std::to_string(bson_iter_int64(&iter));
      return;
    case BSON_TYPE_BOOL:
      out += bson_iter_bool(&iter) ? "true" : "false";
      return;
    case BSON_TYPE_NULL:
      out += "null";
      return;
    case BSON_TYPE_UTF8: {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&iter, &length);
      bson_value::append_json_string(out, std::string_view(text, length));
      return;
    }
    case BSON_TYPE_DATE_TIME: {
      const std::int64_t millis = bson_iter_date_time(&iter);
      char iso[date::kMaxIsoLength];
      // Relaxed form: an ISO text for the years 1970 to 9999 only.
      const std::size_t length = millis >= 0 ? date::write_iso(iso, millis) : 0;
      if (length > 0) {
        out += R"({"$date":)";
        bson_value::append_json_string(out, std::string_view(iso, length));
        out += "}";
      } else {
        out += R"({"$date":{"$numberLong":")" + std::to_string(millis) + "\"}}";
      }
      return;
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      const std::uint8_t* data = nullptr;
      std::uint32_t length = 0;
      const bool array = bson_iter_type(&iter) == BSON_TYPE_ARRAY;
      if (array) {
        bson_iter_array(&iter, &length, &data);
      } else {
        bson_iter_document(&iter, &length, &data);
      }
      bson_t inner;
      if (data != nullptr && bson_init_static(&inner, data, length)) {
        write_relaxed_document(out, inner, array);
      } else {
        out += array ? "[]" : "{}";
      }
      return;
    }
    default: {
      extended_json::TextBuffer buffer;
      extended_json::write_value(buffer, iter);
      out += buffer.view();
    }
  }
}

void write_relaxed_document(std::string& out, const bson_t& document, bool array) {
  out.push_back(array ? '[' : '{');
  bson_iter_t iter;
  bool first = true;
  if (bson_iter_init(&iter, &document)) {
    while (bson_iter_next(&iter)) {
      if (!first) out.push_back(',');
      first = false;
      if (!array) {
        bson_value::append_json_string(out, bson_iter_key(&iter));
        out.push_back(':');
      }
      write_relaxed_value(out, iter);
    }
  }
  out.push_back(array ? ']' : '}');
}

constexpr std::string_view kHook = R"HOOK((() => { try {
const START = '\u0002' + NONCE + ':', END = '\u0003';
const key = Object.getOwnPropertySymbols(globalThis).find((s) => String(s) === 'Symbol(@@mongosh.instanceState)');
// Newer shells keep the instance state on their API objects instead of globalThis.
const state = key !== undefined ? globalThis[key] : globalThis.db && globalThis.db._instanceState;
const listener = state && state.evaluationListener;
const results = listener && listener.rawValueToShellResult;
const repl = listener && listener._runtimeState && listener._runtimeState.repl;
if (!results || typeof results.get !== 'function' || !repl || typeof repl.writer !== 'function' || typeof listener.onPrint !== 'function') return;
// Driver documents come from another realm, so compare prototype shape rather than identity.
const plain = (v) => v !== null && typeof v === 'object' && !Array.isArray(v) && (Object.getPrototypeOf(v) === null || Object.getPrototypeOf(Object.getPrototypeOf(v)) === null);
// EJSON silently drops functions/undefined/symbols; such values keep mongosh text.
const lossless = (v, depth) => depth < 200 && (Array.isArray(v) ? v.every((e) => lossless(e, depth + 1)) : plain(v) ? Object.values(v).every((e) => lossless(e, depth + 1)) : !['function', 'undefined', 'symbol', 'bigint'].includes(typeof v));
const encode = (printable, type) => {
  if (/^(Show|Help|Database|Collection)/.test(String(type))) return undefined;
  let documents = printable, single = false, more = false;
  if (/Cursor|CursorIterationResult/.test(String(type)) && printable && Array.isArray(printable.documents)) { documents = printable.documents; more = !!printable.cursorHasMore; }
  else if (plain(printable)) { documents = [printable]; single = true; }
  if (!Array.isArray(documents) || documents.length === 0 || !documents.every((d) => plain(d) && lossless(d, 0))) return undefined;
  try { return START + EJSON.stringify({ single, more, documents }, { relaxed: false }) + END; } catch (_) { return undefined; }
};
const writer = repl.writer;
repl.writer = function (value) { try { if (value !== null && typeof value === 'object') { const result = results.get(value); const frame = result && encode(result.printable, result.type); if (frame !== undefined) return frame; } } catch (_) {} return writer.apply(this, arguments); };
const onPrint = listener.onPrint;
listener.onPrint = function (values) { try { if (Array.isArray(values) && values.length === 1 && values[0]) { const frame = encode(values[0].printable, values[0].type); if (frame !== undefined) { this.output.write(frame + '\n'); return; } } } catch (_) {} return onPrint.apply(this, arguments); };
} catch (_) {} })();
)HOOK";

}  // namespace

std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

namespace {

// The byte a "%" escape at `at` stands for, in either case of its digits.
std::optional<char> escaped_byte(std::string_view text, std::size_t at) {
  if (at + 2 >= text.size() || text[at] != '%') return std::nullopt;
  const int high = hex::digit_value(text[at + 1]);
  const int low = hex::digit_value(text[at + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<char>((high << 4) | low);
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (auto byte = escaped_byte(text, at)) {
      out.push_back(*byte);
      at += 3;
    } else {
      out.push_back(text[at++]);
    }
  }
  return out;
}

// Escapes nest this deep: a connection string percent-encoded twice holds
// its password encoded three times; JSON.stringify's text shown by the
// shell is escaped twice.
constexpr int kLayers = 3;

// The most bytes one byte of a secret takes when spelled `layers` deep: a
// string escape of a quote or a backslash doubles what its two characters
// take one layer in; "\u" or escape()'s "%u" and four digits add five to
// the backslash or the "%".
constexpr std::size_t longest_byte(int layers) {
  if (layers == 0) return 1;
  const std::size_t inner = longest_byte(layers - 1);
  return std::max({inner + 2, inner + 5, inner * 2});
}

// Every escape begins with one of these, however often it is escaped again.
bool escape_start(char c) { return c == '%' || c == '\\' || c == '+'; }

bool alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// One reading of the text at a place: the bytes it stands for (the byte
// itself, a "%" escape's byte, "+" as a space, or a string escape's
// character in UTF-8) and where it ends.
struct Token {
  std::size_t end = 0;
  std::uint8_t length = 0;
  // Zero after `length`.
  std::array<char, 7> bytes{};
};
// A text rarely reads more than one or two ways at one place; a run of
// backslashes, the most: one for each of the eight a backslash may take.
using Tokens = boost::container::small_vector<Token, 12>;
using Ends = boost::container::small_vector<std::size_t, 8>;

// A token as two words: built, compared and copied a word at a time (so
// that it is never read back from the parts it was written in).
struct TokenWords {
  std::size_t end;
  std::uint64_t rest;
};
static_assert(sizeof(Token) == sizeof(TokenWords));
static_assert(std::endian::native == std::endian::little);

Token make_token(std::size_t end, std::uint64_t length, std::uint64_t bytes) {
  return std::bit_cast<Token>(TokenWords{end, length | (bytes << 8)});
}

Token byte_token(std::size_t end, char byte) {
  return make_token(end, 1, static_cast<unsigned char>(byte));
}

Token char_token(std::size_t end, char32_t c) {
  if (c < 0x80) return byte_token(end, static_cast<char>(c));
  const std::uint64_t continuation = 0x80 | (c & 0x3F);
  if (c < 0x800) return make_token(end, 2, (0xC0 | (c >> 6)) | continuation << 8);
  const std::uint64_t middle = 0x80 | ((c >> 6) & 0x3F);
  if (c < 0x10000) {
    return make_token(end, 3, (0xE0 | (c >> 12)) | middle << 8 | continuation << 16);
  }
  return make_token(
      end, 4,
      (0xF0 | (c >> 18)) | (0x80 | ((c >> 12) & 0x3F)) << 8 | middle << 16 | continuation << 24);
}

bool operator==(const Token& a, const Token& b) {
  const auto x = std::bit_cast<TokenWords>(a);
  const auto y = std::bit_cast<TokenWords>(b);
  return x.end == y.end && x.rest == y.rest;
}

// The value of `digits` hexadecimal digits at `at`, in either case; -1 when
// they are not there. An escape's letters and digits are never escaped again.
long hex_at(std::string_view text, std::size_t at, int digits) {
  if (at + static_cast<std::size_t>(digits) > text.size()) return -1;
  long value = 0;
  for (int i = 0; i < digits; ++i) {
    const int digit = hex::digit_value(text[at + static_cast<std::size_t>(i)]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

class Memory;
const Tokens& readings(std::string_view text, std::size_t at, int layers, Memory& memory,
                       Tokens& single);

// Escapes of escapes reach the same reading more than one way: each once.
void add(Tokens& out, const Token& token) {
  if (std::find(out.begin(), out.end(), token) == out.end()) out.push_back(token);
}

// The UTF-16 code unit of the four digits at `at`, after "\\u" or escape()'s
// "%u": a first half of a surrogate pair is read with the second, which
// follows as `lead` (itself spelled `layers` deep, as the first's was), "u"
// and four digits.
void read_code_unit(std::string_view text, std::size_t at, char lead, int layers, Memory& memory,
                    Tokens& out) {
  const long c = hex_at(text, at, 4);
  if (c < 0) return;
  if (c < 0xD800 || c > 0xDBFF) {
    add(out, char_token(at + 4, static_cast<char32_t>(c)));
    return;
  }
  Tokens single;
  for (const Token& token : readings(text, at + 4, layers, memory, single)) {
    if (token.length != 1 || token.bytes[0] != lead || token.end >= text.size() ||
        text[token.end] != 'u') {
      continue;
    }
    const long low = hex_at(text, token.end + 1, 4);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      add(out, char_token(token.end + 5, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                                             (static_cast<char32_t>(low) - 0xDC00)));
    }
  }
}

// What follows a backslash at `at`: the character of a string escape whose
// characters are spelled up to `layers` deep.
void read_string_escape(std::string_view text, std::size_t at, int layers, Memory& memory,
                        Tokens& out) {
  if (at >= text.size()) return;
  if (!alphanumeric(text[at])) {
    // A quote, a backslash or a slash, itself perhaps escaped again.
    Tokens single;
    for (const Token& token : readings(text, at, layers, memory, single)) {
      const char c = token.bytes[0];
      if (token.length == 1 && (c == '"' || c == '\'' || c == '\\' || c == '/')) {
        add(out, byte_token(token.end, c));
      }
    }
    return;
  }
  static constexpr std::pair<char, char> kShort[] = {
      {'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'b', '\b'}, {'f', '\f'}, {'v', '\v'}, {'0', '\0'}};
  for (const auto& [letter, c] : kShort) {
    if (text[at] == letter) add(out, byte_token(at + 1, c));
  }
  if (text[at] == 'x') {
    if (const long c = hex_at(text, at + 1, 2); c >= 0) {
      add(out, char_token(at + 3, static_cast<char32_t>(c)));
    }
    return;
  }
  if (text[at] == 'u') read_code_unit(text, at + 1, '\\', layers, memory, out);
}

// What follows a "%" at `at`, its characters spelled up to `layers` deep:
// the byte of two digits, which escape() writes for a character up to
// U+00FF (the code point, so above 0x7F it is that character too), or
// escape()'s "u" and the four digits of a UTF-16 code unit.
void read_percent_escape(std::string_view text, std::size_t at, int layers, Memory& memory,
                         Tokens& out) {
  if (const long byte = hex_at(text, at, 2); byte >= 0) {
    add(out, byte_token(at + 2, static_cast<char>(byte)));
    if (byte >= 0x80) add(out, char_token(at + 2, static_cast<char32_t>(byte)));
  } else if (at < text.size() && text[at] == 'u') {
    read_code_unit(text, at + 1, '%', layers, memory, out);
  }
}

void read_tokens(std::string_view text, std::size_t at, int layers, Memory& memory, Tokens& out) {
  out.clear();
  out.push_back(byte_token(at + 1, text[at]));
  // The escape's first character, read one layer further in.
  Tokens single;
  for (const Token& token : readings(text, at, layers - 1, memory, single)) {
    if (token.length != 1) continue;
    switch (token.bytes[0]) {
      case '+':
        add(out, byte_token(token.end, ' '));
        break;
      case '%':
        read_percent_escape(text, token.end, layers - 1, memory, out);
        break;
      case '\\':
        read_string_escape(text, token.end, layers - 1, memory, out);
        break;
      default:
        break;
    }
  }
}

// The readings found at one place, kept for the rest of one redaction:
// every secret, and every escape that holds another, asks for them again.
struct Remembered {
  std::uint64_t run = 0;
  std::size_t at = 0;
  int layers = 0;
  Tokens tokens;
};

// The readings remembered of places, by place and depth; a slot holds those
// of the redaction that last wrote it.
struct Table {
  std::array<Remembered, 1024> slots;
  // The redaction the table serves now; 0 is none.
  std::uint64_t run = 0;
};
// What is remembered of a place stays while the places after it are read.
static_assert(std::tuple_size_v<decltype(Table::slots)> / 4 > 2 * (longest_byte(kLayers - 1) + 5));

// The tables of the redactions of one set of secrets, each used by one
// redaction at a time and kept for the next: a table is a quarter of a
// mebibyte, too much to build for every text, and most texts never need one.
// They live with the secrets rather than with each thread, so that a thread
// that never redacts pays nothing for them.
struct Tables {
  std::mutex mutex;
  std::vector<std::unique_ptr<Table>> idle;
};

// One redaction's remembered readings: a table taken the first time an
// escape is read, and given back when the redaction ends.
class Memory {
 public:
  explicit Memory(Tables& tables) : tables_(tables) {}
  ~Memory() {
    if (!table_) return;
    std::lock_guard lock(tables_.mutex);
    tables_.idle.push_back(std::move(table_));
  }
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Every reading of an escape's first character at `at`, escapes nested up
  // to `layers` deep (at least one). The answer holds until the next call.
  const Tokens& escape_readings(std::string_view text, std::size_t at, int layers);

 private:
  Table& table() {
    if (table_) return *table_;
    {
      std::lock_guard lock(tables_.mutex);
      if (!tables_.idle.empty()) {
        table_ = std::move(tables_.idle.back());
        tables_.idle.pop_back();
      }
    }
    if (!table_) table_ = std::make_unique<Table>();
    // Slots written by an earlier redaction no longer match.
    ++table_->run;
    return *table_;
  }

  Tables& tables_;
  std::unique_ptr<Table> table_;
};

const Tokens& Memory::escape_readings(std::string_view text, std::size_t at, int layers) {
  Table& memo = table();
  Remembered& slot = memo.slots[(at * 4 + static_cast<std::size_t>(layers)) % memo.slots.size()];
  if (slot.run != memo.run || slot.at != at || slot.layers != layers) {
    Tokens found;
    read_tokens(text, at, layers, *this, found);
    slot.run = memo.run;
    slot.at = at;
    slot.layers = layers;
    slot.tokens.assign(found.begin(), found.end());
  }
  return slot.tokens;
}

// Every reading of the text at `at`, escapes nested up to `layers` deep:
// in `single` when there is one, else as remembered (until the next call).
const Tokens& readings(std::string_view text, std::size_t at, int layers, Memory& memory,
                       Tokens& single) {
  single.clear();
  if (at >= text.size()) return single;
  if (layers == 0 || !escape_start(text[at])) {
    single.push_back(byte_token(at + 1, text[at]));
    return single;
  }
  return memory.escape_readings(text, at, layers);
}

void add_end(Ends& ends, std::size_t end) {
  if (std::find(ends.begin(), ends.end(), end) == ends.end()) ends.push_back(end);
}

// The ends of every spelling of `secret` that begins at `at`, in ascending
// order, into `ends` (empty when none is).
void spelled_ends(std::string_view text, std::size_t at, std::string_view secret, Memory& memory,
                  Ends& ends) {
  ends.clear();
  if (secret.empty() || at >= text.size() || (text[at] != secret[0] && !escape_start(text[at]))) {
    return;
  }
  // Where the text has been read to, and how much of the secret it gave.
  struct State {
    std::size_t at;
    std::size_t matched;
    bool operator==(const State&) const = default;
  };
  boost::container::small_vector<State, 8> states{State{at, 0}};
  boost::container::small_vector<State, 8> next;
  while (!states.empty()) {
    next.clear();
    for (const State& state : states) {
      const auto advance = [&](const State& to) {
        if (to.matched == secret.size()) {
          add_end(ends, to.at);
        } else if (std::find(next.begin(), next.end(), to) == next.end()) {
          next.push_back(to);
        }
      };
      if (state.at >= text.size()) continue;
      const char c = text[state.at];
      if (!escape_start(c)) {
        if (c == secret[state.matched]) advance(State{state.at + 1, state.matched + 1});
        continue;
      }
      for (const Token& token : memory.escape_readings(text, state.at, kLayers)) {
        if (token.length <= secret.size() - state.matched &&
            secret.compare(state.matched, token.length,
                           std::string_view(token.bytes.data(), token.length)) == 0) {
          advance(State{token.end, state.matched + token.length});
        }
      }
    }
    states.swap(next);
  }
  std::sort(ends.begin(), ends.end());
}

std::size_t longest_spelling(std::string_view secret) {
  return secret.size() * longest_byte(kLayers);
}

bool word_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
         b == '_';
}

// A dot or a hyphen between word characters joins them into one word, as in
// a host name or "app.user": the name "user" does not stand alone in it.
bool joiner(char c) { return c == '.' || c == '-'; }

bool word_starts(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char before = text[at - 1];
  if (word_byte(before)) return false;
  return !(joiner(before) && at >= 2 && word_byte(text[at - 2]));
}

bool word_ends(std::string_view text, std::size_t end) {
  if (end >= text.size()) return true;
  const char after = text[end];
  if (word_byte(after)) return false;
  return !(joiner(after) && end + 1 < text.size() && word_byte(text[end + 1]));
}

// The credential as the saved string writes it: the user and the password
// before the last "@" of the authority.
std::pair<std::string_view, std::optional<std::string_view>> written_credential(
    std::string_view uri) {
  const std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string_view after = uri.substr(scheme_end + 3);
  const std::string_view authority = after.substr(0, after.find_first_of("/?"));
  const std::size_t at_sign = authority.rfind('@');
  if (at_sign == std::string_view::npos) return {};
  const std::string_view info = authority.substr(0, at_sign);
  const std::size_t colon = info.find(':');
  if (colon == std::string_view::npos) return {info, std::nullopt};
  return {info.substr(0, colon), info.substr(colon + 1)};
}

// Whether a connection string's user name may begin at `from`, in any
// spelling: right after "//".
bool credential_precedes(std::string_view text, std::size_t from, Memory& memory) {
  Ends ends;
  const std::size_t reach = longest_spelling("//");
  for (std::size_t start = from > reach ? from - reach : 0; start < from; ++start) {
    spelled_ends(text, start, "//", memory, ends);
    if (std::find(ends.begin(), ends.end(), from) != ends.end()) return true;
  }
  return false;
}

using Word = std::uint64_t;
constexpr unsigned kWordBits = 64;

// Bit i + by of `in` as bit i, over `words` words.
Word shifted_down(const Word* in, std::size_t words, std::size_t w, unsigned by) {
  return (in[w] >> by) | (w + 1 < words ? in[w + 1] << (kWordBits - by) : 0);
}

// Bit i of `in` as bit i + by.
Word shifted_up(const Word* in, std::size_t w, unsigned by) {
  return (in[w] << by) | (w > 0 ? in[w - 1] >> (kWordBits - by) : 0);
}

bool any_bit(const Word* bits, std::size_t words) {
  return std::any_of(bits, bits + words, [](Word w) { return w != 0; });
}

// What the end of a secret stands for: a secret matched wherever it stands,
// a user name that begins and ends a word, or one in a connection string's
// credential.
enum Kind : std::size_t { kAnywhere, kWord, kCredential, kKinds };

void add_once(std::vector<std::string>& list, std::string value) {
  if (value.empty() || std::find(list.begin(), list.end(), value) != list.end()) return;
  list.push_back(std::move(value));
}

}  // namespace

// The secrets as lanes of bits side by side: a lane holds one bit for each
// byte of its secret and one for its end, so that one set of bits tells how
// far every secret has been spelled, all at once.
struct Secrets::Lanes {
  explicit Lanes(const std::vector<std::pair<std::string, Kind>>& lanes) {
    std::size_t bits = 0;
    for (const auto& [text, kind] : lanes) bits += text.size() + 1;
    words = (bits + kWordBits - 1) / kWordBits;
    holds.assign(256 * words, 0);
    for (auto& fit : fits) fit.assign(words, 0);
    for (auto& first : firsts) first.assign(words, 0);
    for (auto& end : ends) end.assign(words, 0);
    ended.assign(words, 0);
    const auto set = [](Word* bits_of, std::size_t bit) {
      bits_of[bit / kWordBits] |= Word{1} << (bit % kWordBits);
    };
    std::size_t first = 0;
    for (const auto& [text, kind] : lanes) {
      for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        set(holds.data() + byte * words, first + i);
        held[byte] = true;
        for (std::size_t length = 1; length <= fits.size() && i + length <= text.size(); ++length) {
          set(fits[length - 1].data(), first + i);
        }
      }
      finishing[static_cast<unsigned char>(text.back())] = true;
      set(firsts[kind].data(), first);
      set(ends[kind].data(), first + text.size());
      set(ended.data(), first + text.size());
      first += text.size() + 1;
    }
    for (std::size_t which = 0; which < endings.size(); ++which) {
      endings[which] = ends[kAnywhere];
      for (std::size_t w = 0; w < words; ++w) {
        if ((which & 1) != 0) endings[which][w] |= ends[kWord][w];
        if ((which & 2) != 0) endings[which][w] |= ends[kCredential][w];
      }
    }
    every.assign(words, ~Word{0});
    beginnings.assign(words, 0);
    for (const auto& of_kind : firsts) {
      for (std::size_t w = 0; w < words; ++w) beginnings[w] |= of_kind[w];
    }
    for (const auto& [text, kind] : lanes) begins[static_cast<unsigned char>(text.front())] = true;
    for (std::size_t byte = 0; byte < 256; ++byte) {
      for (std::size_t w = 0; w < words; ++w) {
        if (holds[byte * words + w] != 0) in_words[byte].push_back(w);
      }
    }
  }

  const Word* holding(char byte) const {
    return holds.data() + static_cast<unsigned char>(byte) * words;
  }

  // The bits where a reading's bytes stand in a row in some lane, into
  // `scratch` when it reads more than one byte.
  const Word* standing(const Token& token, Word* scratch) const {
    if (token.length == 1) return holding(token.bytes[0]);
    const Word* fit = fits[token.length - 1].data();
    const Word* first = holding(token.bytes[0]);
    for (std::size_t w = 0; w < words; ++w) scratch[w] = fit[w] & first[w];
    for (unsigned i = 1; i < token.length; ++i) {
      const Word* next = holding(token.bytes[i]);
      for (std::size_t w = 0; w < words; ++w) scratch[w] &= shifted_down(next, words, w, i);
    }
    return scratch;
  }

  std::size_t words = 0;
  // For each byte, the bits where it stands.
  std::vector<Word> holds;
  // The bits from which one to four bytes stay within their lane.
  std::array<std::vector<Word>, 4> fits;
  // The first and the end bits of the lanes, by what their end stands for.
  std::array<std::vector<Word>, kKinds> firsts;
  std::array<std::vector<Word>, kKinds> ends;
  std::vector<Word> ended;
  // The ends a place accepts: those matched anywhere, with those of a user
  // name where a word ends (1) and where a credential's ":" or "@" follows
  // (2).
  std::array<std::vector<Word>, 4> endings;
  std::vector<Word> every;
  // The first bits of every lane.
  std::vector<Word> beginnings;
  // For each byte, the words where it stands.
  std::array<std::vector<std::size_t>, 256> in_words;
  // Whether some lane holds a byte; begins with it; ends with it.
  std::array<bool, 256> held{};
  std::array<bool, 256> begins{};
  std::array<bool, 256> finishing{};
  // What the redactions with these lanes remember of the places they read.
  mutable Tables tables;
};

Secrets::Secrets(std::string_view saved_uri, std::string_view effective_uri,
                 const ParsedOptions& options) {
  entries_ = {std::string(saved_uri), std::string(effective_uri)};
  std::vector<std::string> anywhere;
  std::vector<std::string> users;
  for (const auto uri : {saved_uri, effective_uri}) {
    add_once(anywhere, std::string(uri));
    add_once(anywhere, percent_decoded(uri));
  }
  if (options.credential) {
    // The driver's decoding, and the saved string's own spelling decoded
    // here too, should the two ever differ.
    const auto [user, password] = written_credential(saved_uri);
    if (options.password && !options.password->empty()) {
      add_once(anywhere, *options.password);
      if (password) {
        entries_.emplace_back(*password);
        add_once(anywhere, std::string(*password));
        add_once(anywhere, percent_decoded(*password));
      }
    }
    if (options.user && !options.user->empty()) {
      add_once(users, *options.user);
      add_once(users, percent_decoded(user));
    }
  }
  std::erase_if(entries_, [](const std::string& entry) { return entry.empty(); });
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  entries_.erase(std::unique(entries_.begin(), entries_.end()), entries_.end());

  std::vector<std::pair<std::string, Kind>> lanes;
  for (const auto& text : anywhere) {
    lanes.emplace_back(text, kAnywhere);
    longest_ = std::max(longest_, longest_spelling(text));
  }
  for (const auto& text : users) {
    lanes.emplace_back(text, kWord);
    lanes.emplace_back(text, kCredential);
    // A user name is told by what stands before it too.
    longest_ = std::max(longest_, longest_spelling("//") + longest_spelling(text) + 1);
  }
  lanes_ = std::make_shared<const Lanes>(lanes);
}

Secrets Secrets::of_saved(std::string_view saved_uri, std::string_view effective_uri) {
  ParsedOptions options;
  const std::string saved(saved_uri);
  std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)> parsed(
      saved.find('\0') == std::string::npos ? mongoc_uri_new_with_error(saved.c_str(), nullptr)
                                            : nullptr,
      &mongoc_uri_destroy);
  if (parsed) {
    const char* user = mongoc_uri_get_username(parsed.get());
    const char* password = mongoc_uri_get_password(parsed.get());
    options.credential = user != nullptr || password != nullptr;
    if (user != nullptr) options.user = user;
    if (password != nullptr) options.password = password;
  }
  return Secrets(saved_uri, effective_uri, options);
}

std::size_t Secrets::longest() const { return longest_; }

// One redaction's search, a stretch of the text at a time. Forwards, it
// marks the places that a spelling begun in the stretch reaches; backwards
// over those, the bits a reading that ends at a place may carry on: a
// secret's end the place accepts, or the part of a secret whose rest is
// spelled from there to such an end; then forwards from a place where a
// secret begins, along those bits only, the furthest end. A place costs its
// readings times the lanes' words in each of these, however many spellings
// cross it.
class Secrets::Search {
 public:
  Search(const Lanes& lanes, Tables& tables, std::string_view text)
      : lanes_(lanes),
        text_(text),
        words_(lanes.words),
        scratch_(lanes.words * 2),
        memory_(tables) {}

  // The first place from `at` on where a secret may begin (the text's end
  // when none does). The places asked for only move on.
  std::size_t next_start(std::size_t at) {
    while (at < text_.size()) {
      if (at < base_ || at >= ready_) read_back(at, stretch());
      const std::uint8_t* flags = flags_.data() - base_;
      while (at < ready_ && (flags[at] & kNone) != 0) ++at;
      if (at < ready_) return at;
    }
    return text_.size();
  }

  // Where the secret spelled from `at` ends, the furthest if several do (0
  // when none does).
  std::size_t match(std::size_t at) {
    if (at < base_ || at >= ready_) read_back(at, stretch());
    for (;;) {
      const std::optional<std::size_t> end = furthest(at);
      if (end) return *end;
      // A spelling runs on past the stretch read: a longer one from here.
      read_back(at, (limit_ - base_) * 2);
    }
  }

 private:
  // Every reading ends within this many bytes of where it begins: the most
  // is a surrogate pair, two escapes whose first characters are spelled a
  // layer less deep.
  static constexpr std::size_t kReach = 128;
  static_assert(kReach > 2 * (longest_byte(kLayers - 1) + 5));

  // Places read back at a time, their rows within a quarter of a mebibyte;
  // from the last quarter on, a stretch is read again from the place asked
  // for.
  std::size_t stretch() const {
    return std::clamp<std::size_t>((std::size_t{1} << 18) / (words_ * sizeof(Word)), 256, 4096);
  }

  // A place from which no secret goes on (its row is not written), and one
  // where a credential's ":" or "@" stands.
  enum Flag : std::uint8_t { kNone = 1, kCredentialEnd = 2 };

  Word* row(std::size_t at) { return rows_.data() + (at - base_) * words_; }

  // Whether a reading that ends at `at` can only end a secret there.
  bool ends_only(std::size_t at) const {
    return at == text_.size() || (at < limit_ && (flags_[at - base_] & kNone) != 0);
  }

  // The ends of secrets that `at` accepts.
  const Word* endings(std::size_t at, std::uint8_t flags) const {
    return lanes_.endings[(word_ends(text_, at) ? 1 : 0) + ((flags & kCredentialEnd) != 0 ? 2 : 0)]
        .data();
  }

  // The bits a reading that ends at `at` may carry on: every bit past the
  // stretch read, where nothing is known yet.
  const Word* accepting(std::size_t at) {
    if (at == text_.size()) return endings(at, 0);
    if (at >= limit_) return lanes_.every.data();
    const std::uint8_t flags = flags_[at - base_];
    return (flags & kNone) != 0 ? endings(at, flags) : row(at);
  }

  // The readings of a place of the stretch read: the byte itself (in
  // `single`), or the escape's readings kept when the place was read back.
  std::span<const Token> readings_at(std::size_t at, Token& single) const {
    if (escape_start(text_[at])) {
      const auto [first, count] = kept_[at - base_];
      return {pool_.data() + first, count};
    }
    single = byte_token(at + 1, text_[at]);
    return {&single, 1};
  }

  // The rows of the places in [from, from + rows): forwards, the places a
  // spelling that begins in the stretch may reach; then backwards, the rows
  // of those (every other place leads nowhere that matters).
  void read_back(std::size_t from, std::size_t rows) {
    base_ = from;
    limit_ = std::min(text_.size(), from + std::max<std::size_t>(rows, 1));
    ready_ = limit_ == text_.size() ? limit_ : limit_ - (limit_ - base_) / 4;
    const std::size_t places = limit_ - base_;
    if (rows_.size() < places * words_) rows_.resize(places * words_);
    flags_.resize(places);
    kept_.resize(places);
    pool_.clear();
    reach_forwards();
    Token single;
    for (auto at = reached_.rbegin(); at != reached_.rend(); ++at) {
      take(*at, readings_at(*at, single), flags_[*at - base_] & kCredentialEnd);
    }
  }

  // The places of the stretch from which a reading carries on a secret
  // begun there or at a place before it in the stretch (every other place
  // is marked as leading nowhere), and the readings of its escapes.
  void reach_forwards() {
    if (spelled_.empty()) spelled_.assign(kReach * words_, 0);
    carried_.fill(false);
    Word* standing = scratch_.data();
    const Word* ended = lanes_.ended.data();
    const Word* first = lanes_.beginnings.data();
    reached_.clear();
    for (std::size_t at = base_; at < limit_; ++at) {
      const char c = text_[at];
      const bool carried = carried_[at % kReach];
      std::uint8_t credential = c == ':' || c == '@' ? kCredentialEnd : 0;
      if (escape_start(c)) {
        read_tokens(text_, at, kLayers, memory_, tokens_);
        kept_[at - base_] = {static_cast<std::uint32_t>(pool_.size()),
                             static_cast<std::uint32_t>(tokens_.size())};
        pool_.insert(pool_.end(), tokens_.begin(), tokens_.end());
        if (std::any_of(tokens_.begin(), tokens_.end(), [](const Token& t) {
              return t.length == 1 && (t.bytes[0] == ':' || t.bytes[0] == '@');
            })) {
          credential = kCredentialEnd;
        }
      } else if (!carried && !lanes_.begins[static_cast<unsigned char>(c)]) {
        // Most places neither carry a secret on nor begin one.
        flags_[at - base_] = static_cast<std::uint8_t>(kNone | credential);
        continue;
      }
      Word* here = spelled_.data() + (at % kReach) * words_;
      bool reached = false;
      Token single;
      for (const Token& token : readings_at(at, single)) {
        const auto byte = static_cast<unsigned char>(token.bytes[0]);
        if (!lanes_.held[byte] || (!carried && !lanes_.begins[byte])) continue;
        const Word* stands = lanes_.standing(token, standing);
        Word* there =
            token.end < limit_ ? spelled_.data() + (token.end % kReach) * words_ : nullptr;
        for (std::size_t w = 0; w < words_; ++w) {
          const Word moved =
              (shifted_up(here, w, token.length) | shifted_up(first, w, token.length)) &
              shifted_up(stands, w, token.length);
          if (moved == 0) continue;
          reached = true;
          if (there != nullptr && (moved & ~ended[w]) != 0) {
            there[w] |= moved & ~ended[w];
            carried_[token.end % kReach] = true;
          }
        }
      }
      flags_[at - base_] = static_cast<std::uint8_t>((reached ? 0 : kNone) | credential);
      if (reached) reached_.push_back(at);
      if (carried) {
        std::fill(here, here + words_, 0);
        carried_[at % kReach] = false;
      }
    }
  }

  // The row and the flags of `at`, from its readings.
  void take(std::size_t at, std::span<const Token> readings, std::uint8_t credential) {
    Word* bits = row(at);
    bool going_on = false;
    for (const Token& token : readings) {
      if (!lanes_.held[static_cast<unsigned char>(token.bytes[0])]) continue;
      if (ends_only(token.end) &&
          !lanes_.finishing[static_cast<unsigned char>(token.bytes[token.length - 1])]) {
        continue;
      }
      if (!going_on) std::fill(bits, bits + words_, 0);
      going_on = true;
      const Word* next = accepting(token.end);
      const Word* stands = lanes_.standing(token, scratch_.data());
      if (token.length == 1) {
        // Only where the byte stands.
        for (const std::size_t w : lanes_.in_words[static_cast<unsigned char>(token.bytes[0])]) {
          bits[w] |= stands[w] & shifted_down(next, words_, w, 1);
        }
        continue;
      }
      for (std::size_t w = 0; w < words_; ++w) {
        bits[w] |= stands[w] & shifted_down(next, words_, w, token.length);
      }
    }
    going_on = going_on && any_bit(bits, words_);
    flags_[at - base_] = static_cast<std::uint8_t>(credential | (going_on ? 0 : kNone));
    if (!going_on) return;
    const Word* ends = endings(at, credential);
    for (std::size_t w = 0; w < words_; ++w) bits[w] |= ends[w];
  }

  // The furthest end of a secret spelled from `at`, read on along the bits
  // that reach an end; none when a spelling runs on past the stretch read.
  std::optional<std::size_t> furthest(std::size_t at) {
    const std::uint8_t flags = flags_[at - base_];
    if ((flags & kNone) != 0) return 0;
    const Word* bits = row(at);
    const Word* any = lanes_.firsts[kAnywhere].data();
    const Word* word = lanes_.firsts[kWord].data();
    const Word* credential = lanes_.firsts[kCredential].data();
    const bool word_start = word_starts(text_, at);
    bool credential_start = false;
    for (std::size_t w = 0; w < words_; ++w) credential_start |= (bits[w] & credential[w]) != 0;
    credential_start = credential_start && credential_precedes(text_, at, memory_);
    Word* next = scratch_.data();
    bool begun = false;
    for (std::size_t w = 0; w < words_; ++w) {
      next[w] =
          bits[w] & (any[w] | (word_start ? word[w] : 0) | (credential_start ? credential[w] : 0));
      begun = begun || next[w] != 0;
    }
    if (!begun) return 0;
    // What has been spelled so far, by place, in a ring as long as a
    // reading's reach; a place is cleared once it has been read on.
    if (spelled_.empty()) spelled_.assign(kReach * words_, 0);
    const auto spelled_at = [&](std::size_t place) {
      return spelled_.data() + (place % kReach) * words_;
    };
    std::copy(next, next + words_, spelled_at(at));
    Word* standing = next + words_;
    const Word* ended = lanes_.ended.data();
    std::size_t end = 0;
    std::size_t last = at;
    for (std::size_t place = at; place <= last; ++place) {
      Word* here = spelled_at(place);
      // The words spelled so far stand in, and the one after (a reading
      // moves a bit on by up to four).
      std::size_t low = 0;
      while (low < words_ && here[low] == 0) ++low;
      if (low == words_) continue;
      std::size_t high = words_;
      while (here[high - 1] == 0) --high;
      high = std::min(high + 1, words_);
      Token single;
      for (const Token& token : readings_at(place, single)) {
        if (!lanes_.held[static_cast<unsigned char>(token.bytes[0])]) continue;
        const Word* stands = lanes_.standing(token, standing);
        bool moved = false;
        for (std::size_t w = low; w < high; ++w) {
          next[w] = shifted_up(here, w, token.length) & shifted_up(stands, w, token.length);
          moved = moved || next[w] != 0;
        }
        if (!moved) continue;
        if (token.end != text_.size() && token.end >= limit_) {
          std::fill(spelled_.begin(), spelled_.end(), 0);
          return std::nullopt;
        }
        const Word* accepts = accepting(token.end);
        Word* there = spelled_at(token.end);
        for (std::size_t w = low; w < high; ++w) {
          const Word reached = next[w] & accepts[w];
          if ((reached & ended[w]) != 0) end = std::max(end, token.end);
          if ((reached & ~ended[w]) != 0) {
            there[w] |= reached & ~ended[w];
            last = std::max(last, token.end);
          }
        }
      }
      std::fill(here + low, here + high, 0);
    }
    return end;
  }

  const Lanes& lanes_;
  std::string_view text_;
  std::size_t words_;
  // The stretch read back, [base_, limit_), asked for in [base_, ready_).
  std::size_t base_ = 0;
  std::size_t limit_ = 0;
  std::size_t ready_ = 0;
  std::vector<Word> rows_;
  std::vector<std::uint8_t> flags_;
  // The readings of the stretch's escapes: where each place's begin in the
  // pool, and how many.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> kept_;
  std::vector<Token> pool_;
  std::vector<Word> spelled_;
  std::array<bool, kReach> carried_{};
  // The places a secret begun in the stretch reaches, in order.
  std::vector<std::size_t> reached_;
  std::vector<Word> scratch_;
  Tokens tokens_;
  Memory memory_;
};

std::string Secrets::redact(std::string_view text) const { return redact(text, 0); }

std::string Secrets::redact(std::string_view text, std::size_t from) const {
  Search search(*lanes_, lanes_->tables, text);
  std::string out;
  out.reserve(text.size() > from ? text.size() - from : 0);
  const auto copy = [&](std::size_t begin, std::size_t end) {
    begin = std::max(begin, from);
    if (end > begin) out.append(text.substr(begin, end - begin));
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = search.next_start(at);
    copy(at, start);
    at = start;
    if (at == text.size()) break;
    const std::size_t end = search.match(at);
    if (end > at) {
      if (end > from) out += kRedacted;
      at = end;
    } else {
      copy(at, at + 1);
      ++at;
    }
  }
  return out;
}

BsonValue Secrets::redact_value(const BsonValue& value) const {
  if (const auto* text = value.get_if<BsonValue::String>()) {
    return BsonValue::String{redact(text->value)};
  }
  if (const auto* regex = value.get_if<BsonValue::Regex>()) {
    return BsonValue::Regex{redact(regex->pattern), regex->options};
  }
  if (const auto* object = value.get_if<BsonValue::Object>()) {
    BsonValue::Object out;
    out.fields.reserve(object->fields.size());
    for (const auto& field : object->fields) {
      out.fields.push_back(BsonField{redact(field.name), redact_value(field.value)});
    }
    return out;
  }
  if (const auto* array = value.get_if<BsonValue::Array>()) {
    BsonValue::Array out;
    out.values.reserve(array->values.size());
    for (const auto& element : array->values) out.values.push_back(redact_value(element));
    return out;
  }
  return value;
}

Result<std::string> direct_uri(std::string_view saved_uri, std::string_view member,
                               const ParsedOptions& options) {
  if (member.empty()) return fail(std::string(kInvalidMember));
  for (std::size_t at = 0; at < member.size();) {
    auto [c, length] = decode_utf8(member, at);
    if (is_white_space(c) || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') {
      return fail(std::string(kInvalidMember));
    }
    at += length;
  }
  const std::size_t scheme_end = saved_uri.find("://");
  if (scheme_end == std::string_view::npos) return fail(std::string(kInvalidUri));
  const std::string_view after = saved_uri.substr(scheme_end + 3);
  const std::size_t authority_end = std::min(after.find('/'), after.find('?'));
  const std::string_view authority = after.substr(0, authority_end);
  const std::size_t at_sign = authority.rfind('@');
  const bool has_user = at_sign != std::string_view::npos;
  const std::string_view user_info = has_user ? authority.substr(0, at_sign) : std::string_view();

  std::string_view rest =
      authority_end == std::string_view::npos ? std::string_view() : after.substr(authority_end);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const std::size_t question = rest.find('?');
  const std::string_view path = rest.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);

  static constexpr std::string_view kDropped[] = {
      "replicaset",     "srvmaxhosts",      "loadbalanced",       "readpreference",
      "srvservicename", "directconnection", "readpreferencetags", "maxstalenessseconds"};
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t amp = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const std::string key = ascii_lower(piece.substr(0, piece.find('=')));
    if (std::find(std::begin(kDropped), std::end(kDropped), key) != std::end(kDropped)) continue;
    pieces.emplace_back(piece);
  }
  const auto any_begins = [&](std::string_view prefix) {
    return std::any_of(pieces.begin(), pieces.end(), [&](const std::string& piece) {
      return starts_with_ascii_ci(piece, prefix);
    });
  };
  if (!any_begins("authsource=") && options.credential && options.auth_source) {
    pieces.push_back("authSource=" + encode(*options.auth_source));
  }
  if (saved_uri.starts_with("mongodb+srv://") && !any_begins("tls=") && !any_begins("ssl=")) {
    pieces.push_back(options.tls ? "tls=true" : "tls=false");
  }
  pieces.emplace_back("directConnection=true");
  pieces.emplace_back("readPreference=secondaryPreferred");

  std::string out = "mongodb://";
  if (has_user) {
    out += user_info;
    out += '@';
  }
  out += member;
  out += '/';
  out += path;
  out += '?';
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '&';
    out += pieces[i];
  }
  return out;
}

std::string_view hook_script() { return kHook; }

namespace {

// A fixed script with its placeholders put in, each where it stands.
void put_in(std::string& out, std::string_view text,
            std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  for (std::size_t at = 0;;) {
    std::size_t found = std::string_view::npos;
    std::pair<std::string_view, std::string_view> value;
    for (const auto& candidate : values) {
      const std::size_t here = text.find(candidate.first, at);
      if (here < found) {
        found = here;
        value = candidate;
      }
    }
    out += text.substr(at, found - at);
    if (found == std::string_view::npos) return;
    out += value.second;
    at = found + value.first.size();
  }
}

}  // namespace

std::string bootstrap(std::string_view uri, std::string_view database, std::string_view nonce,
                      std::string_view mark, std::string_view script) {
  std::string out = "try { globalThis.db = connect(";
  out += json_string(uri);
  out += ").getSiblingDB(";
  out += json_string(database);
  out += "); } catch (_) { print('";
  out += kConnectFailedLine;
  out += "'); quit(1); }\n";
  put_in(out, kHook, {{"NONCE", json_string(nonce)}});
  // The runner as its file stands, in a function of its own, given its input
  // as one JSON object.
  static const std::string parser = json_string(parser_source());
  out += "((module) => {\n";
  out += runner_source();
  out += "\nreturn module.exports;\n})({ exports: {} }).start(globalThis, { \"source\": ";
  out += json_string(script);
  out += ", \"mark\": ";
  out += json_string(mark);
  out += ", \"parser\": ";
  out += parser;
  out += " });\n";
  return out;
}

std::optional<RunnerMark> take_mark(std::string& output, std::string_view key) {
  const std::string start = "\x02" + std::string(key) + "#";
  const std::size_t begin = output.find(start);
  if (begin == std::string::npos) return std::nullopt;
  const std::size_t kind = begin + start.size();
  const std::size_t end = output.find('\x03', kind);
  if (end == std::string::npos || end < kind + 2 || end - kind > 10) return std::nullopt;
  std::size_t line = 0;
  for (std::size_t i = kind + 1; i < end; ++i) {
    if (output[i] < '0' || output[i] > '9') return std::nullopt;
    line = line * 10 + static_cast<std::size_t>(output[i] - '0');
  }
  RunnerMark mark{std::nullopt, line};
  switch (output[kind]) {
    case 'u':
      mark.not_run = unfinished_message(line);
      break;
    case 's':
      mark.not_run = syntax_error_message(line);
      break;
    case 'x':
      mark.not_run = std::string(kCannotRunWhole);
      break;
    case 'e':
      break;
    default:
      return std::nullopt;
  }
  output.erase(begin, end + 1 - begin);
  return mark;
}

std::string unfinished_message(std::size_t line) {
  return "The script ends inside an unfinished statement that begins on line " +
         std::to_string(line) +
         "; none of the script ran. Look for a missing closing bracket, parenthesis or "
         "quote.";
}

std::string syntax_error_message(std::size_t line) {
  return "The script has a syntax error in the statement that begins on line " +
         std::to_string(line) +
         "; none of the script ran. Look there for a misspelt word or a missing or extra "
         "bracket, comma or quote.";
}

std::optional<std::vector<driver::Document>> decode_documents(std::string_view array_json) {
  // One parse of the whole list: each element must come back a document (an
  // Extended JSON wrapper such as {"$oid": …} becomes its value and fails).
  std::string wrapped = "{\"d\":";
  wrapped += array_json;
  wrapped += "}";
  auto parsed = driver::Document::from_json(wrapped);
  if (!parsed) return std::nullopt;
  bson_iter_t iter;
  bson_iter_t child;
  if (!bson_iter_init_find(&iter, &parsed->get(), "d") || !BSON_ITER_HOLDS_ARRAY(&iter) ||
      !bson_iter_recurse(&iter, &child)) {
    return std::nullopt;
  }
  std::vector<driver::Document> out;
  while (bson_iter_next(&child)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&child)) return std::nullopt;
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    bson_iter_document(&child, &length, &data);
    bson_t inner;
    if (data == nullptr || !bson_init_static(&inner, data, length)) return std::nullopt;
    out.emplace_back(inner);
  }
  return out;
}

std::vector<RawSegment> split_output(std::string_view output, std::string_view nonce) {
  const std::string start = "\x02" + std::string(nonce) + ":";
  constexpr char kEnd = '\x03';
  std::vector<RawSegment> list;
  std::string pending;
  const auto close = [&] {
    if (!pending.empty()) list.push_back(RawSegment{false, std::move(pending), {}, false, false});
    pending.clear();
  };
  std::size_t at = 0;
  while (true) {
    const std::size_t begin = output.find(start, at);
    if (begin == std::string_view::npos) {
      pending += output.substr(at);
      close();
      return list;
    }
    pending += output.substr(at, begin - at);
    const std::size_t content_begin = begin + start.size();
    const std::size_t end = output.find(kEnd, content_begin);
    if (end == std::string_view::npos) {
      pending += output.substr(content_begin);
      close();
      return list;
    }
    const std::string_view content = output.substr(content_begin, end - content_begin);
    at = end + 1;

    json::error_code ec;
    const json::value frame = json::parse(json::string_view(content.data(), content.size()), ec);
    const json::object* object = ec ? nullptr : frame.if_object();
    const json::value* documents = object ? object->if_contains("documents") : nullptr;
    const json::value* single = object ? object->if_contains("single") : nullptr;
    const json::value* more = object ? object->if_contains("more") : nullptr;
    std::optional<std::vector<driver::Document>> decoded;
    if (documents && documents->is_array() && single && single->is_bool() && more &&
        more->is_bool()) {
      decoded = decode_documents(json::serialize(*documents));
    }
    if (!decoded) {
      pending += content;
      continue;
    }
    close();
    list.push_back(RawSegment{true, {}, std::move(*decoded), single->get_bool(), more->get_bool()});
  }
}

std::string pretty_relaxed(const std::vector<driver::Document>& documents, bool single) {
  std::string compact;
  if (single) {
    if (documents.empty()) {
      compact = "null";
    } else {
      write_relaxed_document(compact, documents.front().get(), false);
    }
  } else {
    compact.push_back('[');
    for (std::size_t i = 0; i < documents.size(); ++i) {
      if (i > 0) compact.push_back(',');
      write_relaxed_document(compact, documents[i].get(), false);
    }
    compact.push_back(']');
  }
  return indent_json(compact);
}

Rendered render_output(const std::vector<RawSegment>& raw, std::string_view errors,
                       const Secrets& secrets) {
  Rendered out;
  const auto push_text = [&](const std::string& text) {
    if (text.empty()) return;
    out.output += text;
    if (!out.segments.empty() && !out.segments.back().documents) {
      out.segments.back().text += text;
    } else {
      out.segments.push_back(Segment{false, text, {}, false, false});
    }
  };
  for (const auto& segment : raw) {
    if (!segment.documents) {
      push_text(secrets.redact(segment.text));
      continue;
    }
    std::vector<BsonValue> values;
    bool converted = true;
    for (const auto& document : segment.values) {
      auto value = native::from_native(document.get());
      if (!value) {
        converted = false;
        break;
      }
      values.push_back(secrets.redact_value(*value));
    }
    if (converted) {
      std::vector<driver::Document> natives;
      for (const auto& value : values) {
        auto native = native::to_document(value);
        if (native) natives.emplace_back(*native->get());
      }
      out.output += pretty_relaxed(natives, segment.single) + "\n";
      out.segments.push_back(Segment{true, {}, std::move(values), segment.single, segment.more});
    } else {
      push_text(secrets.redact(pretty_relaxed(segment.values, segment.single) + "\n"));
    }
  }
  push_text(secrets.redact(errors));
  return out;
}

Targets targets_from_hello(const bson_t& hello) {
  Targets targets;
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, &hello, "setName") && BSON_ITER_HOLDS_UTF8(&iter)) {
    targets.set_name = bson_iter_utf8(&iter, nullptr);
  }
  if (!targets.set_name) return targets;
  std::string primary;
  if (bson_iter_init_find(&iter, &hello, "primary") && BSON_ITER_HOLDS_UTF8(&iter)) {
    std::uint32_t length = 0;
    const char* text = bson_iter_utf8(&iter, &length);
    primary.assign(text, length);
  }
  for (const char* list : {"hosts", "passives"}) {
    bson_iter_t child;
    if (!bson_iter_init_find(&iter, &hello, list) || !BSON_ITER_HOLDS_ARRAY(&iter) ||
        !bson_iter_recurse(&iter, &child)) {
      continue;
    }
    while (bson_iter_next(&child)) {
      if (!BSON_ITER_HOLDS_UTF8(&child)) continue;
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&child, &length);
      std::string host(text, length);
      const bool taken = std::any_of(targets.members.begin(), targets.members.end(),
                                     [&](const Member& member) { return member.host == host; });
      if (taken) continue;
      const bool is_primary = host == primary;
      targets.members.push_back(Member{std::move(host), is_primary});
    }
  }
  return targets;
}

std::string Targets::to_json() const {
  std::string out = "{\"setName\":";
  out += set_name ? json_string(*set_name) : "null";
  out += ",\"members\":[";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"host\":" + json_string(members[i].host) + ",\"role\":";
    out += members[i].primary ? "\"primary\"}" : "\"secondary\"}";
  }
  out += "]}";
  return out;
}

}  // namespace velnor::shell
