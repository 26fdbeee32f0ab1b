// The journal of temporary files, against real kills: a helper process (this
// binary run again) saves a store file, or writes exports, in a loop through
// the program's own file code, and is killed with SIGKILL at a random moment,
// 100 times for each kind of write; after each kill, a start's sweep leaves no
// temporary file in the chosen folder or the data folder. A run that still
// goes on keeps its files.
#include "platform/temp_journal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "db/export_file.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Run as a helper: journal, data folder, chosen folder and what to write
// ("saves" of a store file or "exports") from the environment; writes until
// killed.
[[maybe_unused]] const bool kHelper = [] {
  const char* journal = std::getenv("VELNOR_JOURNAL_HELPER");
  if (journal == nullptr) return false;
  const fs::path data = std::getenv("VELNOR_JOURNAL_DATA");
  const std::string chosen = std::getenv("VELNOR_JOURNAL_CHOSEN");
  const bool saves = std::string(std::getenv("VELNOR_JOURNAL_WORK")) == "saves";
  temp_journal::open(journal);
  const std::string content(256 * 1024, 'x');
  (void)!::write(1, "ready\n", 6);
  for (;;) {
    if (saves) {
      (void)files::replace(data / "connections.json", content);
      continue;
    }
    auto temp = export_file::TempFile::create(chosen + "/export.json", "no export");
    if (!temp) std::_Exit(3);
    (void)files::write_all(temp->fd(), content);
    (void)temp->sync();
    (void)temp->replace(chosen + "/export.json");
  }
}();

std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".tmp")) out.push_back(name);
  }
  return out;
}

// Starts the helper writing `work` and kills it 100 times at random moments;
// after each kill the next start's sweep must leave nothing.
void killed_hundred_times(const std::string& work) {
  test::TempDir journal;
  test::TempDir data;
  test::TempDir chosen;
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  int left_before_sweep = 0;
  for (int kill = 0; kill < 100; ++kill) {
    platform::SpawnOptions options;
    options.argv = {fs::read_symlink("/proc/self/exe").string()};
    options.environment =
        std::vector<std::string>{"VELNOR_JOURNAL_HELPER=" + journal.path().string(),
                                 "VELNOR_JOURNAL_DATA=" + data.path().string(),
                                 "VELNOR_JOURNAL_CHOSEN=" + chosen.path().string(),
                                 "VELNOR_JOURNAL_WORK=" + work, "PATH=/usr/bin:/bin"};
    options.pipes = true;
    auto helper = platform::ChildProcess::start(options);
    ASSERT_TRUE(helper) << helper.error();
    const int output = (*helper)->take_output();
    char ready[6];
    ASSERT_EQ(::read(output, ready, sizeof ready), 6);
    ::close(output);
    // A random moment in the loop of saves and exports.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill((*helper)->pid(), SIGKILL);
    auto ended = (*helper)->wait();
    ASSERT_TRUE(ended);
    ASSERT_EQ(ended->signal, SIGKILL);
    left_before_sweep +=
        static_cast<int>(temporaries(data.path()).size() + temporaries(chosen.path()).size());
    // The next start.
    temp_journal::sweep(journal.path());
    ASSERT_EQ(temporaries(data.path()), std::vector<std::string>()) << "after kill " << kill;
    ASSERT_EQ(temporaries(chosen.path()), std::vector<std::string>()) << "after kill " << kill;
  }
  // The kills did land mid-write: there was something to remove.
  EXPECT_GT(left_before_sweep, 0);
  std::printf("temporary files left by 100 kills during %s and removed by the next start: %d\n",
              work.c_str(), left_before_sweep);
  // Every ended run's journal went with its files.
  EXPECT_TRUE(fs::is_empty(journal.path()));
}

TEST(TempJournal, AHundredKillsDuringSavesAndAHundredDuringExportsLeaveNothingAfterTheNextStart) {
  for (const std::string work : {"saves", "exports"}) {
    SCOPED_TRACE(work);
    killed_hundred_times(work);
  }
}

TEST(TempJournal, ALiveRunKeepsItsFilesAndOnlyOwnTemporaryNamesGo) {
  test::TempDir journal;
  test::TempDir chosen;
  temp_journal::open(journal.path());
  auto live = temp_journal::create(chosen.path().string() + "/");
  ASSERT_TRUE(live) << live.error();
  ::close(live->fd);
  EXPECT_TRUE(fs::path(live->path).filename().string().starts_with(".tmp"));
  EXPECT_EQ(fs::status(live->path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // An ended run's journal naming a file that is not a temporary file of
  // ours, a relative name and a link: none of them is touched.
  const fs::path kept = chosen.path() / "report.json";
  std::ofstream(kept) << "{}";
  const fs::path link = chosen.path() / ".tmpLINKED";
  fs::create_symlink(kept, link);
  std::ofstream(journal.path() / "run-ENDED") << kept.string() << "\n.tmpRELATIVE\n"
                                              << link.string() << "\n";
  EXPECT_EQ(temp_journal::sweep(journal.path()), 0u);
  EXPECT_TRUE(fs::exists(live->path)) << "this run still holds it";
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(journal.path() / "run-ENDED"));
  fs::remove(live->path);
}

}  // namespace
}  // namespace velnor
