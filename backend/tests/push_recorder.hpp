// An application handle for tests that records what the back end pushes to the page.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_handle.hpp"

namespace velnor::bridge {

class PushRecorder : public platform::AppHandle {
 public:
  Status open_uri(const std::string&) override { return {}; }
  std::optional<std::filesystem::path> data_directory() const override { return std::nullopt; }
  void push(std::uint64_t channel, std::string payload) override {
    std::lock_guard lock(mutex);
    pushes.emplace_back(channel, std::move(payload));
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::uint64_t, std::string>> pushes;
};

}  // namespace velnor::bridge
