// The connection store against a crash at any moment, a locked keyring and a
// session bus without a Secret Service. Each scenario runs in a private D-Bus
// session of its own (its own gnome-keyring), in this test binary re-run in a
// child mode, so that it can lock the keyring or own bus names without
// disturbing other tests.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "connections_support.hpp"
#include "db/connections.hpp"
#include "locked_keyring.hpp"
#include "platform/secret_store.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_THREAD__)
// Steps run many times slower under ThreadSanitizer; the thousand kills are
// measured in the plain and AddressSanitizer builds.
constexpr int kDefaultKills = 200;
constexpr int kMaxKillDelayUs = 600000;
#else
// Used when kKillsVariable is unset. With delays drawn evenly from 0 to 60000 µs, a thousand kills
// spend about 30 s in the sleeps alone.
constexpr int kDefaultKills = 1000;
constexpr int kMaxKillDelayUs = 60000;
#endif

// A set mode variable turns this binary into a child scenario before the test runner starts; the
// other two variables are its arguments.
constexpr const char* kModeVariable = "VELNOR_STORE_CHILD";
constexpr const char* kDirVariable = "VELNOR_STORE_DIR";
constexpr const char* kKillsVariable = "VELNOR_STORE_KILLS";

std::string text_of(ConnectionError e) { return std::string(connections::error_text(e)); }

// Predictable ids, so that parent and writer agree on them without talking: uid(7) is
// 00000000-0000-4000-8000-000000000007. That is 36 characters plus the terminator, which fits the
// 40-byte buffer.
std::string uid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// A file that cannot be opened reads as an empty string, which last_log_entry treats as no entry.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Failures of a child scenario, printed for the parent test to show.
struct Checks {
  // Decides the scenario's exit code: anything above zero makes the child return 1, which the
  // parent test sees as its status.
  int failed = 0;
  // A failed check is counted and printed but does not stop the scenario, so one run can show
  // several failures.
  void expect(bool ok, const std::string& what) {
    if (!ok) {
      ++failed;
      std::printf("FAILED: %s\n", what.c_str());
    }
  }
  template <typename T>
  void expect_error(const Result<T>& result, ConnectionError error, const std::string& what) {
    // Results carry their error as text, so the comparison is on the text. Success and a different
    // error both fail the check, and the message shows which of the two happened.
    expect(!result.ok() && result.error() == text_of(error),
           what + " -> " + (result.ok() ? std::string("success") : result.error()));
  }
};

