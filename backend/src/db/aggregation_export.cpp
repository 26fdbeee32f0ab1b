/*
 * Each document takes three forms on its way out: the loaded value, a native BSON value, and a
 * bson_t view that the output writer reads. The writer is finished before the file is synced, and
 * the file is synced before it replaces the destination, so an early return comes before the
 * destination is touched. The first error ends the export and goes back to the caller.
 */
#include "db/aggregation_export.hpp"

#include "db/export_file.hpp"
#include "db/native.hpp"

namespace velnor::aggregation_export {

namespace {

Error text(std::string_view message) { return fail(std::string(message)); }

// The destination must name a file inside a folder: an absolute path with a
// last component (the dialog answers nothing else).
bool has_folder(const std::string& destination) {
  // "/out.json" passes with its slash at 0, while "/tmp/" fails: its last slash is at 4 and 4 + 1
  // equals the size.
  const auto slash = destination.rfind('/');
  return !destination.empty() && destination.front() == '/' && slash != std::string::npos &&
         slash + 1 < destination.size();
}

}  // namespace

Status write_snapshot(const std::string& destination, const std::vector<BsonValue>& documents,
                      transfer_format::Format format, bool typed,
                      const std::vector<std::string>& columns) {
  if (!has_folder(destination)) return text(kNoFolder);
  auto file = export_file::TempFile::create(destination, kTempFailed);
  if (!file) return file.take_error();
  auto output = transfer_format::Output::create(transfer_format::BufferedWriter(file->fd()), format,
                                                typed, columns);
  if (!output) return output.take_error();
  for (const auto& document : documents) {
    auto native = native::to_native(document);
    if (!native) return native.take_error();
    if (native->type() != BSON_TYPE_DOCUMENT) return text(kNotDocument);
    // The view below borrows these bytes, so it is valid only while `native` lives, that is,
    // within this pass of the loop.
    const bson_value_t& held = native->get();
    bson_t view;
    if (!bson_init_static(&view, held.value.v_doc.data, held.value.v_doc.data_len))
      return text(native::kMalformed);
    if (auto written = output->document(view); !written) return written;
  }
  if (auto finished = std::move(*output).finish(); !finished) return finished;
  if (!file->sync()) return text(kSyncFailed);
  if (!file->replace(destination)) return text(kReplaceFailed);
  return {};
}

}  // namespace velnor::aggregation_export
