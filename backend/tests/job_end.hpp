// Tells a test when a job has ended, so that it can show that something never
// happens afterwards (a write that was given up is never sent) without
// sleeping: the job's write pause captures token(), and wait() answers once
// the last copy of the token is gone, that is once the job that held it has
// ended and been destroyed.
#pragma once

#include <chrono>
#include <future>
#include <memory>

namespace velnor::test {

class JobEnd {
 public:
  JobEnd() {
    auto done = std::make_shared<std::promise<void>>();
    ended_ = done->get_future();
    token_ = std::shared_ptr<void>(nullptr, [done](void*) { done->set_value(); });
  }
  // For the write pause to capture.
  std::shared_ptr<void> token() const { return token_; }
  // Drops the test's own copy and waits at most `limit` for the others to go.
  bool wait(std::chrono::seconds limit) {
    token_.reset();
    return ended_.wait_for(limit) == std::future_status::ready;
  }

 private:
  std::shared_ptr<void> token_;
  std::future<void> ended_;
};

}  // namespace velnor::test
