// Crash and diagnostic report commands: the page's errors and last action, and
// the crash-report folder.
#pragma once

#include "bridge/command.hpp"

namespace velnor::bridge {

// Readers of `record_diagnostic`'s event and error class; any other text is refused.
RecordReader diagnostic_event_reader();
RecordReader error_type_reader();

}  // namespace velnor::bridge
