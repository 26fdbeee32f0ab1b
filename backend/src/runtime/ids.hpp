// Random version-4 UUIDs in lower-case hyphenated text, and the check of such texts.
#pragma once

#include <string>
#include <string_view>

namespace velnor::ids {

std::string new_uuid_v4();
// Lower-case hexadecimal in 8-4-4-4-12 groups, any version.
bool is_canonical_uuid(std::string_view text);
// True for a lower-case hyphenated version-4 UUID text.
bool is_uuid_v4(std::string_view text);
// The standard text forms of a UUID of any version: 32 hexadecimal digits,
// with or without the hyphens of the 8-4-4-4-12 groups, optionally in braces
// or after "urn:uuid:"; letters (the prefix's too) in either case.
bool is_uuid_text(std::string_view text);

}  // namespace velnor::ids
