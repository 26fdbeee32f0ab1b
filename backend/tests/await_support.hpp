// Runs one of the runtime's coroutines to its end from a test's own thread.
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "runtime.hpp"

namespace velnor::test {

// The operation runs on a new strand; a test that waits more than a minute
// has hung, and ends the process rather than hang CI.
template <typename T>
T run(boost::asio::awaitable<T> op) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto deliver = [](boost::asio::awaitable<T> op,
                    std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
    p->set_value(co_await std::move(op));
  };
  boost::asio::co_spawn(runtime::new_strand(), deliver(std::move(op), promise),
                        boost::asio::detached);
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) std::abort();
  return future.get();
}

}  // namespace velnor::test
