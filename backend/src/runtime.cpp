#include "runtime.hpp"

#include <glib.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace velnor::runtime {

namespace {

struct Runtime {
  asio::io_context io{static_cast<int>(std::max(2u, std::thread::hardware_concurrency()))};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
      io.get_executor()};
  // Blocking driver calls can hang until their socket time-out: the pool is
  // sized generously so that a few stuck calls never starve the rest.
  asio::thread_pool blocking{64};
  asio::thread_pool lifecycle{1};
  std::vector<std::thread> threads;

  Runtime() {
    unsigned count = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { io.run(); });
  }
  void stop() {
    guard.reset();
    io.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
    lifecycle.stop();
    lifecycle.join();
    blocking.stop();
    blocking.join();
  }
  ~Runtime() { stop(); }
};

std::once_flag g_once;
Runtime* g_runtime = nullptr;

Runtime& instance() {
  // Deliberately leaked: destroyed threads at static-destruction time would
  // race with GTK's own teardown. shutdown() stops it explicitly.
  std::call_once(g_once, [] { g_runtime = new Runtime(); });
  return *g_runtime;
}

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

asio::io_context& io() { return instance().io; }
asio::thread_pool& blocking_pool() { return instance().blocking; }
asio::thread_pool& lifecycle_pool() { return instance().lifecycle; }
asio::strand<asio::io_context::executor_type> new_strand() {
  return asio::make_strand(io().get_executor());
}

void post_to_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                             new std::function<void()>(std::move(fn)), free_posted);
}

void shutdown() {
  if (g_runtime != nullptr) g_runtime->stop();
}

}  // namespace velnor::runtime
