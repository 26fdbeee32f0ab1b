/*
 * Checks database and collection names, matches a typed confirmation against them, and interprets
 * what the server says about a namespace. A name is decoded one code point at a time, and the
 * first bad sequence or forbidden character ends the check with a refusal. Validation adds the
 * reserved names and the confirmation to those spelling rules and folds each failure into one
 * fixed text. The remaining functions read a command's reply, take a drop's claim and judge a
 * listed collection; none keeps state between calls.
 */
#include "db/namespaces.hpp"

#include <cstdint>

#include "db/write_outcome.hpp"
#include "ids.hpp"

namespace velnor {

namespace namespaces {

// Needs `at` below the text's size, since the lead byte is read unchecked. `at` moves only on
// success. For C3 A9 the lead leaves 3, and (3 << 6) | 0x29 gives U+00E9 with `at` two further on.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  // Must come before the loop, which reads the continuation bytes without a bounds check of its
  // own.
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  // `least` catches overlong forms: C0 AF would decode to 0x2F, a slash, but is below 0x80 and so
  // refused. Surrogates and values past U+10FFFF are not valid UTF-8 either.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  at += length;
  return cp;
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool equals_ascii_folded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

namespace {

bool forbidden_in_database(char32_t cp) {
  switch (cp) {
    case U'/':
    case U'\\':
    case U'.':
    case U'"':
    case U'$':
    case U'*':
    case U'<':
    case U'>':
    case U':':
    case U'|':
    case U'?':
      return true;
    default:
      return false;
  }
}

// Every character of `text` passes `allowed`, and the text is UTF-8.
template <typename Allowed>
bool all_characters(std::string_view text, Allowed allowed) {
  // An empty text passes, so callers test for emptiness themselves.
  std::size_t at = 0;
  while (at < text.size()) {
    auto cp = next_code_point(text, at);
    if (!cp || is_control(*cp) || is_white_space(*cp) || !allowed(*cp)) return false;
  }
  return true;
}

// The database is compared with ASCII case folded, so "Admin" is reserved too, while the
// collection prefix must match exactly. A name shorter than the prefix is fine, because substr
// clips its length.
bool reserved(std::string_view database, std::optional<std::string_view> collection) {
  for (std::string_view internal : {"admin", "local", "config"}) {
    if (equals_ascii_folded(database, internal)) return true;
  }
  return collection && collection->substr(0, 7) == "system.";
}

bool acceptable(std::string_view database, std::optional<std::string_view> collection,
                std::optional<std::string_view> confirmation) {
  if (!well_formed(database, collection) || reserved(database, collection)) return false;
  if (confirmation) {
    if (collection) {
      // The length is compared first so that the index and both substr calls stay in range. For
      // "db" and "coll" it must be 2 + 1 + 4 = 7.
      if (confirmation->size() != database.size() + 1 + collection->size() ||
          confirmation->substr(0, database.size()) != database ||
          (*confirmation)[database.size()] != '.' ||
          confirmation->substr(database.size() + 1) != *collection) {
        return false;
      }
    } else if (*confirmation != database) {
      return false;
    }
  }
  return true;
}

bool has_member(const bson_t& doc, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, &doc, key);
}

}  // namespace

bool well_formed(std::string_view database, std::optional<std::string_view> collection) {
  if (database.empty() || database.size() > kMaxDatabaseBytes) return false;
  if (!all_characters(database, [](char32_t cp) { return !forbidden_in_database(cp); })) {
    return false;
  }
  if (collection) {
    const std::string_view name = *collection;
    if (name.empty()) return false;
    // Counted in bytes, with the joining dot: a 63-byte database leaves 171 bytes for the
    // collection.
    if (database.size() + 1 + name.size() > kMaxNamespaceBytes) return false;
    if (name.front() == '.' || name.back() == '.') return false;
    if (!all_characters(name, [](char32_t cp) { return cp != U'$'; })) return false;
  }
  return true;
}

Status validate(std::string_view database, std::optional<std::string_view> collection,
                std::optional<std::string_view> confirmation) {
  if (!acceptable(database, collection, confirmation)) return fail(std::string(kFailed));
  return {};
}

WriteOutcome outcome(const Result<driver::Document, driver::Error>& reply) {
  // A namespace can appear or vanish between the caller's lookup and the command, so the server's
  // own answer may still be a conflict.
  return write_outcome::read(reply, {26, 48});
}

Result<Held> claim_drop(const JobClaims& claims, std::string_view id, std::string_view database,
                        std::optional<std::string_view> collection) {
  Claim claim;
  claim.writes.push_back(Resource::namespace_(id, database, collection));
  return claims.acquire(ids::new_uuid_v4(), std::move(claim));
}

// Anything missing or of another BSON type counts as unsupported, so an unfamiliar entry is
// refused, not renamed.
bool rename_supported(const bson_t& entry) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &entry, "type") || !BSON_ITER_HOLDS_UTF8(&it)) return false;
  std::uint32_t length = 0;
  const char* type = bson_iter_utf8(&it, &length);
  if (std::string_view(type, length) != "collection") return false;
  if (!bson_iter_init_find(&it, &entry, "options") || !BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
  std::uint32_t size = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&it, &size, &data);
  bson_t options;
  // `options` only borrows the bytes of `entry`, so it needs no destroy and must not outlive it.
  if (!bson_init_static(&options, data, size)) return false;
  // Presence alone decides; the member's value is not looked at.
  return !has_member(options, "timeseries") && !has_member(options, "encryptedFields");
}

}  // namespace namespaces

}  // namespace velnor
