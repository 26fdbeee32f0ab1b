#include "db/documents.hpp"

namespace velnor::documents {

namespace {

constexpr const char* kInvalidDatabase = "invalid MongoDB database name";
constexpr const char* kInvalidCollection = "invalid MongoDB collection name";
constexpr const char* kInvalidLimit = "query limit must be between 1 and 100";

// Unicode White_Space, so that a name of only ideographic or no-break spaces
// counts as empty just like one of ASCII blanks.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one UTF-8 sequence at `i`; a malformed byte decodes as itself (never
// white space), which is all the emptiness test needs.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  if (lead < 0x80) {
    length = 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
  }
  if (length <= 1 || i + length > text.size()) {
    ++i;
    return lead < 0x80 ? lead : 0xFFFD;
  }
  char32_t c = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return c;
}

bool blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_white_space(next_code_point(text, i))) return false;
  }
  return true;
}

}  // namespace

Status validate_database(std::string_view name) {
  if (name.size() > 63 || blank(name)) return fail(kInvalidDatabase);
  for (char c : name) {
    if (c == ' ' || c == '"' || c == '$' || c == '.' || c == '/' || c == '\\' || c == '\0')
      return fail(kInvalidDatabase);
  }
  return {};
}

Status validate_request(std::string_view database, std::string_view collection,
                        std::uint32_t limit) {
  if (auto checked = validate_database(database); !checked) return checked;
  if (blank(collection) || collection.find('\0') != std::string_view::npos ||
      collection.find('$') != std::string_view::npos ||
      database.size() + 1 + collection.size() >= 256)
    return fail(kInvalidCollection);
  if (limit < 1 || limit > 100) return fail(kInvalidLimit);
  return {};
}

}  // namespace velnor::documents
