/*
 * Converts ObjectId texts to their 12 bytes and back; normalizing goes through the bytes, so texts
 * that stand for the same bytes come out identical, in the form format_object_id writes.
 */
#include "db/object_id.hpp"

#include "db/binary.hpp"

namespace velnor::object_id {

Result<Bytes12> encode_object_id(std::string_view text) {
  Bytes12 bytes;
  if (!binary::decode_hex(text, bytes.data(), bytes.size())) {
    return fail(std::string(kInvalidObjectId));
  }
  return bytes;
}

std::string format_object_id(const Bytes12& bytes) {
  std::string out;
  binary::append_hex(out, bytes.data(), bytes.size());
  return out;
}

Result<std::string> normalize_object_id(std::string_view text) {
  auto bytes = encode_object_id(text);
  if (!bytes) return std::move(bytes).take_error();
  return format_object_id(*bytes);
}

}  // namespace velnor::object_id
