/*
 * Rewrites shell-style constructor calls in import text into Extended JSON in one left-to-right
 * pass, copying everything else byte for byte. Double-quoted strings go through whole, so a call
 * written inside one is left alone. A word followed by a parenthesis must be a known name; its
 * flat argument list is cut out, then parsed as a query expression, turned into BSON and written
 * back as text. The first failure ends the pass with an error and the output built so far is
 * dropped.
 */
#include "db/import_constructors.hpp"

#include <bson/bson.h>

#include <array>
#include <chrono>

#include "db/bson_value.hpp"
#include "db/extended_json.hpp"
#include "db/native.hpp"
#include "db/query.hpp"

namespace velnor::import_constructors {

namespace {

// Matched exactly, case included: "LUUID" and "luuid" are accepted, "Luuid" is not.
constexpr std::array<std::string_view, 25> kNames = {
    "ObjectId", "ISODate", "Date",   "DateMillis", "Timestamp", "UUID",       "uuid",
    "LUUID",    "luuid",   "CSUUID", "csuuid",     "JUUID",     "juuid",      "PYUUID",
    "pyuuid",   "BinData", "Binary", "MD5",        "md5",       "Decimal128", "Long",
    "Double",   "RegExp",  "MinKey", "MaxKey"};

bool letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view legacy_name(LegacyRepresentation representation) {
  switch (representation) {
    case LegacyRepresentation::Java:
      return "JUUID";
    case LegacyRepresentation::Python:
      return "PYUUID";
    case LegacyRepresentation::CSharp:
      break;
  }
  return "CSUUID";
}

Error text(std::string_view message) { return fail(std::string(message)); }

// The call's value as compact canonical Extended JSON, appended to `out`.
Status evaluate(std::string_view call, query::Instant now, std::string& out) {
  // The call goes from query expression to native value to a one-field holder document, because
  // the writer reads from a BSON iterator.
  auto parsed = query::parse_query_expression_at(call, now);
  if (!parsed) return text(kBadValue);
  auto value = native::to_native(*parsed);
  if (!value) return text(kBadBson);
  bson_t holder = BSON_INITIALIZER;
  bson_append_value(&holder, "v", 1, &value->get());
  bson_iter_t iter;
  extended_json::TextBuffer buffer;
  const bool written =
      bson_iter_init_find(&iter, &holder, "v") && extended_json::write_value(buffer, iter);
  // Freed before the result is checked, so the failure path releases the holder too.
  bson_destroy(&holder);
  if (!written) return text(kBadBson);
  out.append(buffer.view());
  return {};
}

}  // namespace

Result<std::string> normalize(std::string_view text_in, LegacyRepresentation representation) {
  if (!bson_value::valid_utf8(text_in)) return text(kInvalidUtf8);
  std::string out;
  out.reserve(text_in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text_in.data());
  const std::size_t size = text_in.size();
  std::optional<query::Instant> now;
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = p[i];
    if (c == '"') {
      const std::size_t start = i++;
      bool closed = false;
      while (i < size) {
        // An escape skips two bytes, so \" does not end the string. A backslash as the last byte
        // moves i past the end, which leaves closed false and returns before the substr below.
        if (p[i] == '\\') {
          i += 2;
          continue;
        }
        if (p[i++] == '"') {
          closed = true;
          break;
        }
      }
      if (!closed) return text(kUnclosedString);
      out.append(text_in.substr(start, i - start));
      continue;
    }
    if (!letter(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Words without a parenthesis pass unchanged: true, null, or the e5 of 1e5.
    const std::size_t start = i;
    while (i < size && (letter(p[i]) || digit(p[i]))) ++i;
    const std::string_view name = text_in.substr(start, i - start);
    std::size_t open = i;
    while (open < size && space(p[open])) ++open;
    if (open >= size || p[open] != '(') {
      out.append(name);
      continue;
    }
    bool known = false;
    for (auto n : kNames) known = known || n == name;
    if (!known) return text(kUnsupported);
    // The arguments: up to the first closing parenthesis outside quotes.
    std::size_t j = open + 1;
    bool closed = false;
    while (j < size) {
      const unsigned char a = p[j];
      if (a == '"' || a == '\'') {
        ++j;
        bool ended = false;
        while (j < size) {
          if (p[j] == '\\') {
            j += 2;
            continue;
          }
          if (p[j++] == a) {
            ended = true;
            break;
          }
        }
        if (!ended) return text(kUnclosedString);
        continue;
      }
      // Arguments are flat: ISODate(Date()) is refused at its second parenthesis, while a bracket
      // inside quotes was already skipped above.
      if (a == '(' || a == '[' || a == '{') return text(kBadArguments);
      ++j;
      if (a == ')') {
        closed = true;
        break;
      }
    }
    if (!closed) return text(kUnclosedCall);
    // LUUID("x") with Java becomes JUUID("x"); whitespace between name and parenthesis is dropped
    // because the copy starts at open.
    std::string call(name == "LUUID" || name == "luuid" ? legacy_name(representation) : name);
    call.append(text_in.substr(open, j - open));
    // One instant for every call of the record.
    if (!now)
      now =
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    if (auto done = evaluate(call, *now, out); !done) return done.take_error();
    i = j;
  }
  return out;
}

}  // namespace velnor::import_constructors
