// The export of the documents an aggregation tab has already loaded: written
// through the export file writer into a hidden temporary file beside the
// destination, synced, then moved over the destination in one step. The
// database is not involved.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/bson_value.hpp"
#include "db/transfer_format.hpp"
#include "result.hpp"

namespace velnor::aggregation_export {

inline constexpr std::string_view kNoFolder = "Choose a local output file.";
inline constexpr std::string_view kTempFailed =
    "Could not create a temporary output file in that folder.";
inline constexpr std::string_view kNotDocument = "Aggregation output must contain documents.";
inline constexpr std::string_view kSyncFailed = "Could not flush the output file to disk.";
inline constexpr std::string_view kReplaceFailed =
    "Could not replace the destination file. The previous file was not changed.";
inline constexpr std::string_view kUnfinished = "The result export could not finish.";

// Writes `documents` in order to `destination`, replacing a file there. On
// any failure the temporary file is gone and the destination is as it was.
// Blocking file work: run it on the blocking pool.
Status write_snapshot(const std::string& destination, const std::vector<BsonValue>& documents,
                      transfer_format::Format format, bool typed,
                      const std::vector<std::string>& columns);

}  // namespace velnor::aggregation_export
