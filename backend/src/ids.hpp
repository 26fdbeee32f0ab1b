// Random version-4 UUIDs in lower-case hyphenated text.
#pragma once

#include <string>
#include <string_view>

namespace velnor::ids {

std::string new_uuid_v4();
// True for a lower-case hyphenated version-4 UUID text.
bool is_uuid_v4(std::string_view text);

}  // namespace velnor::ids
