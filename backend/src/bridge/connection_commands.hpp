// The argument readers of the connection editing commands.
#pragma once

#include "bridge/command.hpp"

namespace velnor::bridge {

// `ConnectionDraft`, `ConnectionUpdateDraft` and `ConnectionAppearance`.
RecordReader connection_draft_reader();
RecordReader connection_update_draft_reader();
RecordReader connection_appearance_reader();

}  // namespace velnor::bridge
