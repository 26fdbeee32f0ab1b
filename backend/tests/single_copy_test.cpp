// What a start says in its waiting window while it waits for the copy that
// holds its data folder (the window's text is read by no window test).
#include "platform/single_copy.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velnor::platform::single_copy {
namespace {

TEST(SingleCopyTest, AStartSaysWhatItWaitsFor) {
  struct Case {
    Wait wait;
    const char* said;
  };
  const std::vector<Case> cases = {
      {{Wait::For::Answer, 4321, -1},
       "Velnor is waiting for the copy already running on this data folder (process 4321) to "
       "answer. Its window comes forward as soon as it does."},
      {{Wait::For::Answer, 0, -1},
       "Velnor is waiting for the copy already running on this data folder to answer. Its window "
       "comes forward as soon as it does."},
      {{Wait::For::Ending, 4321, -1},
       "Velnor is waiting for the copy that is closing (process 4321) to end. It opens as soon as "
       "that copy has ended."},
      {{Wait::For::Ending, 0, -1},
       "Velnor is waiting for the copy that is closing to end. It opens as soon as that copy has "
       "ended."},
  };
  for (const auto& c : cases) EXPECT_EQ(waiting_text(c.wait), c.said);
}

}  // namespace
}  // namespace velnor::platform::single_copy
