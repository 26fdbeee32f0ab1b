// The argument readers of the write-protection commands.
#pragma once

#include "bridge/command.hpp"

namespace velnor::bridge {

// `Scope`, a list of them, and `Protection`.
RecordReader scope_reader();
RecordReader scope_list_reader();
RecordReader protection_reader();

}  // namespace velnor::bridge
