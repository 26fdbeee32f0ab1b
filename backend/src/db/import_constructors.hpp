// The shell-style value constructors of import files (ObjectId(…),
// ISODate(…), LUUID(…) and their kin): each call outside double-quoted
// strings is rewritten into compact canonical Extended JSON before the
// record is parsed, so files written by hand import like exported ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace velnor::import_constructors {

// The byte order legacy UUID constructors (LUUID) are given.
enum class LegacyRepresentation : std::uint8_t { CSharp, Java, Python };

inline constexpr std::string_view kInvalidUtf8 = "Invalid UTF-8 document.";
inline constexpr std::string_view kUnclosedString = "Unclosed string in import.";
inline constexpr std::string_view kUnsupported = "Unsupported BSON constructor in import.";
inline constexpr std::string_view kBadArguments = "Invalid BSON constructor arguments.";
inline constexpr std::string_view kUnclosedCall = "Unclosed BSON constructor.";
inline constexpr std::string_view kBadValue = "Invalid BSON constructor value in import.";
inline constexpr std::string_view kBadBson = "Invalid BSON value in import.";

// The text with every constructor call replaced by its value's canonical
// Extended JSON; every call is evaluated at the same UTC instant.
Result<std::string> normalize(std::string_view text, LegacyRepresentation representation);

}  // namespace velnor::import_constructors
