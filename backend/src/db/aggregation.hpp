// Aggregation pipelines: pipeline text parsed with the query-expression
// parser, converted once and checked (one operator per stage, no writing
// stages at any depth), and cut for preview and export.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/bson_value.hpp"
#include "db/native.hpp"
#include "db/query.hpp"
#include "result.hpp"

namespace velnor::aggregation {

inline constexpr std::size_t kMaxSourceBytes = 1'048'576;
inline constexpr std::size_t kMaxStages = 1000;
inline constexpr std::uint32_t kMaxLimit = 10'000;

// The validated stages of pipeline text, as parsed (a repeated field name is
// kept), resolving date shortcuts at the current time or at `now`.
Result<std::vector<BsonValue>> parse_pipeline(std::string_view source);
Result<std::vector<BsonValue>> parse_pipeline_at(std::string_view source, query::Instant now);

// The structural check of converted stages, given as a BSON array; nested
// pipelines of $facet, $lookup and $unionWith follow the same rules.
Status validate_stages(const bson_t& stages);

// The first `through` stages (all when absent) as driver documents.
Result<std::vector<native::Document>> export_pipeline(std::string_view source,
                                                      std::optional<std::uint64_t> through);
// The same with {"$limit": Int64(limit)} appended; limit 1 to 10000.
Result<std::vector<native::Document>> execution_pipeline(std::string_view source,
                                                         std::optional<std::uint64_t> through,
                                                         std::uint32_t limit);

// Stage documents as one BSON array, the form the driver's aggregate takes.
native::Document to_array(const std::vector<native::Document>& stages);

// The first key of each stage document, in order (a stage without keys gives
// no name).
std::vector<std::string> stage_names(const std::vector<native::Document>& stages);

// The parse_aggregation command: the compact JSON array of the parsed
// stages, or the error text.
Result<std::string> parse_aggregation_command(std::string source);

}  // namespace velnor::aggregation
