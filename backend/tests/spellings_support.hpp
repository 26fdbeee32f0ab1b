// How JSON, the MongoDB Shell's display and JavaScript's escape() spell a
// text, for the tests that look for a secret in every spelling a script can
// print.
#pragma once

#include <boost/json.hpp>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor::test {

// The characters of UTF-8 text, each with its bytes.
inline std::vector<std::pair<char32_t, std::string>> characters(std::string_view text) {
  std::vector<std::pair<char32_t, std::string>> out;
  for (std::size_t at = 0; at < text.size();) {
    const auto b = static_cast<unsigned char>(text[at]);
    const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
      c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    out.emplace_back(c, std::string(text.substr(at, length)));
    at += length;
  }
  return out;
}

// `digits` lower-case hexadecimal digits.
inline std::string hex(std::uint32_t value, int digits) {
  std::string out;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += "0123456789abcdef"[(value >> shift) & 0xF];
  }
  return out;
}

// JSON.stringify's string without its quotes.
inline std::string json_inner(std::string_view text) {
  const std::string quoted = boost::json::serialize(boost::json::string(text));
  return quoted.substr(1, quoted.size() - 2);
}

// The shell's display of a string inside an object, without its single
// quotes: a backslash and a single quote escaped.
inline std::string shell_inner(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

// JavaScript's escape(): letters, digits and "@*_+-./" kept, every other
// UTF-16 code unit below U+0100 as "%" and two upper-case digits (the code
// point, not its UTF-8 bytes), every one above as "%u" and four.
inline std::string js_escape(std::string_view text) {
  static constexpr std::string_view kKept = "@*_+-./";
  std::string out;
  const auto unit = [&out](std::uint32_t u) {
    std::string digits = u < 0x100 ? hex(u, 2) : "u" + hex(u, 4);
    for (char& c : digits) c = c == 'u' ? c : static_cast<char>(std::toupper(c));
    out += "%" + digits;
  };
  for (const auto& [c, bytes] : characters(text)) {
    if (c < 0x80 && (std::isalnum(static_cast<unsigned char>(c)) ||
                     kKept.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += bytes;
    } else if (c < 0x10000) {
      unit(c);
    } else {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

}  // namespace velnor::test
