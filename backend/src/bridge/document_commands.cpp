// The document-editing commands: the live check of typed document text.
#include "bridge/dispatcher.hpp"
#include "db/document_edit.hpp"

namespace velnor::bridge {

void register_document_commands(Bodies& bodies) {
  // Runs on the GTK thread while the user types: bounded by the 4 MiB source
  // limit, and the value is written once, straight into the answer.
  bodies["parse_document_edit"].sync = [](Invocation& call) -> Answer {
    std::string json;
    auto value = document_edit::parse_document_edit(call.text("source"), json);
    if (!value) return error_text(value.error());
    return ok_json(std::move(json));
  };
}

}  // namespace velnor::bridge
