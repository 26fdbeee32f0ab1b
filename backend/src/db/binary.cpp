/*
 * Converts binary payloads to and from text: padded base64, lower-case hexadecimal, MD5 digests
 * and UUIDs. The append functions grow a string by the exact text length and hand the new area to
 * the matching write function, which does no bounds check of its own. Decoders refuse bad input
 * through a failed Result or a false return. The MD5 and UUID functions are built on these codecs,
 * so a payload passes through a Bytes16 between its two text forms.
 */
#include "db/binary.hpp"

#include <cstring>

#include "db/uuid.hpp"
#include "hex.hpp"

namespace velnor::binary {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet, built at compile time: 'A' gives 0, '/' gives 63, and characters outside
// the alphabet, '=' among them, give -1.
struct DecodeTable {
  std::int8_t value[256];
  constexpr DecodeTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
};
constexpr DecodeTable kDecode;

}  // namespace

// Rounds up to whole groups of three: 0 bytes give 0, 1 to 3 bytes give 4, and 4 bytes give 8.
std::size_t base64_length(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

void append_base64(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  out.resize(start + base64_length(bytes.size()));
  write_base64(out.data() + start, bytes);
}

void write_base64(char* dst, std::string_view bytes) {
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  while (n >= 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E,
    // giving 19, 22, 5 and 46, hence "TWFu".
    const std::uint32_t v = (src[0] << 16) | (src[1] << 8) | src[2];
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = kAlphabet[(v >> 6) & 63];
    dst[3] = kAlphabet[v & 63];
    src += 3;
    dst += 4;
    n -= 3;
  }
  // The unused low bits of the last character come out as zero, which decode_base64 insists on:
  // the single byte "M" becomes "TQ==".
  if (n == 1) {
    const std::uint32_t v = src[0] << 16;
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = '=';
    dst[3] = '=';
  } else if (n == 2) {
    const std::uint32_t v = (src[0] << 16) | (src[1] << 8);
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = kAlphabet[(v >> 6) & 63];
    dst[3] = '=';
  }
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail(std::string(kInvalidBase64));
  std::string out;
  if (text.empty()) return out;
  std::size_t padding = 0;
  // The text has at least four characters here, so looking at the last but one stays in range.
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(text.size() / 4 * 3 - padding);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  // A padded last group stays out of the loop, where its '=' would decode to -1 and be refused
  // like an '=' anywhere else.
  const std::size_t full_groups = text.size() / 4 - (padding ? 1 : 0);
  for (std::size_t g = 0; g < full_groups; ++g, src += 4, dst += 3) {
    const int a = kDecode.value[src[0]], b = kDecode.value[src[1]];
    const int c = kDecode.value[src[2]], d = kDecode.value[src[3]];
    // -1 has all bits set, so the combined value is negative as soon as one character is invalid.
    if ((a | b | c | d) < 0) return fail(std::string(kInvalidBase64));
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    dst[0] = static_cast<unsigned char>(v >> 16);
    dst[1] = static_cast<unsigned char>(v >> 8);
    dst[2] = static_cast<unsigned char>(v);
  }
  if (padding == 2) {
    const int a = kDecode.value[src[0]], b = kDecode.value[src[1]];
    // The low four bits of b belong to no byte. If they were ignored, "TQ==" and "TR==" would both
    // decode to "M".
    if ((a | b) < 0 || (b & 0x0f) != 0) return fail(std::string(kInvalidBase64));
    dst[0] = static_cast<unsigned char>((a << 2) | (b >> 4));
  } else if (padding == 1) {
    const int a = kDecode.value[src[0]], b = kDecode.value[src[1]], c = kDecode.value[src[2]];
    if ((a | b | c) < 0 || (c & 0x03) != 0) return fail(std::string(kInvalidBase64));
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
    dst[0] = static_cast<unsigned char>(v >> 16);
    dst[1] = static_cast<unsigned char>(v >> 8);
  }
  return out;
}

Result<std::string> normalize_base64(std::string_view text) {
  auto bytes = decode_base64(text);
  if (!bytes) return std::move(bytes).take_error();
  // Every accepted text is already canonical.
  return std::string(text);
}

void append_hex(std::string& out, const std::uint8_t* bytes, std::size_t count) {
  const std::size_t start = out.size();
  out.resize(start + 2 * count);
  write_hex(out.data() + start, bytes, count);
}

void write_hex(char* dst, const std::uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < count; ++i) {
    dst[2 * i] = kDigits[bytes[i] >> 4];
    dst[2 * i + 1] = kDigits[bytes[i] & 15];
  }
}

// The length is checked before anything is written, but a bad digit leaves the bytes before it
// already stored, so use `bytes` only after a true result.
bool decode_hex(std::string_view text, std::uint8_t* bytes, std::size_t count) {
  if (text.size() != 2 * count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const int high = hex::digit_value(text[2 * i]);
    const int low = hex::digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return true;
}

Result<Bytes16> md5_to_bytes(std::string_view text) {
  Bytes16 bytes;
  if (!decode_hex(text, bytes.data(), bytes.size())) return fail(std::string(kInvalidMd5));
  return bytes;
}

std::string md5_from_bytes(const Bytes16& bytes) {
  std::string out;
  append_hex(out, bytes.data(), bytes.size());
  return out;
}

// Goes through the bytes so that the result carries the lower-case digits of write_hex.
Result<std::string> normalize_md5(std::string_view text) {
  auto bytes = md5_to_bytes(text);
  if (!bytes) return std::move(bytes).take_error();
  return md5_from_bytes(*bytes);
}

Result<std::string> uuid_from_base64(std::string_view text) {
  auto bytes = decode_base64(text);
  if (!bytes) return std::move(bytes).take_error();
  if (bytes->size() != 16) return fail(std::string(kUuidPayloadLength));
  Bytes16 raw;
  std::memcpy(raw.data(), bytes->data(), 16);
  return uuid::format_uuid(raw);
}

Bytes16 csharp_order(const Bytes16& b) {
  return {b[3], b[2], b[1],  b[0],  b[5],  b[4],  b[7],  b[6],
          b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
}

// Reverses each 8-byte half on its own, so applying it twice restores the input.
Bytes16 java_order(const Bytes16& b) {
  return {b[7],  b[6],  b[5],  b[4],  b[3],  b[2],  b[1], b[0],
          b[15], b[14], b[13], b[12], b[11], b[10], b[9], b[8]};
}

Result<std::string> legacy_uuid_to_base64(std::string_view uuid_text,
                                          std::string_view representation) {
  auto bytes = uuid::encode_uuid(uuid_text);
  if (!bytes) return fail(std::string(kInvalidUuidText));
  // An unknown representation keeps this plain copy; the base64 text then holds the bytes in the
  // order encode_uuid gave them.
  Bytes16 ordered = *bytes;
  if (representation == "csharp") {
    ordered = csharp_order(*bytes);
  } else if (representation == "java") {
    ordered = java_order(*bytes);
  }
  return encode_base64(
      std::string_view(reinterpret_cast<const char*>(ordered.data()), ordered.size()));
}

}  // namespace velnor::binary
