// Readers of BsonValue arguments for the command table: the value model's
// own texts stand as the reason of a refused argument.
#include "bridge/value_readers.hpp"

#include "bridge/command.hpp"
#include "db/bson_value.hpp"

namespace velnor::bridge {

RecordReader bson_value_reader() {
  return [](const boost::json::value& value) -> Result<std::any> {
    auto parsed = bson_value::from_json(value);
    if (!parsed) return parsed.take_error();
    return std::any(std::move(*parsed));
  };
}

RecordReader bson_value_list_reader() {
  return [](const boost::json::value& value) -> Result<std::any> {
    auto parsed = bson_value::list_from_json(value);
    if (!parsed) return parsed.take_error();
    return std::any(std::move(*parsed));
  };
}

}  // namespace velnor::bridge
