// Date shortcuts of the query-expression language (#today, #lastMonth, #last7days, …):
// pure UTC calendar arithmetic against one reference instant.
#pragma once

#include <chrono>
#include <string_view>

#include "db/bson_value.hpp"
#include "result.hpp"

namespace velnor::query_dates {

// The reference instant of one parse. Every shortcut of a text resolves against the same one.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The shortcut `name` (the identifier after "#", ASCII case ignored) as a `date` value in its
// iso form, in whole milliseconds with the sub-millisecond part dropped; or one of the shortcut
// error texts.
Result<BsonValue> resolve(std::string_view name, Instant now);

}  // namespace velnor::query_dates
