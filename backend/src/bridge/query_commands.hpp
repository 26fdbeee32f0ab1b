// The argument readers of the query commands.
#pragma once

#include "bridge/command.hpp"

namespace velnor::bridge {

// A `QueryDefinition` argument.
RecordReader query_definition_reader();

}  // namespace velnor::bridge
