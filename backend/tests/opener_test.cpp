// The help links through GIO's default handler, with a recording handler
// installed in a private XDG data directory (no browser can run here).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "bridge/dispatcher.hpp"
#include "lib.hpp"
#include "platform/app_handle.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a child process with a private XDG environment, so that
// GIO's handler lookup sees only what the test installed; returns the lines
// the child wrote.
std::vector<std::string> in_private_desktop(const fs::path& root, bool with_handler,
                                            const std::function<std::string()>& body) {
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
  pid_t child = fork();
  if (child == 0) {
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);
    std::ofstream(answers) << body();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::vector<std::string> lines;
  std::ifstream in(answers);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The handler runs detached: wait for what it records.
  if (with_handler) test::eventually([&] { return fs::exists(log); });
  std::ifstream opened(log);
  for (std::string line; std::getline(opened, line);) lines.push_back("opened " + line);
  return lines;
}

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

TEST(Opener, HelpLinksReachTheDefaultHandler) {
  test::TempDir dir;
  auto lines = in_private_desktop(dir.path(), true, run_links);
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
  auto lines = in_private_desktop(dir.path(), false, run_links);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "\"No application is set to open this address.\"");
  EXPECT_EQ(lines[1], "\"Could not open the download page.\"");
}

}  // namespace
}  // namespace velnor
