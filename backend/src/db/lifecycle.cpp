#include "db/lifecycle.hpp"

namespace velnor {

ConnectionLifecycle::ConnectionLifecycle(std::variant<std::filesystem::path, std::string> directory)
    : directory_(std::move(directory)), sessions_(std::make_shared<QuerySessions>()) {}

std::shared_ptr<ConnectionLifecycle> ConnectionLifecycle::from_directory(
    std::variant<std::filesystem::path, std::string> directory) {
  return std::shared_ptr<ConnectionLifecycle>(new ConnectionLifecycle(std::move(directory)));
}

Result<std::filesystem::path> ConnectionLifecycle::directory() const {
  if (const auto* error = std::get_if<std::string>(&directory_)) return fail(*error);
  return std::get<std::filesystem::path>(directory_);
}

}  // namespace velnor
