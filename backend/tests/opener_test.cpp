// The help links through GIO's default handler, with a recording handler
// installed in a private XDG data directory (no browser can run here).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "bridge/dispatcher.hpp"
#include "lib.hpp"
#include "platform/app_handle.hpp"
#include "test_support.hpp"

extern char** environ;

namespace velnor {
namespace {

namespace fs = std::filesystem;

std::string run_links() {
  platform::DesktopAppHandle app("app.velnor.desktop");
  ManagedState state;
  bridge::Dispatcher dispatcher(&state, &app, bridge::all_bodies());
  std::string out;
  for (const char* command : {"open_documentation", "open_downloads"}) {
    dispatcher.dispatch(command, {}, [&](bridge::Answer a) { out += a.json + "\n"; });
  }
  return out;
}

// The child side: a fresh process of this binary whose environment names the
// private desktop, so that GIO's handler lookup (cached per process) sees only
// it. Writes the answers to the file named by its one argument.
int opener_child(int argc, char** argv) {
  if (argc != 1) return 2;
  std::ofstream(argv[0]) << run_links();
  return 0;
}
const test::RegisterChild kOpenerChild("opener-links", opener_child);

// Runs the help links in a fresh process of this test binary with a private
// XDG environment, with or without a recording handler for https addresses
// (which appends each address it gets to opened.txt); returns the answers.
std::vector<std::string> in_private_desktop(const fs::path& root, bool with_handler) {
  fs::create_directories(root / "data" / "applications");
  fs::create_directories(root / "config");
  fs::path log = root / "opened.txt";
  if (with_handler) {
    fs::path script = root / "record.sh";
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << log.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(root / "data" / "applications" / "velnor-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=velnor-recorder.desktop\n";
  }
  fs::path answers = root / "answers.txt";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("XDG_", 0) != 0) env.push_back(entry);
  }
  env.push_back("XDG_DATA_HOME=" + (root / "data").string());
  env.push_back("XDG_DATA_DIRS=" + (root / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env.push_back("XDG_CONFIG_DIRS=" + (root / "config").string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string entry = "--child=opener-links";
  std::string out = answers.string();
  char* argv[] = {self.data(), entry.data(), out.data(), nullptr};
  pid_t child = -1;
  EXPECT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::vector<std::string> lines;
  std::ifstream in(answers);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Opener, HelpLinksReachTheDefaultHandler) {
  test::TempDir dir;
  auto lines = in_private_desktop(dir.path(), true);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "null");
  EXPECT_EQ(lines[1], "null");
  std::vector<std::string> urls;
  test::eventually([&] {
    std::ifstream again(dir.path() / "opened.txt");
    urls.clear();
    for (std::string line; std::getline(again, line);) urls.push_back(line);
    return urls.size() == 2;
  });
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].rfind("https://", 0), 0u);
  EXPECT_NE(urls[0], urls[1]);
}

TEST(Opener, WithoutAHandlerTheLinksFailWithTheirTexts) {
  test::TempDir dir;
  auto lines = in_private_desktop(dir.path(), false);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "\"No application is set to open this address.\"");
  EXPECT_EQ(lines[1], "\"Could not open the download page.\"");
}

}  // namespace
}  // namespace velnor
