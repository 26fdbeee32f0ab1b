// The allocator bounds the program sets at start-up: a large block freed on
// any thread goes back to the system, and contending threads share a couple
// of arenas instead of each making its own. (Sanitizer builds replace glibc's
// allocator, so these run in the plain build only.)
#include <gtest/gtest.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "lib.hpp"
#include "test_support.hpp"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace velnor {
namespace {

std::size_t arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  std::size_t count = 0;
  const std::string_view all(text, size);
  for (std::size_t at = all.find("<heap nr="); at != std::string_view::npos;
       at = all.find("<heap nr=", at + 1))
    ++count;
  std::free(text);
  return count;
}

// Keeps the compiler from eliding an allocation that is only written.
void* touched(std::size_t size) {
  void* block = std::malloc(size);
  std::memset(block, 1, size);
  asm volatile("" : : "r"(block) : "memory");
  return block;
}

TEST(Allocator, LargeBlocksFreedOnAnyThreadGoBackToTheSystem) {
  bound_allocator();
  // A driver's server reply of many megabytes, freed and then made again on
  // a blocking thread. Left to itself, glibc raises its mmap threshold at the
  // first free and keeps every later block of that size in the thread's
  // arena, where it stays resident.
  constexpr std::size_t kBlock = 16 * 1024 * 1024;
  static_assert(kBlock > kMmapThreshold);
  for (int round = 0; round < 3; ++round) {
    std::size_t mapped = 0;
    std::thread([&] {
      std::free(touched(kBlock));
      const std::size_t before = mallinfo2().hblkhd;
      void* second = touched(kBlock);
      mapped = mallinfo2().hblkhd - before;
      std::free(second);
    }).join();
    EXPECT_GE(mapped, kBlock) << "round " << round;
  }
}

// `velnor_tests --child=allocator-contention`: bounds the allocator first, as
// the program does at start-up, then lets 32 threads contend for it; exits 0
// when no arena beyond the bound was made. It runs in a fresh process because
// glibc fixes its arena limit the first time it needs one past its eighth:
// once the tests before it have made that many, a later bound changes nothing.
int contending_threads(int, char**) {
  bound_allocator();
  const std::size_t before = arena_count();
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&go, t] {
      while (!go.load()) std::this_thread::yield();
      std::vector<void*> held;
      for (int i = 0; i < 20000; ++i) {
        held.push_back(touched(static_cast<std::size_t>(64 + (i * 37 + t) % 4000)));
        if (held.size() == 64) {
          for (void* p : held) std::free(p);
          held.clear();
        }
      }
      for (void* p : held) std::free(p);
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  // Arenas made before the bound stay; no new one is made beyond it.
  const std::size_t after = arena_count();
  if (after <= std::max<std::size_t>(before, kArenaLimit)) return 0;
  std::fprintf(stderr, "arenas: %zu before the threads, %zu after (bound %zu)\n", before, after,
               static_cast<std::size_t>(kArenaLimit));
  return 1;
}
const test::RegisterChild register_contention("allocator-contention", contending_threads);

TEST(Allocator, ContendingThreadsShareBoundedArenas) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string entry = "--child=allocator-contention";
  char* argv[] = {self.data(), entry.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
}  // namespace velnor

#endif
