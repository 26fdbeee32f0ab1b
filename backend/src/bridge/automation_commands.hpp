// Commands that exist only while the program runs under WebDriver automation:
// they reach paths no page action can start yet, for the end-to-end tests.
// A normal run never installs them; their names then answer "not found".
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <string>

#include "bridge/command.hpp"

namespace velnor::bridge {

// "automation_push": sends `count` messages {"sequence": 1…count} on the
// channel `progress`, one every `intervalMs` milliseconds, read with the same
// channel rules as every command's channel argument. Answers null at once.
inline constexpr const char* kAutomationPush = "automation_push";

// Handles `command` when it is an automation command and answers through
// `done`; false (and `done` untouched) for every other name.
bool dispatch_automation(const std::string& command, const boost::json::object& args,
                         platform::AppHandle& app, const std::function<void(Answer)>& done);

}  // namespace velnor::bridge
