#include "db/query_sessions.hpp"

namespace velnor {

void QuerySessions::purge() {
  std::lock_guard lock(mutex_);
  ++purges_;
}

std::size_t QuerySessions::purge_count() const {
  std::lock_guard lock(mutex_);
  return purges_;
}

}  // namespace velnor
