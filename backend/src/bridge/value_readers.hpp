// The record readers of BsonValue arguments, shared by every feature that takes a value.
#pragma once

#include "bridge/command.hpp"

namespace velnor::bridge {

RecordReader bson_value_reader();
RecordReader bson_value_list_reader();

}  // namespace velnor::bridge
