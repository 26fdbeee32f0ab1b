// Measuring the BSON a value converts to, without writing it.
#pragma once

#include <cstddef>

#include "db/bson_value.hpp"
#include "result.hpp"

namespace velnor::native {

// The length in bytes of the document to_document writes for `value`, or the
// error to_document gives, found with the same checks but without writing.
Result<std::size_t> document_size(const BsonValue& value);

}  // namespace velnor::native
