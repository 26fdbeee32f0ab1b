/*
 * Turns UUID text into 16 bytes and back: both string-producing forms end in write_uuid's fixed
 * layout, and normalizing is a parse followed by a format.
 */
#include "db/uuid.hpp"

#include "db/binary.hpp"

namespace velnor::uuid {

Result<Bytes16> encode_uuid(std::string_view text) {
  char digits[32];
  std::size_t count = 0;
  for (char c : text) {
    if (c == '-') continue;
    // Checked before the store, so a 33rd character other than a hyphen is refused, not written
    // past the buffer.
    if (count == sizeof digits) return fail(std::string(kInvalidUuid));
    digits[count++] = c;
  }
  Bytes16 bytes;
  if (!binary::decode_hex(std::string_view(digits, count), bytes.data(), bytes.size())) {
    return fail(std::string(kInvalidUuid));
  }
  return bytes;
}

void write_uuid(char* out, const std::uint8_t* bytes) {
  // Groups of 4, 2, 2, 2 and 6 bytes at two digits each, with four hyphens, fill offsets 0 to 35.
  binary::write_hex(out, bytes, 4);
  out[8] = '-';
  binary::write_hex(out + 9, bytes + 4, 2);
  out[13] = '-';
  binary::write_hex(out + 14, bytes + 6, 2);
  out[18] = '-';
  binary::write_hex(out + 19, bytes + 8, 2);
  out[23] = '-';
  binary::write_hex(out + 24, bytes + 10, 6);
}

void append_uuid(std::string& out, const std::uint8_t* bytes) {
  const std::size_t start = out.size();
  out.resize(start + 36);
  write_uuid(out.data() + start, bytes);
}

std::string format_uuid(const Bytes16& bytes) {
  std::string out;
  out.reserve(36);
  append_uuid(out, bytes.data());
  return out;
}

Result<std::string> normalize_uuid(std::string_view text) {
  auto bytes = encode_uuid(text);
  if (!bytes) return std::move(bytes).take_error();
  return format_uuid(*bytes);
}

}  // namespace velnor::uuid
