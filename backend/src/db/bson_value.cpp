#include "db/bson_value.hpp"

#include <boost/json.hpp>

namespace velnor {

namespace {
constexpr std::string_view kTags[kBsonTypeCount] = {
    "null",      "string",     "boolean", "int32",  "objectId",   "uuid",  "md5",
    "csUuid",    "legacyUuid", "binary",  "date",   "decimal128", "long",  "double",
    "timestamp", "regex",      "minKey",  "maxKey", "array",      "object"};
}  // namespace

std::string_view tag_name(BsonType type) { return kTags[static_cast<std::size_t>(type)]; }

Result<BsonValue> BsonValue::deserialize(const boost::json::value& json) {
  return bson_value::from_json(json);
}

DateValue DateValue::from_millis(std::int64_t millis) {
  return milliseconds(std::to_string(millis));
}

Result<std::int64_t> DateValue::to_millis() const {
  return fail("date is outside the supported timestamp range");
}

Status StringSink::write(std::string_view piece) {
  if (piece.size() > limit_ - out_.size()) return fail(refusal_);
  out_.append(piece);
  return {};
}

std::string* StringSink::direct_buffer() {
  return limit_ == std::numeric_limits<std::size_t>::max() ? &out_ : nullptr;
}

Status CountingSink::write(std::string_view piece) {
  if (piece.size() > limit_ - count_) {
    exhausted_ = true;
    return fail(std::string(refusal_));
  }
  count_ += piece.size();
  return {};
}

namespace bson_value {

Result<BsonValue> from_json(const boost::json::value&) { return fail("not implemented"); }
Result<std::vector<BsonValue>> list_from_json(const boost::json::value&) {
  return fail("not implemented");
}
Result<std::optional<BsonValue>> optional_from_json(const boost::json::value*) {
  return fail("not implemented");
}
Result<BsonValue> from_json_text(std::string_view) { return fail("not implemented"); }
Status write_json(const BsonValue&, ByteSink&) { return fail("not implemented"); }
Status write_json_list(const std::vector<BsonValue>&, ByteSink&) { return fail("not implemented"); }
std::string to_json(const BsonValue&) { return {}; }
std::string list_to_json(const std::vector<BsonValue>&) { return {}; }
void append_json_string(std::string&, std::string_view) {}
void append_double(std::string&, double) {}
std::string format_double(double) { return {}; }

}  // namespace bson_value
}  // namespace velnor
