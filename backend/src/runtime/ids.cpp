/*
 * Makes random version 4 UUID texts and checks texts at three levels of strictness: lower-case
 * hyphenated, the same with version and variant digits, and a looser check that takes either case
 * and other spellings.
 */
#include "ids.hpp"

#include <uuid/uuid.h>

namespace velnor::ids {

std::string new_uuid_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters plus the terminating zero that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool is_uuid_v4(std::string_view text) {
  // The canonical check must come first: it proves 36 characters, so indexes 14 (version) and 19
  // (variant bits 10xx, hence 8 to b) exist.
  return is_canonical_uuid(text) && text[14] == '4' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 45) {
    constexpr std::string_view kPrefix = "urn:uuid:";
    for (std::size_t i = 0; i < kPrefix.size(); ++i) {
      const char c = text[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kPrefix[i]) return false;
    }
    text.remove_prefix(kPrefix.size());
  }
  // Both wrapped forms arrive here with 36 characters (38 - 2, 45 - 9), so 32 bare digits pass
  // only unwrapped.
  if (text.size() == 32) {
    for (char c : text)
      if (!is_hex(c)) return false;
    return true;
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace velnor::ids
