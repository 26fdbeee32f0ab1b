// The marker that opens every refusal of write protection inside the
// program, and the refusal's words for the user. The marker lets a caller
// tell protection's refusal from other failures; it never reaches the page.
#pragma once

#include <string>
#include <string_view>

namespace velnor::write_policy {

inline constexpr std::string_view kMarker = "WRITE_PROTECTED:";

// The refusal without the marker and the white space after it; any other
// text unchanged.
inline std::string reason(std::string_view refusal) {
  if (refusal.starts_with(kMarker)) refusal.remove_prefix(kMarker.size());
  while (!refusal.empty() && (refusal.front() == ' ' || refusal.front() == '\t')) {
    refusal.remove_prefix(1);
  }
  return std::string(refusal);
}

}  // namespace velnor::write_policy
