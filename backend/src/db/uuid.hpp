// UUID texts: 32 hexadecimal digits with hyphens anywhere, canonical as
// lower-case 8-4-4-4-12.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace velnor::uuid {

inline constexpr std::string_view kInvalidUuid =
    "UUID must contain exactly 32 hexadecimal characters";

using Bytes16 = std::array<std::uint8_t, 16>;

// Every "-" is dropped first; the rest must be 32 hexadecimal digits.
Result<Bytes16> encode_uuid(std::string_view text);
std::string format_uuid(const Bytes16& bytes);
void append_uuid(std::string& out, const std::uint8_t* bytes);
// Writes the 36 characters of the canonical text to `out`.
void write_uuid(char* out, const std::uint8_t* bytes);
Result<std::string> normalize_uuid(std::string_view text);

}  // namespace velnor::uuid
