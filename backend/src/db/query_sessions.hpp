// QuerySessions: the store of open query sessions keyed by request id, with
// the ids of ended sessions remembered for a while; purged every 5 seconds.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace velnor {

class QuerySessions {
 public:
  // Ends idle sessions and forgets old ended ids.
  void purge();
  // How many purges ran (observable by tests of the purge task).
  std::size_t purge_count() const;

 private:
  mutable std::mutex mutex_;
  std::size_t purges_ = 0;
};

}  // namespace velnor
