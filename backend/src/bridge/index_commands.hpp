// The reader of the index editor's definition argument.
#pragma once

#include "bridge/command.hpp"

namespace velnor::bridge {

RecordReader index_definition_reader();

}  // namespace velnor::bridge
