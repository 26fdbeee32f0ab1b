// write_outcome_many: the one reader of driver errors (write_outcome) as it
// reads a write over many documents (a bulk set or rename, an import batch),
// which a server may stop part way. Kept apart from write_outcome.hpp for the
// few modules that write many documents at once.
#pragma once

#include <bson/bson.h>

#include <cstdint>

#include "db/write_outcome.hpp"

namespace velnor::write_outcome {

// The refused codes a server answers before it touches any document (it
// could not read, authorize, find or plan the command): the only ones that
// prove nothing ran of a write over many documents. Each is also a refused
// code.
bool refused_before_running(std::int64_t code);

// What a failed write over many documents came to: as `read`, except that a
// refusal proves nothing ran only with a code the server gives before it
// runs anything and without write errors; any other refusal may come after
// the server changed some of the documents, and is unknown with the server's
// code and words.
WriteOutcome read_many(const bson_error_t& error, const bson_t* reply);

}  // namespace velnor::write_outcome
