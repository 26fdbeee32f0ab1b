// libFuzzer target over the query-expression parser: any bytes give a value or an error, never a
// crash, a hang or a stray read; accepted values stay within the nesting limit and write as JSON,
// and every syntax error points inside the text.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/query.hpp"

namespace {

const velnor::query::Instant kNow =
    std::chrono::sys_days{std::chrono::year{2024} / 5 / 10} + std::chrono::hours{13};

int depth_of(const velnor::BsonValue& value) {
  int deepest = 0;
  if (const auto* array = value.get_if<velnor::BsonValue::Array>()) {
    for (const auto& element : array->values) deepest = std::max(deepest, depth_of(element));
  } else if (const auto* object = value.get_if<velnor::BsonValue::Object>()) {
    for (const auto& field : object->fields) deepest = std::max(deepest, depth_of(field.value));
  }
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = velnor::query::parse_query_expression_at(text, kNow);
  if (value) {
    if (depth_of(*value) > velnor::query::kMaxDepth) std::abort();
    if (velnor::bson_value::to_json(*value).empty()) std::abort();
    return 0;
  }
  const std::string& error = value.error();
  if (error.empty()) std::abort();
  // A position ends the text; a message may also quote what was typed (the spelling to use
  // instead of a shell constructor), which can hold the same words.
  if (const auto marker = error.rfind(" at byte "); marker != std::string::npos) {
    const std::string_view digits = std::string_view(error).substr(marker + 9);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
        std::stoull(std::string(digits)) > size)
      std::abort();
  }
  return 0;
}
