// Binary payloads as text: strict base64, MD5 digests, UUID payloads and the
// byte orders of legacy (subtype 3) UUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace velnor::binary {

inline constexpr std::string_view kInvalidBase64 = "binary value must be valid base64";
inline constexpr std::string_view kUuidPayloadLength =
    "UUID binary values must contain exactly 16 bytes";
inline constexpr std::string_view kInvalidUuidText =
    "UUID must contain exactly 32 hexadecimal characters";
inline constexpr std::string_view kInvalidMd5 =
    "MD5 requires an existing digest of exactly 32 hexadecimal digits; it does not hash text";

using Bytes16 = std::array<std::uint8_t, 16>;

// Standard alphabet with "=" padding; the empty payload is the empty text.
std::string encode_base64(std::string_view bytes);
void append_base64(std::string& out, std::string_view bytes);
// Writes base64_length(bytes.size()) characters to `out`.
void write_base64(char* out, std::string_view bytes);
std::size_t base64_length(std::size_t byte_count);
// Refuses anything but canonical padded base64: no white space, "=" only as
// the final padding, and zero low bits in the last character.
Result<std::string> decode_base64(std::string_view text);
Result<std::string> normalize_base64(std::string_view text);

Result<Bytes16> md5_to_bytes(std::string_view text);
std::string md5_from_bytes(const Bytes16& bytes);
Result<std::string> normalize_md5(std::string_view text);

// Canonical UUID text of a 16-byte payload given as base64, in stored order.
Result<std::string> uuid_from_base64(std::string_view text);
// Base64 of the UUID's bytes reordered for a legacy representation:
// "csharp", "java", or anything else (as "python") for no reordering.
Result<std::string> legacy_uuid_to_base64(std::string_view uuid_text,
                                          std::string_view representation);
// The "csharp" order: bytes 0-3, 4-5 and 6-7 reversed. Its own inverse.
Bytes16 csharp_order(const Bytes16& bytes);
Bytes16 java_order(const Bytes16& bytes);

// Lower-case hexadecimal digits, two per byte.
void append_hex(std::string& out, const std::uint8_t* bytes, std::size_t count);
void write_hex(char* out, const std::uint8_t* bytes, std::size_t count);
// Decodes exactly `count` bytes from 2*count hexadecimal digits.
bool decode_hex(std::string_view text, std::uint8_t* bytes, std::size_t count);

}  // namespace velnor::binary
