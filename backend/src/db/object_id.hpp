// ObjectId texts: exactly 24 hexadecimal digits, canonical in lower case.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace velnor::object_id {

inline constexpr std::string_view kInvalidObjectId =
    "ObjectId must contain exactly 24 hexadecimal characters";

using Bytes12 = std::array<std::uint8_t, 12>;

Result<Bytes12> encode_object_id(std::string_view text);
std::string format_object_id(const Bytes12& bytes);
Result<std::string> normalize_object_id(std::string_view text);

}  // namespace velnor::object_id
