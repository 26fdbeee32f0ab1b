// ConnectionLifecycle: the one owner of live database connections, their
// generation tokens and the query-session store.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "db/query_sessions.hpp"
#include "result.hpp"

namespace velnor {

class ConnectionLifecycle {
 public:
  // Built on the application data directory, or on the error text that
  // replaces it; never fails.
  static std::shared_ptr<ConnectionLifecycle> from_directory(
      std::variant<std::filesystem::path, std::string> directory);

  // The data directory, or the error every database command answers with.
  Result<std::filesystem::path> directory() const;
  const std::shared_ptr<QuerySessions>& query_sessions() const { return sessions_; }

 private:
  explicit ConnectionLifecycle(std::variant<std::filesystem::path, std::string> directory);

  std::variant<std::filesystem::path, std::string> directory_;
  std::shared_ptr<QuerySessions> sessions_;
  std::mutex live_mutex_;
};

}  // namespace velnor