// Every entry of the connection service in the (private) keyring: account -> secret.
std::map<std::string, std::string> keyring_entries() {
  // Not matching on the schema name lets the search find entries stored under another schema, as
  // long as their service attribute fits. The null name ends the attribute list.
  static const SecretSchema schema = {"any",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  std::map<std::string, std::string> entries;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  // The failure is returned as an entry instead of an empty map. No connection has the key
  // "<error>", so crash_parent reports it as an orphan and cannot take a missing service for a
  // clean keyring.
  if (!service) return {{"<error>", error ? error->message : "no service"}};
  GHashTable* attributes = secret_attributes_build(
      &schema, "service", std::string(KeychainStore::kService).c_str(), nullptr);
  // Without SECRET_SEARCH_ALL only the first match would come back, and without
  // SECRET_SEARCH_LOAD_SECRETS the items would carry no secret to compare.
  GList* items = secret_service_search_sync(
      service, &schema, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  for (GList* node = items; node; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    GHashTable* found = secret_item_get_attributes(item);
    const char* account = static_cast<const char*>(g_hash_table_lookup(found, "account"));
    SecretValue* value = secret_item_get_secret(item);
    gsize length = 0;
    const char* data = value ? secret_value_get(value, &length) : "";
    // The length from libsecret sets the size, so the bytes are kept as stored. An item without a
    // loaded secret gives an empty string, which then fails the comparison with the expected
    // connection string.
    entries[account ? account : "<none>"] = std::string(data, length);
    if (value) secret_value_unref(value);
    g_hash_table_unref(found);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  return entries;
}

// ------------------------------------------------------------------ crash safety

// The writer's operations, by step number: insert, rename, new connection string,
// remove; the same sequence the parent checks against.
int kind_of(int step) { return step % 4; }
// The link between a saved host and its secret: run_step stores this text, and crash_parent
// rebuilds it from the saved summary to see that the two belong together.
std::string host_secret(const std::string& host) { return "mongodb://" + host + "/"; }
ConnectionUriInfo info_for(const std::string& host) {
  return {std::nullopt, {host + ":27017"}, false};
}

// Must stay in step with states_of_step: names, hosts, ids and the conditions for doing nothing
// are the same in both. From an empty store, step 1 inserts, 2 renames, 3 changes the secret and 4
// skips the removal because one connection is left; step 5 inserts a second and step 8 removes the
// first. The list so moves between one and two connections.
Status run_step(ConnectionRegistry& store, int step) {
  const auto& list = store.profiles().connections;
  switch (kind_of(step)) {
    case 1: {
      const std::string host = "host-" + std::to_string(step) + ".example.test";
      auto made = store.insert_with_id({"c" + std::to_string(step), host_secret(host)},
                                       info_for(host), uid(step), std::nullopt);
      return made.ok() ? Status() : std::move(made).take_error();
    }
    case 2: {
      if (list.empty()) return {};
      auto renamed = store.update_with_color(list.back().id, "r" + std::to_string(step),
                                             std::nullopt, ColorChange::keep());
      return renamed.ok() ? Status() : std::move(renamed).take_error();
    }
    case 3: {
      if (list.empty()) return {};
      const std::string host = "new-" + std::to_string(step) + ".example.test";
      // A copy, because list refers to the store's own state, which the update below changes while
      // the id and name are in use.
      const StoredConnection target = list.back();
      auto changed = store.update_with_color(target.id, target.name,
                                             CredentialChange{host_secret(host), info_for(host)},
                                             ColorChange::keep());
      return changed.ok() ? Status() : std::move(changed).take_error();
    }
    default: {
      // Removing needs two connections, so that one is left for the next rename and credential
      // change. A skipped step counts as a success and is logged like the others.
      if (list.size() < 2) return {};
      auto removed = store.remove(list.front().id);
      return removed.ok() ? Status() : std::move(removed).take_error();
    }
  }
}

// The states the file may hold while step runs from `before`, in order; the last
// is the completed step. "NEW" stands for a fresh random credential key.
std::vector<Profiles> states_of_step(const Profiles& before, int step) {
  // Stays empty when the step does nothing; the caller then accepts the unchanged state alone. The
  // guards below have to match those in run_step.
  std::vector<Profiles> states;
  auto list = before.connections;
  switch (kind_of(step)) {
    case 1: {
      const std::string host = "host-" + std::to_string(step) + ".example.test";
      Profiles ahead = before;
      // The new key is listed as pending before its secret is stored. A kill between the two
      // leaves a key that the next open can clean up, instead of a secret nobody knows of.
      ahead.pending_cleanup.push_back(uid(step));
      Profiles done = before;
      done.connections.push_back(
          {uid(step), "c" + std::to_string(step), info_for(host), std::nullopt, std::nullopt});
      states = {ahead, done};
      break;
    }
    case 2: {
      if (list.empty()) break;
      // A rename touches no secret, so there is one save and no state in between.
      Profiles done = before;
      done.connections.back().name = "r" + std::to_string(step);
      states = {done};
      break;
    }
    case 3: {
      if (list.empty()) break;
      const std::string host = "new-" + std::to_string(step) + ".example.test";
      Profiles ahead = before;
      // A credential change has three saves: the new key pending, then the connection switched to
      // it with the old key pending, then nothing pending. At each point the key that is not in
      // use is the one listed.
      ahead.pending_cleanup.push_back("NEW");
      Profiles switched = before;
      StoredConnection& target = switched.connections.back();
      // The old key has to be read before credential_id is overwritten on the next line. Assigning
      // the list also drops "NEW", which is now in use and must not be cleaned up.
      switched.pending_cleanup = {target.credential_key()};
      target.credential_id = "NEW";
      target.uri_info = info_for(host);
      Profiles done = switched;
      done.pending_cleanup.clear();
      states = {ahead, switched, done};
      break;
    }
    default: {
      if (list.size() < 2) break;
      Profiles ahead = before;
      // One save both drops the connection and lists its key, so the secret is never without an
      // owner in the file. The second state follows once the secret is deleted.
      ahead.pending_cleanup.push_back(list.front().credential_key());
      ahead.connections.erase(ahead.connections.begin());
      Profiles done = ahead;
      done.pending_cleanup.clear();
      states = {ahead, done};
      break;
    }
  }
  return states;
}

// Replaces every key the step may have drawn at random with "NEW".
Profiles with_new_keys_named(Profiles profiles, const Profiles& before, int step) {
  // Keys that can be predicted stay as they are, so a wrong one still shows up as a difference.
  // uid(step) is among them because an insert uses it as its key. If the old key was k1 and the
  // file now holds k2 in use and k1 pending, k2 becomes "NEW" and k1 stays, which equals the
  // switched state.
  std::set<std::string> known = {uid(step)};
  for (const auto& c : before.connections) {
    known.insert(c.id);
    known.insert(c.credential_key());
  }
  for (const auto& key : before.pending_cleanup) known.insert(key);
  for (auto& c : profiles.connections) {
    if (c.credential_id && !known.count(*c.credential_id)) c.credential_id = "NEW";
  }
  for (auto& key : profiles.pending_cleanup) {
    if (!known.count(key)) key = "NEW";
  }
  return profiles;
}

struct LogEntry {
  // The last completed step, with the profiles as they were after it; 0 with empty profiles stands
  // for the start.
  int step = 0;
  Profiles profiles;
};

// Gives nothing for a missing, unterminated or unparsable entry. An entry is the step, a tab, the
// profiles and a newline, so the serialized profiles must not contain a newline themselves.
std::optional<LogEntry> last_log_entry(const fs::path& log) {
  const std::string text = read_file(log);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  // The search starts before the final newline, which would otherwise be found as the start of the
  // line. For a text of just one newline the position wraps to npos, the line comes out empty and
  // the missing tab ends the function.
  const std::size_t start = text.rfind('\n', text.size() - 2);
  const std::string line = text.substr(start == std::string::npos ? 0 : start + 1);
  const std::size_t tab = line.find('\t');
  if (tab == std::string::npos) return std::nullopt;
  // The length leaves out the tab and the closing newline: for "7\t{}\n" it is 5 - 1 - 2 = 2,
  // which gives "{}".
  auto profiles = connections::parse_profiles(line.substr(tab + 1, line.size() - tab - 2));
  if (!profiles) return std::nullopt;
  return LogEntry{std::stoi(line.substr(0, tab)), std::move(*profiles)};
}

// Renaming replaces the log in one go, so after a kill the parent reads either the previous entry
// or the new one. Nothing is flushed to disk, because a killed process does not lose what it has
// already written to the page cache.
void record_log(const fs::path& log, int step, const Profiles& profiles) {
  // Only the last entry is ever read. A kill can cut a large write short, so
  // the entry is written whole to a side file and renamed over the log.
  const std::string line =
      std::to_string(step) + "\t" + connections::serialize_profiles(profiles) + "\n";
  const fs::path next = log.string() + ".next";
  // O_TRUNC matters when an earlier writer was killed before its rename: the remains of its side
  // file must not trail the new entry.
  const int fd = ::open(next.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
  ::rename(next.c_str(), log.c_str());
}

// Child: opens the store and runs steps until it is killed, logging each state it
// completed.
int crash_writer(const fs::path& dir) {
  auto opened = ConnectionRegistry::open(dir / "data");
  if (!opened) {
    std::printf("open failed: %s\n", opened.error().c_str());
    return 2;
  }
  auto& store = **opened;
  auto last = last_log_entry(dir / "log");
  if (!last) return 3;
  // Printed after the store is open and the log read, so the parent's random delay covers the
  // steps and not the start-up. The flush is needed because output to a pipe is held back in a
  // buffer.
  std::printf("ready\n");
  std::fflush(stdout);
  // Carries on after the logged step. The loop has no normal end: the writer is killed, or returns
  // a code when a step fails.
  for (int step = last->step + 1;; ++step) {
    Status done = run_step(store, step);
    if (!done) {
      std::printf("step %d failed: %s\n", step, done.error().c_str());
      return 4;
    }
    // A kill after the step but before this call leaves the store one step ahead of the log. The
    // parent expects that and counts the step as completed.
    record_log(dir / "log", step, store.profiles());
  }
}

// Child: forks a fresh writer for each request on standard input, and reports its
// process id and how it ended. Forking from this process, which never starts
// GLib, is what makes a thousand writers affordable; each writer starts its own.
int crash_spawner(const fs::path& dir) {
  char request[8];
  // One read stands for one request, since the parent sends the next only after it has read the
  // "reaped" line of the last. The loop ends when the parent closes the pipe.
  while (::read(0, request, sizeof request) > 0) {
    // Text still in the buffer at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(0);
      const int code = crash_writer(dir);
      std::fflush(stdout);
      // Leaves without running the exit handlers and static destructors inherited from the
      // spawner, hence the flush by hand.
      std::_Exit(code);
    }
    std::printf("pid %d\n", pid);
    std::fflush(stdout);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 means the writer was ended by a signal, which is what the parent wants; 2, 3 or 4 mean
    // crash_writer gave up by itself.
    std::printf("reaped %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::fflush(stdout);
  }
  return 0;
}

// Lines from a child's output.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // Blocks until a whole line is there. A read may bring part of a line or several: from "pid
  // 12\nrea" it returns "pid 12" and keeps "rea" for the next call. At the end of input or on a
  // read error it returns nothing, and an unfinished line is dropped.
  std::optional<std::string> next() {
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[512];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// Child: kills writers at random moments and checks the store after each kill.
int crash_parent(const fs::path& dir, int kills) {
  const fs::path data = dir / "data";
  const fs::path file = data / "connections.json";
  // The starting point for the first writer: step 0 with an empty store, so it begins with step 1,
  // an insert.
  record_log(dir / "log", 0, Profiles{});
  // Printed in the summary. The same seed repeats the delays, but not the exact point in a step
  // where a kill lands.
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  // A step takes a few milliseconds here (each save flushes twice); the kills
  // spread over the first dozen or so steps of each writer.
  std::uniform_int_distribution<int> delay_us(0, kMaxKillDelayUs);
  int corrupt = 0, interrupted = 0, completed = 0, unchanged = 0, pending_seen = 0;
  int orphans = 0, lost = 0;

  // Counts and prints without stopping. The exit code at the end depends on this count, so
  // findings that do not return at once still fail the run.
  auto report_corrupt = [&](int kill, const std::string& why) {
    ++corrupt;
    std::printf("CORRUPT after kill %d: %s\n", kill, why.c_str());
  };

  test::Child spawner({test::self_executable()},
                      {std::string(kModeVariable) + "=crash-spawner",
                       std::string(kDirVariable) + "=" + dir.string()},
                      true);
  LineReader lines(spawner.output_fd());
  for (int kill = 0; kill < kills; ++kill) {
    if (::write(spawner.input_fd(), "go\n", 3) != 3) return 1;
    pid_t writer = 0;
    bool ready = false;
    // The spawner prints the pid and the writer prints "ready" to the same pipe, so the two lines
    // can come in either order. Both are needed: one to aim the signal, the other to know that the
    // steps have begun.
    while (writer == 0 || !ready) {
      auto line = lines.next();
      if (!line) return 1;
      if (line->starts_with("pid ")) {
        writer = std::stoi(line->substr(4));
      } else if (*line == "ready") {
        ready = true;
      } else {
        std::printf("writer: %s\n", line->c_str());
        if (line->starts_with("reaped")) return 1;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(writer, SIGKILL);
    // The writer has to be reaped before the file and the log are read, or it could still change
    // them.
    for (;;) {
      auto line = lines.next();
      if (!line) return 1;
      if (*line == "reaped -1") break;
      std::printf("writer: %s\n", line->c_str());
      if (line->starts_with("reaped")) return 1;  // it stopped by itself
    }

    auto last = last_log_entry(dir / "log");
    if (!last) {
      std::printf("log unreadable after kill %d\n", kill);
      return 1;
    }
    // Steps run in sequence and each is logged before the next begins, so the kill can have hit
    // only the step after the logged one.
    const int step = last->step + 1;
    // The file: parsed strictly, written whole by our writer, and one of the states
    // the interrupted step passes through.
    Profiles on_disk;
    // A missing file is the state before the first save and is compared as an empty store.
    if (fs::exists(file)) {
      const std::string content = read_file(file);
      auto parsed = connections::parse_profiles(content);
      if (!parsed) {
        report_corrupt(kill, "unreadable file: " + content.substr(0, 200));
        return 1;
      }
      // Writing the parsed profiles again must give the same bytes, which catches content that
      // still parses but is not what the serializer writes.
      if (connections::serialize_profiles(*parsed) != content) {
        report_corrupt(kill, "not a whole file");
      }
      on_disk = std::move(*parsed);
    }
    const auto states = states_of_step(last->profiles, step);
    const Profiles seen = with_new_keys_named(on_disk, last->profiles, step);
    // Compared first and with the real keys. This is also where a step that does nothing is
    // counted, as it has no states of its own.
    if (on_disk == last->profiles) {
      ++unchanged;
    } else if (!states.empty() && seen == states.back()) {
      ++completed;
    } else if (std::find(states.begin(), states.end(), seen) != states.end()) {
      ++interrupted;
    } else {
      report_corrupt(kill, "state is neither the old one nor one of step " + std::to_string(step) +
                               ": " + connections::serialize_profiles(on_disk));
    }
    pending_seen += static_cast<int>(on_disk.pending_cleanup.size());

    // The next start: it deletes whatever secrets the crash left pending.
    auto opened = ConnectionRegistry::open(data);
    if (!opened) {
      report_corrupt(kill, "store does not open: " + opened.error());
      return 1;
    }
    // Copied before the reset below, which destroys the store before the next writer opens the
    // same directory.
    const Profiles now = (*opened)->profiles();
    opened->reset();
    if (!now.pending_cleanup.empty()) report_corrupt(kill, "pending keys left after open");
    // Cleaning up has to lead to one end of the step. An insert killed with its key pending falls
    // back to the old state; a credential change killed after the switch, or a removal killed
    // after its first save, goes on to the new one.
    const bool at_old = now == last->profiles;
    const bool at_new =
        !states.empty() && with_new_keys_named(now, last->profiles, step) == states.back();
    if (!at_old && !at_new) report_corrupt(kill, "cleaned state is neither old nor new");

    // Every secret belongs to a saved connection and every saved connection has
    // the secret of its own connection string.
    auto entries = keyring_entries();
    std::set<std::string> keys;
    for (const auto& c : now.connections) {
      keys.insert(c.credential_key());
      const std::string host = c.uri_info.hosts.at(0).substr(0, c.uri_info.hosts[0].find(':'));
      auto found = entries.find(c.credential_key());
      if (found == entries.end()) {
        ++lost;
        report_corrupt(kill, "secret lost for " + c.id);
      } else if (found->second != host_secret(host)) {
        report_corrupt(kill, "secret does not match the saved summary of " + c.id);
      }
    }
    // The other direction: after the clean-up no key is pending, so an entry that belongs to no
    // saved connection has been left behind.
    for (const auto& [account, secret] : entries) {
      if (!keys.count(account)) {
        ++orphans;
        report_corrupt(kill, "orphaned secret " + account);
      }
    }
    // Sets the base for the next writer. At the old state the step is run again; otherwise it
    // counts as done. The profiles are logged with their real keys, not "NEW", because the next
    // comparison looks for those keys.
    record_log(dir / "log", at_old ? last->step : step, now);
  }

  // Reported in the summary, but without effect on the result.
  int temporary = 0;
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().filename().string().starts_with(".tmp")) ++temporary;
  }
  auto final_state = last_log_entry(dir / "log");
  std::printf(
      "kills=%d corrupt=%d unchanged=%d interrupted=%d completed=%d pending_cleaned=%d "
      "orphaned=%d lost=%d temporary_files_left=%d steps=%d seed=%u\n",
      kills, corrupt, unchanged, interrupted, completed, pending_seen, orphans, lost, temporary,
      final_state ? final_state->step : -1, seed);
  return corrupt == 0 ? 0 : 1;
}

// ------------------------------------------------------------------ locked keyring

int locked_keyring(const fs::path& dir) {
  Checks check;
  const std::string a = uid(1), pending = uid(50);
  {
    auto store = ConnectionRegistry::open(dir);
    check.expect(store.ok(), "open while unlocked");
    if (!store) return 1;
    check.expect((*store)
                     ->insert_with_id({"A", "mongodb://a.example.test/"},
                                      info_for("a.example.test"), a, std::nullopt)
                     .ok(),
                 "insert while unlocked");
    auto found = (*store)->matching_uri("mongodb://a.example.test");
    check.expect(found.ok() && *found == a, "match while unlocked");
    // A key left pending by an earlier crash, with its secret still stored.
    Profiles crashed = (*store)->profiles();
    // Builds by hand what a crash leaves behind: a key listed for clean-up whose secret is still
    // in the keyring. The block then closes the store, so the reopening below meets this state
    // with the keyring locked.
    crashed.pending_cleanup.push_back(pending);
    check.expect((*store)->persist(crashed).ok(), "save a pending key");
    check.expect(secret_store::store(KeychainStore::kService, pending, "t", "mongodb://p/").ok(),
                 "store the pending secret");
  }
  test::PromptWatch prompts;
  check.expect(prompts.ready(), "own the prompter names");
  check.expect(test::lock_default_collection(), "lock the keyring");

  // Opening has to succeed although the clean-up cannot. The key must stay listed, since dropping
  // it while its secret exists would orphan that secret.
  auto opened = ConnectionRegistry::open(dir);
  check.expect(opened.ok(), "open with the keyring locked and a key pending");
  if (!opened) return 1;
  auto& store = **opened;
  check.expect(store.profiles().pending_cleanup == std::vector<std::string>{pending},
               "the pending key stays listed");

  // Sets the count back so that the check for zero prompts covers just the matching and the quiet
  // lookup, not the opening before them.
  prompts.reset();
  check.expect_error(store.matching_uri("mongodb://a.example.test"), ConnectionError::kCredentials,
                     "match with the keyring locked");
  check.expect(secret_store::lookup_without_prompt(KeychainStore::kService, a).state ==
                   secret_store::LookupState::kLocked,
               "a locked entry is reported as locked");
  check.expect(prompts.calls() == 0,
               "matching made the keyring prompt " + std::to_string(prompts.calls()) + " times");

  // Listing, colouring and renaming need no secret, so they have to work while the keyring is
  // locked; the calls after them do need one and must fail with the credentials error.
  check.expect(store.list().ok() && store.list()->size() == 1, "list with the keyring locked");
  check.expect(store.set_color(a, "#123456").ok(), "set a colour with the keyring locked");
  check.expect(store.update_with_color(a, "Renamed", std::nullopt, ColorChange::keep()).ok(),
               "rename with the keyring locked");
  check.expect_error(store.insert_with_id({"B", "mongodb://b/"}, {}, uid(2), std::nullopt),
                     ConnectionError::kCredentials, "insert with the keyring locked");
  check.expect_error(store.remove(a), ConnectionError::kCredentials, "remove, keyring locked");
  check.expect_error(
      store.update_with_color(a, "A", CredentialChange{"mongodb://c/", {}}, ColorChange::keep()),
      ConnectionError::kCredentials, "new connection string with the keyring locked");
  check.expect_error(store.uri_with_current_tls(a), ConnectionError::kCredentials,
                     "read the connection string with the keyring locked");
  // The operations above are allowed to ask for the unlock; this shows that the
  // watch sees such requests.
  check.expect(prompts.calls() > 0, "the prompt watch saw no prompt at all");

  // An exact comparison: the failed insert of uid(2) and the failed credential change must have
  // left no keys of their own in the list, and the failed clean-up must not have dropped the old
  // one.
  check.expect(store.profiles().pending_cleanup == std::vector<std::string>{pending},
               "the pending key is still listed");
  check.expect(store.profiles().connections.size() == 1, "the connection is still saved");
  // Locked, rather than not found, shows that the secret still exists.
  check.expect(secret_store::lookup_without_prompt(KeychainStore::kService, pending).state ==
                   secret_store::LookupState::kLocked,
               "the pending secret was not reported deleted");
  return check.failed == 0 ? 0 : 1;
}

// ------------------------------------------------------------------ no secret service

int no_secret_service(const fs::path& dir) {
  Checks check;
  using secret_store::LookupState;
  // The lookups must report the service as unavailable, so that callers can tell this from an
  // entry that does not exist.
  check.expect(
      secret_store::lookup(KeychainStore::kService, uid(1)).state == LookupState::kUnavailable,
      "lookup without a secret service");
  check.expect(secret_store::lookup_without_prompt(KeychainStore::kService, uid(1)).state ==
                   LookupState::kUnavailable,
               "quiet lookup without a secret service");
  check.expect(!secret_store::store(KeychainStore::kService, uid(1), "t", "x").ok(),
               "store without a secret service");
  check.expect(!secret_store::remove(KeychainStore::kService, uid(1)).ok(),
               "delete without a secret service");

  {
    auto opened = ConnectionRegistry::open(dir);
    check.expect(opened.ok(), "open without a secret service");
    if (!opened) return 1;
    auto& store = **opened;
    check.expect_error(store.insert_with_id({"A", "mongodb://a/"}, {}, uid(1), std::nullopt),
                       ConnectionError::kCredentials, "insert without a secret service");
    // The write-ahead entry stays for a later clean-up.
    check.expect(store.profiles().pending_cleanup == std::vector<std::string>{uid(1)},
                 "the new key stays pending");
    check.expect(store.list().ok() && store.list()->empty(), "list without a secret service");
  }
  // A saved connection whose secret cannot be reached.
  std::ofstream(dir / "connections.json", std::ios::trunc) << connections::serialize_profiles(
      Profiles{2, {{uid(2), "B", info_for("b"), std::nullopt, std::nullopt}}, {uid(1)}});
  // Reads the file written just above, which is closed by the end of that statement. It holds a
  // connection whose secret was never stored and a pending key that cannot be deleted; neither may
  // keep the store from opening.
  auto opened = ConnectionRegistry::open(dir);
  check.expect(opened.ok(), "open with a pending key and no secret service");
  if (!opened) return 1;
  auto& store = **opened;
  // An unreadable secret must give an error and not "no match", which would claim that the
  // connection is not saved.
  check.expect_error(store.matching_uri("mongodb://b"), ConnectionError::kCredentials,
                     "match without a secret service");
  check.expect_error(store.uri_with_current_tls(uid(2)), ConnectionError::kCredentials,
                     "read without a secret service");
  check.expect(store.set_color(uid(2), "#ffffff").ok(), "set a colour without a secret service");
  check.expect_error(store.remove(uid(2)), ConnectionError::kCredentials,
                     "remove without a secret service");
  return check.failed == 0 ? 0 : 1;
}

// ------------------------------------------------------------------ child modes

int run_child_mode(const std::string& mode) {
  // Exit code 2 stands for a missing directory or an unknown mode, so a wrongly started child
  // fails its test.
  const char* dir = std::getenv(kDirVariable);
  if (!dir) return 2;
  if (mode == "crash-spawner") return crash_spawner(dir);
  if (mode == "crash-parent") {
    const char* kills = std::getenv(kKillsVariable);
    return crash_parent(dir, kills ? std::atoi(kills) : kDefaultKills);
  }
  if (mode == "locked") return locked_keyring(dir);
  if (mode == "no-service") return no_secret_service(dir);
  return 2;
}

// Entered before the test runner starts when this binary is re-run as a child.
const bool kChildModeRan = [] {
  // Runs while static objects are initialised, before main. Without the mode variable it returns
  // false and the tests start as usual; with it the process ends here. _Exit does not flush the
  // streams, so that is done by hand to keep the child's report.
  const char* mode = std::getenv(kModeVariable);
  if (!mode) return false;
  const int code = run_child_mode(mode);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}();

// ------------------------------------------------------------------ the tests

class StoreScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"dbus-run-session", "gnome-keyring-daemon"}) {
      VELNOR_NEEDS(test::find_program(program), program << " is not installed");
    }
    fs::create_directories(work_.path() / "home");
    fs::create_directories(work_.path() / "runtime");
    // The XDG rules ask for a runtime directory that only its owner can access.
    fs::permissions(work_.path() / "runtime", fs::perms::owner_all);
    fs::create_directories(work_.path() / "store");
  }

  // This binary in `mode`, inside a private D-Bus session with an unlocked keyring.
  test::Finished run_with_keyring(const std::string& mode,
                                  const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = environment(mode);
    env.insert(env.end(), extra.begin(), extra.end());
    // The word piped in is the password that unlocks the keyring. The path after the script
    // becomes $0 of the shell, so it needs no quoting inside the script. exec makes the binary's
    // exit code that of the session command, and && keeps it from starting if the daemon fails.
    // The daemon's own output is discarded so that it does not mix with the child's.
    return test::run({"dbus-run-session", "--", "sh", "-c",
                      "echo -n scenario | gnome-keyring-daemon --unlock --components=secrets "
                      ">/dev/null && exec \"$0\"",
                      test::self_executable()},
                     env);
  }

  // Home, data, configuration and runtime directories all point into the scratch directory, so the
  // scenario's keyring files stay apart from those of the user running the tests.
  std::vector<std::string> environment(const std::string& mode) {
    const fs::path& w = work_.path();
    return {std::string(kModeVariable) + "=" + mode,
            std::string(kDirVariable) + "=" + (w / "store").string(),
            "HOME=" + (w / "home").string(),
            "XDG_DATA_HOME=" + (w / "home" / "data").string(),
            "XDG_CONFIG_HOME=" + (w / "home" / "config").string(),
            "XDG_RUNTIME_DIR=" + (w / "runtime").string()};
  }

  // The test framework builds a new fixture for each test, so no scenario sees the store or
  // keyring of another.
  test::ScratchDir work_;
};

TEST_F(StoreScenario, KillsAtRandomMomentsNeverCorruptTheStoreOrOrphanSecrets) {
  auto done = run_with_keyring("crash-parent");
  // The summary line: kills, corrupt results and what the kills interrupted.
  std::string summary;
  // The summary stays empty if the child stops early, and the search for " corrupt=0 " below then
  // fails as well as the status check.
  std::istringstream lines(done.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("kills=")) summary = line;
  }
  std::printf("%s\n", summary.c_str());
  RecordProperty("summary", summary);
  EXPECT_EQ(done.status, 0) << done.output;
  EXPECT_NE(summary.find(" corrupt=0 "), std::string::npos) << done.output;
}

TEST_F(StoreScenario, ALockedKeyringNeverPromptsForMatchingAndGivesCredentialErrors) {
  auto done = run_with_keyring("locked");
  EXPECT_EQ(done.status, 0) << done.output;
}

TEST_F(StoreScenario, ABusWithoutSecretServiceGivesCredentialErrors) {
  // A session bus that can start no services: nothing answers for the secret store.
  const fs::path config = work_.path() / "bus.conf";
  // Without any service directory in this configuration the bus has nothing to start on demand.
  // The temporary stream closes the file at the end of the statement, before the bus reads it.
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  // Started directly and not through run_with_keyring, which would bring up a keyring daemon.
  auto done = test::run(
      {"dbus-run-session", "--config-file=" + config.string(), "--", test::self_executable()},
      environment("no-service"));
  EXPECT_EQ(done.status, 0) << done.output;
}

}  // namespace
}  // namespace velnor
