// libFuzzer target over both entries of the value model. The first input byte
// picks the path: even bytes read the rest as tagged JSON text, odd bytes as
// a BSON document from a server. Any input gives a value or an error, never a
// crash or a stray read; accepted values obey the model's invariants.
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/bson_value.hpp"
#include "db/native.hpp"

namespace {

void tagged_json(std::string_view text) {
  auto value = velnor::bson_value::from_json_text(text);
  if (!value) {
    if (value.error().empty()) std::abort();
    return;
  }
  // Writing and reading back is a fixed point.
  const std::string json = velnor::bson_value::to_json(*value);
  auto again = velnor::bson_value::from_json_text(json);
  if (!again || velnor::bson_value::to_json(*again) != json) std::abort();
  // Conversion either refuses with a text or gives BSON that reads back.
  auto native = velnor::native::to_native(*value);
  if (!native) {
    if (native.error().empty()) std::abort();
    return;
  }
  if (!velnor::native::from_native(native->get())) std::abort();
}

void server_document(const std::uint8_t* data, std::size_t size) {
  bson_t doc;
  if (!bson_init_static(&doc, data, size)) return;
  auto value = velnor::native::from_native(doc);
  std::string direct;
  velnor::StringSink sink(direct);
  auto status = velnor::native::write_json(doc, sink);
  // The hot path and the conversion agree on the outcome and on the bytes.
  if (value.ok() != status.ok()) std::abort();
  if (!value) {
    if (value.error() != status.error()) std::abort();
    return;
  }
  if (velnor::bson_value::to_json(*value) != direct) std::abort();
  // Everything read from a server can be sent back.
  if (!velnor::native::to_document(*value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    tagged_json(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } else {
    server_document(data + 1, size - 1);
  }
  return 0;
}
