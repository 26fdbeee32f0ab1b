// The test binary's entry: the test runner, or with `--child=NAME ARGS...` one
// of the entry points that tests start in a fresh process of this binary.
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "test_support.hpp"

int main(int argc, char** argv) {
  constexpr std::string_view kChild = "--child=";
  if (argc >= 2 && std::string_view(argv[1]).starts_with(kChild)) {
    const std::string name(std::string_view(argv[1]).substr(kChild.size()));
    const auto& entries = velnor::test::child_entries();
    const auto entry = entries.find(name);
    if (entry == entries.end()) {
      std::fprintf(stderr, "no child entry point %s\n", name.c_str());
      return 2;
    }
    return entry->second(argc - 2, argv + 2);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
