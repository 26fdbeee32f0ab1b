// Readers of BsonValue arguments for the command table.
#include "bridge/command.hpp"

namespace velnor::bridge {

RecordReader bson_value_reader() {
  return [](const boost::json::value& value) -> Result<std::any> { return std::any(value); };
}

RecordReader bson_value_list_reader() {
  return [](const boost::json::value& value) -> Result<std::any> {
    if (!value.is_array()) return fail(type_mismatch(value, "a sequence"));
    return std::any(value);
  };
}

}  // namespace velnor::bridge
