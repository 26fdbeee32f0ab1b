#include "runtime.hpp"

#include <glib.h>

#include <algorithm>
#include <atomic>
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
  asio::thread_pool store{1};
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
    store.stop();
    store.join();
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

std::atomic<bool> g_main_ended{false};

gboolean run_posted(gpointer data) {
  if (g_main_ended.load(std::memory_order_acquire)) return G_SOURCE_REMOVE;
  auto* fn = static_cast<std::function<void()>*>(data);
  // A C callback: nothing may escape into GLib.
  try {
    (*fn)();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

asio::io_context& io() { return instance().io; }
asio::thread_pool& blocking_pool() { return instance().blocking; }
asio::thread_pool& store_executor() { return instance().store; }
asio::strand<asio::io_context::executor_type> new_strand() {
  return asio::make_strand(io().get_executor());
}

void post_to_main(std::function<void()> fn) {
  // g_main_context_invoke would run `fn` here when no thread owns the
  // context (before the loop starts, or between test iterations): always
  // queue instead.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)), free_posted);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void end_main_deliveries() { g_main_ended.store(true, std::memory_order_release); }
void reopen_main_deliveries() { g_main_ended.store(false, std::memory_order_release); }

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

void shutdown() {
  if (g_runtime != nullptr) g_runtime->stop();
}

}  // namespace velnor::runtime
