// documents: the shared checks of database and collection names and of
// result limits that every command naming a namespace runs first.
#pragma once

#include <cstdint>
#include <string_view>

#include "result.hpp"

namespace velnor::documents {

// After trimming not empty, shorter than 64 bytes, and free of space, double
// quote, "$", ".", "/", "\" and NUL.
Status validate_database(std::string_view name);

// The database check, then the collection (not empty after trimming, no NUL
// or "$", the namespace "database.collection" under 256 bytes) and a limit of
// 1 to 100.
Status validate_request(std::string_view database, std::string_view collection,
                        std::uint32_t limit);

}  // namespace velnor::documents
