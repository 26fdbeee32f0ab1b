// The journal of temporary files, against real kills: a helper process (a
// fork of this test) saves a store file, or writes exports, in a loop through
// the program's own file code, and is killed with SIGKILL at a random moment,
// 100 times for each kind of write; after each kill, a start's sweep leaves no
// temporary file in the chosen folder or the data folder. A run that still
// goes on keeps its files.
#include "platform/temp_journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "db/export_file.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The helper's work: opens its run's journal, says "ready" on `ready`, then
// saves a store file in `data` (`saves`) or writes exports into `chosen`
// until it is killed.
[[noreturn]] void write_until_killed(const fs::path& journal, const fs::path& data,
                                     const std::string& chosen, bool saves, int ready) {
  temp_journal::open(journal);
  const std::string content(256 * 1024, 'x');
  if (::write(ready, "ready\n", 6) != 6) std::_Exit(2);
  ::close(ready);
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
}

// A forked helper, killed and reaped however the round that started it ends.
struct Helper {
  pid_t pid;
  int status = 0;
  bool reaped = false;
  void end() {
    if (pid <= 0 || reaped) return;
    ::kill(pid, SIGKILL);
    reaped = ::waitpid(pid, &status, 0) == pid;
  }
  ~Helper() { end(); }
};

std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".tmp")) out.push_back(name);
  }
  return out;
}

// Starts the helper writing `work` and kills it 100 times at random moments;
// after each kill the next start's sweep must leave nothing. The helper is a
// fork, not a new start of this binary: the kills are about where the writes
// stand, and a start of the test binary (hundreds of megabytes and about two
// hundred libraries to load) took seconds each on a loaded machine, two
// hundred of them longer than the case may take.
void killed_hundred_times(const std::string& work) {
  test::TempDir journal;
  test::TempDir data;
  test::TempDir chosen;
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  int left_before_sweep = 0;
  for (int kill = 0; kill < 100; ++kill) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    Helper helper{::fork()};
    ASSERT_GE(helper.pid, 0);
    if (helper.pid == 0) {
      ::close(ready[0]);
      write_until_killed(journal.path(), data.path(), chosen.path().string(), work == "saves",
                         ready[1]);
    }
    ::close(ready[1]);
    char said[6];
    const ssize_t got = ::read(ready[0], said, sizeof said);
    ::close(ready[0]);
    ASSERT_EQ(got, 6);
    // A random moment in the loop of saves and exports.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    helper.end();
    ASSERT_TRUE(helper.reaped);
    ASSERT_TRUE(WIFSIGNALED(helper.status) && WTERMSIG(helper.status) == SIGKILL) << helper.status;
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
