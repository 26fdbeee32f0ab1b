/*
 * Draws random UUIDs from libuuid and checks UUID text character by character, without parsing it.
 */
#include "ids.hpp"

#include <uuid/uuid.h>

namespace velnor::ids {

std::string new_uuid_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  // Room for 36 characters and the terminating NUL.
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

// Index 14 holds the version digit and index 19 the variant digit; upper-case text fails.
bool is_uuid_v4(std::string_view text) {
  return is_canonical_uuid(text) && text[14] == '4' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

}  // namespace velnor::ids
