// The self-update commands against a real HTTP server on loopback (in this
// process) that serves a manifest and a package signed here with a key pair
// of the test's own, in minisign's format: checks, downloads with progress,
// signature and transfer failures, the one-command-at-a-time rule, and an
// install into a temporary file with the hand-over to the new copy.
#include "platform/updater.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "platform/app_handle.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using bridge::Answer;

// ------------------------------------------------------------ test server

struct Reply {
  // Every field's default gives a plain 200 answer whose length is right and whose body goes out
  // at once, so a test sets just the fields that make its case special.
  int status = 200;
  std::string body;
  std::vector<std::string> headers;      // extra "Name: value" lines
  bool content_length = true;            // false: the end of the body is the closed connection
  // Lets the head promise more than is sent: 60,000 announced for a body of 50,000 makes the
  // client see a transfer that was cut off.
  std::optional<std::size_t> announced;  // a Content-Length other than the body's
  std::size_t chunk = 0;                 // 0: the body in one write
  std::chrono::milliseconds pause{0};    // between chunks
  std::chrono::milliseconds stall{0};    // before the status line, or (with hold_after) mid-body
  // Also chooses where the stall falls: 0 puts it before the status line, so the client gets no
  // answer at all; 1000 sends the head and 1000 bytes of body first.
  std::size_t hold_after = 0;            // bytes of body sent before the stall
};

// Leaves the other fields at their defaults, so the length sent is the body's own and nothing is
// delayed.
Reply answer_with(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

struct Request {
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
};

// A plain HTTP/1.1 server on 127.0.0.1: one thread per connection, one
// request per connection. A stall ends early when the server stops.
class HttpServer {
 public:
  // The port is left at 0, so the kernel picks a free one and test binaries running side by side
  // do not collide; getsockname then reads the number that url() puts in its addresses.
  HttpServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last: the port is known, the socket is listening and every member has been
    // constructed before another thread can touch them. Connections made before the first accept
    // wait in the listen queue.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HttpServer() {
    // Set before the socket is shut down, so that the failing accept4 is taken as the end of the
    // loop and not as an error to retry. It also cuts short any wait() in a worker.
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Replaces an earlier reply for the same path, which is how a test changes the service's answer
  // between two commands. A request already being served keeps the copy it took.
  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
  }
  // Returns a copy made under the lock, so the caller can walk it while workers go on adding
  // requests.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      // Blocks until a client connects; shutting the listening socket down is what wakes it when
      // the server ends.
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      // Held while the vector grows, since the new thread may reach its own use of the lock at
      // once. Finished workers stay in the list until the destructor joins them.
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Sleeps in steps of 10 ms rather than once, so a stall of 5000 ms does not hold up the end of a
  // test: stop_ is seen within about one step.
  void wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!stop_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // send may take just part of the data, so the rest is offered again until none is left.
  // MSG_NOSIGNAL turns a client that hung up, as one does after a time-out, into a false result;
  // without it SIGPIPE would end the test process.
  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one request head, records it, looks up the reply and plays it back with the delays it
  // asks for. No request body is read, which is enough for the plain fetches made here.
  void serve(int fd) {
    std::string head;
    char buffer[4096];
    // A head may arrive in several pieces, so reading goes on until the blank line that ends it. A
    // client that closes earlier is dropped without being recorded.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        close(fd);
        return;
      }
      head.append(buffer, static_cast<std::size_t>(n));
    }
    Request request;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    // The path is what stands between the first two spaces: "GET /velnor.AppImage HTTP/1.1" gives
    // "/velnor.AppImage".
    request.path = line.substr(line.find(' ') + 1);
    request.path = request.path.substr(0, request.path.find(' '));
    // getline strips the newline but leaves the carriage return, so the blank line that ends the
    // headers reads as "\r".
    while (std::getline(lines, line) && line != "\r") {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Header names are case-insensitive in HTTP; lower case lets tests look up "accept" however
      // the client spelled it. The cast to unsigned char is needed because tolower is undefined
      // for negative values.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (!value.empty() && value.back() == '\r') value.pop_back();
      request.headers[name] = value;
    }
    Reply reply;
    {
      // The lock covers just the recording and the copy of the reply. The stalls below run without
      // it, so one slow download does not block another request or a test calling route() or
      // requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      auto found = routes_.find(request.path);
      if (found != routes_.end())
        reply = found->second;
      else
        reply = answer_with(404, "not here");
    }
    // With hold_after at 0 the whole stall comes before the status line; otherwise it is left to
    // the body loop.
    if (reply.hold_after == 0) wait(reply.stall);
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nConnection: close\r\n";
    // Without this header the client learns the length only when the connection closes, which is
    // the case of a download with no known total.
    if (reply.content_length)
      out +=
          "Content-Length: " + std::to_string(reply.announced.value_or(reply.body.size())) + "\r\n";
    for (const auto& h : reply.headers) out += h + "\r\n";
    out += "\r\n";
    // If the client has already gone, the body loop is skipped and only the closing of the
    // connection remains.
    bool sent = send_all(fd, out);
    std::string_view body = reply.body;
    std::size_t offset = 0;
    while (sent && offset < body.size()) {
      // The stall needs a chunk that ends exactly at hold_after, which the cut below ensures. For
      // 5000 bytes with hold_after 1000 and no chunk size, the first write is cut from 5000 to
      // 1000, the stall follows, and the second write carries the other 4000.
      if (reply.hold_after != 0 && offset == reply.hold_after) wait(reply.stall);
      std::size_t size =
          reply.chunk == 0 ? body.size() - offset : std::min(reply.chunk, body.size() - offset);
      if (reply.hold_after != 0 && offset < reply.hold_after)
        size = std::min(size, reply.hold_after - offset);
      sent = send_all(fd, body.substr(offset, size));
      offset += size;
      // Pauses fall between chunks and not after the last one: ten chunks with 30 ms between them
      // take at least 9 x 30 = 270 ms.
      if (reply.pause.count() > 0 && offset < body.size()) wait(reply.pause);
    }
    // Ends the sending side, which marks the end of the body for a reply that announced no length.
    shutdown(fd, SHUT_WR);
    close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the acceptor and the workers read it without taking the mutex.
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // Guards workers_, routes_ and requests_, which the test thread shares with the acceptor and the
  // workers. Mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::map<std::string, Reply> routes_;
  std::vector<Request> requests_;
};

// ------------------------------------------------------- minisign signing

std::string base64(const unsigned char* data, std::size_t size) {
  // The encoded length counts a terminating zero, which libsodium writes as well; the resize drops
  // it. Five bytes need a buffer of 9 and leave 8 characters.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}
// Takes the length from the view and not from a terminator, so raw keys and signatures that
// contain zero bytes are encoded whole.
std::string base64(std::string_view text) {
  return base64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// A minisign key pair made with libsodium.
struct SigningKey {
  // Names the key pair. It is copied into both the public key and each signature, so a verifier
  // can tell a signature by another key from a damaged one.
  unsigned char id[8];
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];

  SigningKey() {
    // Must come before the other libsodium calls. It returns 1 when the library is already set up,
    // as for the second key pair of a test, so only a negative result is a failure.
    if (sodium_init() < 0) std::abort();
    randombytes_buf(id, sizeof id);
    crypto_sign_keypair(public_key, secret_key);
  }

  // The configured form: base64 of the public-key file.
  std::string public_key_setting() const {
    // The binary key is the two letters, the 8-byte id and the 32-byte Ed25519 key: 42 bytes, or
    // 56 characters of base64. The whole two-line file is then encoded once more to give the
    // setting.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id), sizeof id);
    raw.append(reinterpret_cast<const char*>(public_key), sizeof public_key);
    return base64("untrusted comment: minisign public key: test\n" + base64(raw) + "\n");
  }

  // Base64 of the signature file of `data`; `prehashed` signs the BLAKE2b-512
  // digest ("ED"), otherwise the data itself ("Ed").
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string comment = "timestamp:1765700000\tfile:velnor.AppImage") const {
    // Builds both signatures of the format: one over the package or its digest, and a global one
    // that ties the trusted comment to the first.
    unsigned char signature[crypto_sign_BYTES];
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
      crypto_sign_detached(signature, nullptr, digest, sizeof digest, secret_key);
    } else {
      crypto_sign_detached(signature, nullptr, bytes, data.size(), secret_key);
    }
    // The letters tell the verifier whether to hash the package first, so they have to agree with
    // the branch taken above. With the id and the 64-byte signature this makes 74 bytes.
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(id), sizeof id);
    raw.append(reinterpret_cast<const char*>(signature), sizeof signature);
    // The global signature covers the 64 raw signature bytes followed by the comment text, without
    // the letters, the id or the "trusted comment: " prefix. Signing anything else here would make
    // every package fail the check.
    std::string global_message(reinterpret_cast<const char*>(signature), sizeof signature);
    global_message += comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), secret_key);
    // The comment is written out exactly as it was signed; a single differing character would
    // break the global signature. The four lines are encoded again as a whole for use in the
    // manifest.
    return base64("untrusted comment: signature from minisign secret key\n" + base64(raw) +
                  "\ntrusted comment: " + comment + "\n" + base64(global, sizeof global) + "\n");
  }
};

// ---------------------------------------------------------------- fixture

// Records the pushes; the page is not there.
class PushApp : public platform::AppHandle {
 public:
  Status open_uri(const std::string&) override { return {}; }
  std::optional<fs::path> data_directory() const override { return std::nullopt; }
  void push(std::uint64_t channel, std::string payload) override {
    // Progress arrives while the test thread may be polling payloads(), as the one-command test
    // does, so both sides take the lock.
    std::lock_guard lock(mutex);
    pushes.emplace_back(channel, std::move(payload));
  }
  // Drops the channel numbers and returns a copy, in the order of arrival.
  std::vector<std::string> payloads() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [channel, payload] : pushes) out.push_back(payload);
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::string>> pushes;
};

// The path the service is asked at: target, this build's architecture, version.
#if defined(__x86_64__)
constexpr const char* kManifestPath = "/v1/linux/x86_64/1.0.0";
#elif defined(__aarch64__)
// Has to equal what the fixture's endpoint template expands to, current version included;
// otherwise the manifest is routed at a path that is never asked for and the check gets a 404.
constexpr const char* kManifestPath = "/v1/linux/aarch64/1.0.0";
#else
constexpr const char* kManifestPath = "/v1/linux/unknown/1.0.0";
#endif

// Joins a loopback server, a signing key, a recording app and a dispatcher, so that each test
// drives the commands by name and compares the JSON answers. Commands go through start() or
// call(), offer() sets what the service serves, and reset() must follow a change of settings_. The
// server is built before the constructor body asks it for its port.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    settings_.endpoint = server_.url("/v1/{{target}}/{{arch}}/{{current_version}}");
    settings_.pubkey = key_.public_key_setting();
    // The test server speaks plain HTTP, which is otherwise refused even for loopback.
    settings_.allow_loopback_http = true;
    // Short, so that the time-out cases, which stall for five seconds, fail after about one.
    settings_.timeout_seconds = 1;
    settings_.current_version = "1.0.0";
    settings_.install_path = (dir_.path() / "Velnor.AppImage").string();
    reset();
  }

  // A fresh update state with the current settings.
  void reset() {
    // The old state goes with everything it held: a release found by a check, a downloaded package
    // and the mark of a finished install. A test that calls this has to check for updates again
    // before it downloads.
    state_.pending = std::make_shared<PendingUpdate>(settings_);
    state_.pending->confirm_delay = std::chrono::milliseconds(1500);
    // Records the exit status instead of ending the process, which here is the test binary itself.
    state_.pending->request_exit = [this](int status) { exits_.push_back(status); };
  }

  // Returns without waiting for the answer, so a test can issue other commands while this one
  // runs. The arguments must be a JSON object; any other JSON makes as_object throw.
  std::future<Answer> start(const std::string& command, const std::string& args = "{}") {
    // Shared, because the callback may run after this function has returned, and because a lambda
    // holding a promise directly could not be copied.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    dispatcher_.dispatch(command, boost::json::parse(args).as_object(),
                         [answer](Answer a) { answer->set_value(std::move(a)); });
    return future;
  }
  Answer call(const std::string& command, const std::string& args = "{}") {
    auto future = start(command, args);
    // The limit is well above the longest stall used by the tests, five seconds, so reaching it
    // means that a command is stuck; the failure then names it.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << command;
    return future.get();
  }
  // The text is how a channel is passed in the arguments; the number 7 comes back as the channel
  // of each push.
  Answer download() { return call("download_update", R"({"progress":"__CHANNEL__:7"})"); }

  // Serves a release of `package` signed with the test key.
  void offer(const std::string& package, Reply download = {}, std::string version = "1.1.0") {
    // The signature is always made from the package given, so the release is genuine; tests of bad
    // signatures write their own manifest.
    boost::json::object manifest{{"version", version},
                                 {"notes", "Faster grids."},
                                 {"pub_date", "2026-12-01T10:00:00Z"},
                                 {"url", server_.url("/velnor.AppImage")},
                                 {"signature", key_.sign(package)}};
    server_.route(kManifestPath, answer_with(200, boost::json::serialize(manifest)));
    // Overwrites any body the caller put in the reply. A test that needs its own body, such as an
    // error text, has to route the path again afterwards.
    download.body = package;
    server_.route("/velnor.AppImage", download);
  }
  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path;
    return n;
  }

  // The names in the AppImage's folder, hidden ones included.
  std::vector<std::string> files_beside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to make comparisons stable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The answer for what offer() serves by default, compared as text, so the order of the keys
  // matters too. Change the version, notes or date there and this has to follow.
  const std::string available_ =
      R"({"status":"available","version":"1.1.0","currentVersion":"1.0.0","notes":"Faster grids.","date":"2026-12-01T10:00:00Z"})";
  test::TempDir dir_;
  HttpServer server_;
  SigningKey key_;
  UpdaterSettings settings_;
  ManagedState state_;
  PushApp app_;
  // Filled by request_exit; an empty list shows that the program was not told to end.
  std::vector<int> exits_;
  // Holds pointers to state_ and app_, so it is declared after them: members are destroyed in
  // reverse order, and it goes first.
  bridge::Dispatcher dispatcher_{&state_, &app_, bridge::all_bodies()};

  void SetUp() override {
    // Runs each delivered function at once on the thread that delivers it. No event loop runs in
    // the test, so an answer that was queued for one would never reach the future.
    dispatcher_.set_delivery([](std::function<void()> fn) { fn(); });
  }
};

// ------------------------------------------------------------------ tests

TEST(UpdaterPolicyTest, PackageKindsDecideWhetherInAppUpdatesRun) {
  struct Case {
    const char* kind;
    const char* check;  // nullptr: the service is asked
  };
  const Case cases[] = {
      {"deb", R"({"status":"managed","packageFormat":"deb"})"},
      {"rpm", R"({"status":"managed","packageFormat":"rpm"})"},
      {"", R"({"status":"unsupported"})"},
      {"snap", R"({"status":"unsupported"})"},
      {"appimage", nullptr},
      {"msi", nullptr},
      {"nsis", nullptr},
  };
  for (const auto& c : cases) {
    // An empty result lets the update go on to the service; otherwise it holds the finished answer
    // to the check. The empty kind and an unknown one such as "snap" both count as unsupported.
    auto answer = updates::package_policy(updates::parse_package_kind(c.kind));
    if (c.check == nullptr) {
      EXPECT_FALSE(answer) << c.kind;
    } else {
      ASSERT_TRUE(answer) << c.kind;
      EXPECT_EQ(*answer, c.check) << c.kind;
    }
  }
}

TEST(UpdaterPolicyTest, VersionsCompareByNumberWithPreReleasesFirst) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Parts compare as numbers, so 1.10.0 beats 1.9.9 although it sorts lower as text. A leading "v"
  // and a build suffix do not stand in the way, while "1.0" and "x" are not full versions and so
  // do not count as newer, even than 0.9.0.
  const Case cases[] = {
      {"1.0.1", "1.0.0", true},         {"1.10.0", "1.9.9", true}, {"v2.0.0", "1.99.99", true},
      {"1.0.0", "1.0.0", false},        {"0.9.9", "1.0.0", false}, {"1.0.0", "1.0.0-rc.1", true},
      {"1.0.0-rc.2", "1.0.0", false},   {"1.0", "0.9.0", false},   {"x", "1.0.0", false},
      {"1.0.0+build.5", "0.9.0", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updates::newer_version(c.candidate, c.current), c.newer)
        << c.candidate << " vs " << c.current;
}

TEST_F(UpdaterTest, ManagedAndUnsupportedCopiesNeverAskTheService) {
  // A valid release is on offer all the same, so a command that did ask the service would leave a
  // request behind and fail the last expectation.
  offer("package");
  settings_.package_kind = "deb";
  reset();
  EXPECT_EQ(call("check_for_update").json, R"({"status":"managed","packageFormat":"deb"})");
  EXPECT_EQ(download().json, "\"This package cannot install in-app updates.\"");
  EXPECT_EQ(call("install_update").json,
            "\"This package cannot install in-app updates. Install a newer package using your "
            "system package manager.\"");
  settings_.package_kind = "";
  reset();
  EXPECT_EQ(call("check_for_update").json, R"({"status":"unsupported"})");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdaterTest, CheckAsksTheEndpointAndAnswersTheRelease) {
  offer("package");
  EXPECT_EQ(call("check_for_update").json, available_);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, kManifestPath);
  // The agent carries the version this build was compiled with, not the 1.0.0 that the settings
  // claim as current and that goes into the path.
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Velnor-Updater/" VELNOR_VERSION);
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
}

TEST_F(UpdaterTest, NoNewerReleaseIsCurrentAndClearsTheStoredOne) {
  offer("package");
  // Gives the first case a stored release to clear; without it, the refusal to download would
  // prove nothing.
  ASSERT_EQ(call("check_for_update").json, available_);
  struct Case {
    const char* what;
    Reply reply;
  };
  const Case cases[] = {
      {"no content", answer_with(204, "")},
      {"same version",
       answer_with(200, R"({"version":"1.0.0","url":"http://127.0.0.1/x","signature":"e30="})")},
      {"older version",
       answer_with(200, R"({"version":"0.9.0","url":"http://127.0.0.1/x","signature":"e30="})")},
  };
  for (const auto& c : cases) {
    server_.route(kManifestPath, c.reply);
    EXPECT_EQ(call("check_for_update").json, R"({"status":"current"})") << c.what;
    EXPECT_EQ(download().json, "\"Check for updates first.\"") << c.what;
  }
  // The refused downloads stop before any traffic, although the package is still being served.
  EXPECT_EQ(requests_to("/velnor.AppImage"), 0u);
}

TEST_F(UpdaterTest, NotesAndDateAreNullWhenMissingOrNotADate) {
  server_.route(
      kManifestPath,
      answer_with(
          200,
          R"({"version":"1.2.0","url":"http://127.0.0.1/p","signature":"e30=","pub_date":"December 1st"})"));
  EXPECT_EQ(
      call("check_for_update").json,
      R"({"status":"available","version":"1.2.0","currentVersion":"1.0.0","notes":null,"date":null})");
}

TEST_F(UpdaterTest, CheckFailuresKeepTheStoredRelease) {
  // Only the manifest's route is replaced in the loop below. The package stays available, so the
  // download at the end can succeed if the stored release survived.
  offer("package");
  ASSERT_EQ(call("check_for_update").json, available_);
  struct Case {
    const char* what;
    Reply reply;
    std::string text;
  };
  // Five seconds of silence against a limit of one.
  Reply hang = answer_with(200, "{}");
  hang.stall = std::chrono::milliseconds(5000);
  // In the last case the notes alone are 1 << 20 = 1,048,576 bytes, so the JSON around them takes
  // the answer over 1 MiB. It is refused for its length although its JSON is well formed.
  const Case cases[] = {
      {"server error", answer_with(500, "oops"), "the update service answered with status 500"},
      {"not json", answer_with(200, "<html>"), "the update service's answer is not a JSON object"},
      {"no url", answer_with(200, R"({"version":"2.0.0","signature":"e30="})"),
       "the update service's answer lacks a version, url or signature"},
      {"plain http elsewhere",
       answer_with(
           200, R"({"version":"2.0.0","url":"http://downloads.example.com/p","signature":"e30="})"),
       "the update address must use https"},
      {"time-out", hang, "the update service did not answer in time"},
      {"description over 1 MiB",
       answer_with(200,
                   R"({"version":"2.0.0","url":"http://127.0.0.1/p","signature":"e30=","notes":")" +
                       std::string(1 << 20, 'n') + "\"}"),
       "the update service's answer is too long"},
  };
  for (const auto& c : cases) {
    server_.route(kManifestPath, c.reply);
    EXPECT_EQ(call("check_for_update").json, "\"Could not check for updates: " + c.text + "\"")
        << c.what;
  }
  // The release found first is still the one a download fetches.
  EXPECT_EQ(download().json, "null");
}

TEST_F(UpdaterTest, AnUnusableConfigurationMakesUpdatesUnavailable) {
  struct Case {
    const char* what;
    std::function<void(UpdaterSettings&)> change;
    std::string text;
  };
  const Case cases[] = {
      {"plain http not allowed", [](UpdaterSettings& s) { s.allow_loopback_http = false; },
       "the update address must use https"},
      {"http to another host",
       [](UpdaterSettings& s) { s.endpoint = "http://updates.example.com/v1/{{target}}"; },
       "the update address must use https"},
      {"key not base64", [](UpdaterSettings& s) { s.pubkey = "not*base64"; },
       "the update public key is not valid base64"},
      {"key not minisign", [](UpdaterSettings& s) { s.pubkey = base64("hello\nworld\n"); },
       "the update public key is not a minisign public key"},
  };
  // Each case starts again from the working settings, so exactly one of them is wrong at a time
  // and the message can be tied to it.
  const UpdaterSettings good = settings_;
  for (const auto& c : cases) {
    settings_ = good;
    c.change(settings_);
    reset();
    EXPECT_EQ(call("check_for_update").json, "\"Updates are unavailable: " + c.text + "\"")
        << c.what;
  }
  // The configuration is judged before the first request, so none of the cases reaches the server.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdaterTest, DownloadPushesProgressAtMostEveryTenthOfASecondAndKeepsTheVerifiedPackage) {
  const std::string package(100'000, 'p');
  Reply chunked;
  // 100,000 bytes in chunks of 10,000 make ten chunks and nine pauses, at least 270 ms in all:
  // long enough for the limit on pushes to show, and well inside the time-out.
  chunked.chunk = 10'000;
  chunked.pause = std::chrono::milliseconds(30);
  offer(package, chunked);
  EXPECT_EQ(download().json, "\"Check for updates first.\"");
  ASSERT_EQ(call("check_for_update").json, available_);
  // The time is measured and not assumed, because a busy machine stretches the transfer and
  // rightly gets more pushes. At 270 ms the bound is 2 + 2 = 4.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(download().json, "null");
  const auto took = std::chrono::steady_clock::now() - began;
  const auto pushes = app_.payloads();
  // Ten chunks 30 ms apart: the first, one per 100 ms after it, and the last.
  ASSERT_GE(pushes.size(), 2u);
  EXPECT_LE(pushes.size(), 2u + static_cast<std::size_t>(took / std::chrono::milliseconds(100)));
  EXPECT_LT(pushes.size(), 10u);
  std::uint64_t last = 0;
  for (const auto& p : pushes) {
    const auto value = boost::json::parse(p).as_object();
    EXPECT_EQ(value.at("total").as_int64(), 100'000) << p;
    // Starting from 0, each push has to report more than the one before, so neither an empty first
    // push nor a repeated last one is accepted.
    EXPECT_GT(value.at("downloaded").to_number<std::uint64_t>(), last) << p;
    last = value.at("downloaded").to_number<std::uint64_t>();
  }
  EXPECT_EQ(last, 100'000u);
  for (const auto& [channel, payload] : app_.pushes) EXPECT_EQ(channel, 7u);
  const auto request = server_.requests().back();
  EXPECT_EQ(request.path, "/velnor.AppImage");
  EXPECT_EQ(request.headers.at("accept"), "application/octet-stream");

  // A second download and a check answer from what is held: no traffic, no pushes.
  const auto before = server_.requests().size();
  EXPECT_EQ(download().json, "null");
  EXPECT_EQ(call("check_for_update").json, available_);
  EXPECT_EQ(server_.requests().size(), before);
  EXPECT_EQ(app_.payloads().size(), pushes.size());
}

TEST_F(UpdaterTest, ProgressWithoutALengthHasANullTotal) {
  Reply unannounced;
  // The 30,000 bytes come as three chunks about 30 ms apart. The middle one may fall within the
  // tenth of a second after the first and go unreported, hence the demand for at least two pushes.
  unannounced.content_length = false;
  unannounced.chunk = 10'000;
  unannounced.pause = std::chrono::milliseconds(30);
  offer(std::string(30'000, 'u'), unannounced);
  ASSERT_EQ(call("check_for_update").json, available_);
  ASSERT_EQ(download().json, "null");
  const auto pushes = app_.payloads();
  ASSERT_GE(pushes.size(), 2u);
  for (const auto& p : pushes) EXPECT_NE(p.find("\"total\":null"), std::string::npos) << p;
  EXPECT_EQ(pushes.back(), R"({"downloaded":30000,"total":null})");
}

TEST_F(UpdaterTest, TheReleaseHeadersGoWithTheDownload) {
  const std::string package = "abc";
  // Written by hand because offer() can neither add headers nor make the older kind of signature.
  boost::json::object manifest{
      {"version", "1.1.0"},
      {"url", server_.url("/velnor.AppImage")},
      {"signature", key_.sign(package, false)},
      {"headers", {{"Accept", "application/x-appimage"}, {"X-Token", "t1"}}}};
  server_.route(kManifestPath, answer_with(200, boost::json::serialize(manifest)));
  server_.route("/velnor.AppImage", answer_with(200, package));
  ASSERT_TRUE(call("check_for_update").ok);
  ASSERT_EQ(download().json, "null");  // a legacy (not prehashed) signature is accepted too
  const auto request = server_.requests().back();
  // A header of the release takes the place of the updater's own: without it the request carries
  // application/octet-stream, as the progress test shows.
  EXPECT_EQ(request.headers.at("accept"), "application/x-appimage");
  EXPECT_EQ(request.headers.at("x-token"), "t1");
}

TEST_F(UpdaterTest, APackageThatDoesNotMatchItsSignatureIsRefused) {
  const std::string package = "#!/bin/sh\nexit 0\n";
  // A second key pair with an id of its own. Its signature is valid in itself, which is why the
  // answer speaks of another key and not of a mismatch.
  SigningKey other;
  struct Case {
    const char* what;
    std::string served;
    std::string signature;
    std::string text;
  };
  const Case cases[] = {
      {"other bytes", "#!/bin/sh\nrm -rf ~\n", key_.sign(package),
       "the signature does not match the package"},
      {"one byte more", package + "x", key_.sign(package),
       "the signature does not match the package"},
      {"cut short", package.substr(0, 5), key_.sign(package),
       "the signature does not match the package"},
      {"another key", package, other.sign(package), "the package was signed with another key"},
      {"not a signature", package, base64("hello"), "the signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    boost::json::object manifest{
        {"version", "1.1.0"}, {"url", server_.url("/velnor.AppImage")}, {"signature", c.signature}};
    server_.route(kManifestPath, answer_with(200, boost::json::serialize(manifest)));
    server_.route("/velnor.AppImage", answer_with(200, c.served));
    // The check succeeds even for a malformed signature: it is judged only once a package has been
    // downloaded.
    ASSERT_TRUE(call("check_for_update").ok) << c.what;
    EXPECT_EQ(download().json, "\"Could not download the update: " + c.text + "\"") << c.what;
    // A refused package is not kept, so an install right after the failure finds nothing to use.
    EXPECT_EQ(call("install_update").json, "\"Download the update before installing it.\"")
        << c.what;
  }
  // A trusted comment changed after signing fails the global signature.
  std::string file = [&] {
    auto decoded = boost::json::string(key_.sign(package));
    // Base64 text is longer than the bytes it stands for, so a buffer of the text's size is
    // enough; the length written back then cuts it.
    std::vector<unsigned char> raw(decoded.size());
    std::size_t length = 0;
    sodium_base642bin(raw.data(), raw.size(), decoded.data(), decoded.size(), nullptr, &length,
                      nullptr, sodium_base64_VARIANT_ORIGINAL);
    return std::string(raw.begin(), raw.begin() + static_cast<long>(length));
  }();
  // Both strings have 11 characters and the two signatures stay as they were, so the package still
  // matches the first signature and only the global one can fail.
  file.replace(file.find("file:velnor"), 11, "file:evilly");
  EXPECT_EQ(
      updates::verify_signature({package.begin(), package.end()}, base64(file), settings_.pubkey)
          .error(),
      "the signature's trusted comment does not match");
  EXPECT_FALSE(fs::exists(settings_.install_path));
}

TEST_F(UpdaterTest, TransferFailuresFailTheDownloadAndStoreNothing) {
  const std::string package(50'000, 'd');
  struct Case {
    const char* what;
    Reply reply;
    std::string text;
  };
  Reply missing = answer_with(404, "gone");
  Reply stalled;
  // The head and 1000 bytes arrive in time and then nothing for five seconds, so the time limit
  // has to work in the middle of a body too, not just before the answer starts.
  stalled.hold_after = 1000;
  stalled.stall = std::chrono::milliseconds(5000);
  Reply short_body;
  // 10,000 bytes more than the 50,000 that follow.
  short_body.announced = 60'000;
  const Case cases[] = {
      {"not found", missing, "Download request failed with status: 404"},
      {"server error", answer_with(503, "busy"), "Download request failed with status: 503"},
      {"stalled", stalled, "the update service did not answer in time"},
      {"shorter than announced", short_body, "Transferred a partial file"},
  };
  for (const auto& c : cases) {
    offer(package, c.reply);
    // offer() has put the package in as the body of the error reply; this gives the path its own
    // short text back.
    if (c.reply.status != 200) server_.route("/velnor.AppImage", c.reply);
    ASSERT_EQ(call("check_for_update").json, available_) << c.what;
    EXPECT_EQ(download().json, "\"Could not download the update: " + c.text + "\"") << c.what;
    // The bytes received before the failure were not left behind in a file either.
    EXPECT_TRUE(files_beside().empty()) << c.what;
    EXPECT_EQ(call("install_update").json, "\"Download the update before installing it.\"")
        << c.what;
  }
}

TEST_F(UpdaterTest, APackageOverTheLimitIsRefusedAndLeavesNoFile) {
  // 65,536 bytes, small enough to test both sides of the limit with real transfers.
  settings_.package_limit_bytes = 64 << 10;
  reset();
  const std::string over((64 << 10) + 1, 'o');
  struct Case {
    const char* what;
    bool content_length;
    // An announced length over the limit stops the download before any byte is kept.
    bool stopped_at_once;
  };
  const Case cases[] = {{"announced", true, true}, {"unannounced", false, false}};
  for (const auto& c : cases) {
    Reply reply;
    reply.content_length = c.content_length;
    // Eight chunks of 8192 bytes come to exactly the limit, and the ninth, a single byte, crosses
    // it. Without an announced length the excess is found only there, after progress may have been
    // pushed.
    reply.chunk = 8 << 10;
    offer(over, reply);
    ASSERT_EQ(call("check_for_update").json, available_) << c.what;
    // Starts the count afresh, so that the expectation of no pushes speaks of this case alone.
    app_.pushes.clear();
    EXPECT_EQ(download().json,
              "\"Could not download the update: the update package is larger than the limit of "
              "65536 bytes\"")
        << c.what;
    if (c.stopped_at_once) {
      EXPECT_TRUE(app_.payloads().empty()) << c.what;
    }
    EXPECT_TRUE(files_beside().empty()) << c.what;
    EXPECT_EQ(call("install_update").json, "\"Download the update before installing it.\"")
        << c.what;
  }
  // A package of exactly the limit is taken, and waits in a hidden
  // owner-only file beside the AppImage rather than in memory.
  const std::string exact(64 << 10, 'e');
  offer(exact);
  ASSERT_EQ(call("check_for_update").json, available_);
  ASSERT_EQ(download().json, "null");
  const auto names = files_beside();
  ASSERT_EQ(names.size(), 1u);
  // rfind with position 0 tests for a prefix: it gives 0 only if the name begins with ".tmp".
  EXPECT_EQ(names[0].rfind(".tmp", 0), 0u) << names[0];
  const fs::path waiting = dir_.path() / names[0];
  std::ifstream held(waiting, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), exact);
  EXPECT_EQ(fs::status(waiting).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A state that goes away (once the last command's task has let go of it)
  // takes its package file with it.
  std::weak_ptr<PendingUpdate> old = state_.pending;
  // Drops the fixture's reference, but the task of the last command may still hold one for a
  // moment. Hence the wait below, which ends after five seconds at the latest.
  reset();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!old.expired() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // The file goes when the state is destroyed, so looking at the folder makes sense only after
  // this holds.
  ASSERT_TRUE(old.expired());
  EXPECT_TRUE(files_beside().empty());
  EXPECT_EQ(updates::size_text(512ull << 20), "512 MiB");
  // The built-in limit, which a test sees only if it leaves the setting alone; the cases above
  // used 64 KiB.
  EXPECT_EQ(UpdaterSettings{}.package_limit_bytes, 512ull << 20);
}

TEST_F(UpdaterTest, OneUpdateCommandAtATime) {
  Reply slow;
  // The download sends 1000 of its 5000 bytes and then rests for 800 ms; the three refused
  // commands are issued in that gap.
  slow.hold_after = 1000;
  slow.stall = std::chrono::milliseconds(800);
  offer(std::string(5000, 's'), slow);
  // Longer than the stall, so the running download survives it and can finish.
  settings_.timeout_seconds = 5;
  reset();
  ASSERT_EQ(call("check_for_update").json, available_);
  auto running = start("download_update", R"({"progress":"__CHANNEL__:7"})");
  // The download has begun once its first chunk was pushed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (app_.payloads().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(app_.payloads().empty());
  const std::string busy = "\"An update operation is already running.\"";
  // Each refusal comes at once and does not disturb the download, which still ends well below.
  EXPECT_EQ(call("check_for_update").json, busy);
  EXPECT_EQ(download().json, busy);
  EXPECT_EQ(call("install_update").json, busy);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(running.get().json, "null");
  // Only the first check reached the service; the refused one sent nothing.
  EXPECT_EQ(requests_to(kManifestPath), 1u);
}

// The new copy is a script that records what it was started with.
std::string new_copy(const fs::path& record, int status) {
  // Writes the process id it was handed and the number of its arguments, such as "4242|0", then
  // ends with the given status. A status of 0 makes the hand-over count as done, while 3 makes the
  // install ask for a restart.
  return "#!/bin/sh\necho \"$VELNOR_REPLACES_PID|$#\" > '" + record.string() + "'\nexit " +
         std::to_string(status) + "\n";
}

TEST_F(UpdaterTest, InstallPutsTheVerifiedPackageInPlaceAndHandsOver) {
  const fs::path record = dir_.path() / "started";
  const std::string package = new_copy(record, 0);
  // The temporary stream is closed at the end of the statement, so the old content is on disk
  // before the install replaces it.
  std::ofstream(settings_.install_path) << "old copy";
  offer(package);
  EXPECT_EQ(call("install_update").json, "\"Download the update before installing it.\"");
  ASSERT_EQ(call("check_for_update").json, available_);
  ASSERT_EQ(download().json, "null");
  EXPECT_EQ(call("install_update").json, R"({"restartRequired":false})");
  // Exactly one request to exit, with status 0: once the new copy has taken over, the running one
  // steps down.
  EXPECT_EQ(exits_, std::vector<int>{0});

  std::ifstream installed(settings_.install_path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(installed), {}), package);
  struct stat info {};
  ASSERT_EQ(stat(settings_.install_path.c_str(), &info), 0);
  // The package waited with mode 0600, so the install has to make it readable and executable for
  // it to be started.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  std::ifstream started(record);
  std::string line;
  std::getline(started, line);
  // The new copy learns which process it replaces, here the test binary, and gets as many
  // arguments as this process was started with.
  EXPECT_EQ(line, std::to_string(getpid()) + "|" + std::to_string(updates::own_arguments().size()));
  // Nothing is left beside the AppImage but the AppImage and the record.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path())) ++files;
  EXPECT_EQ(files, 2u);

  // An installed update blocks both another check and another download until the program is
  // started again, and the package is used up, so it cannot be installed twice.
  EXPECT_EQ(call("check_for_update").json, "\"The update is installed; close and reopen Velnor.\"");
  EXPECT_EQ(download().json, "\"The update is already installed.\"");
  EXPECT_EQ(call("install_update").json, "\"Download the update before installing it.\"");
}

TEST_F(UpdaterTest, ANewCopyThatFailsAsksForARestart) {
  // A status of 3 stands for a new copy that starts and then gives up.
  offer(new_copy(dir_.path() / "started", 3));
  ASSERT_EQ(call("check_for_update").json, available_);
  ASSERT_EQ(download().json, "null");
  EXPECT_EQ(call("install_update").json, R"({"restartRequired":true})");
  // The running program stays, since no other copy has taken over.
  EXPECT_TRUE(exits_.empty());
  // The script did run, so the answer comes from its failure and not from a launch that never
  // happened.
  EXPECT_TRUE(fs::exists(dir_.path() / "started"));
}

TEST_F(UpdaterTest, WithoutAPackagePathTheRunningExecutableIsReplacedAndRestarted) {
  // No install path and no $APPIMAGE: the package waits beside the running
  // executable (here a stand-in file), goes in its place, and the platform's
  // restart is asked to start it again instead of a hand-over.
  ASSERT_EQ(std::getenv("APPIMAGE"), nullptr);
  // A folder of its own, so that it can be moved away and back later without touching the rest of
  // the temporary directory.
  const fs::path bin = dir_.path() / "bin";
  fs::create_directory(bin);
  settings_.install_path.clear();
  settings_.running_executable = (bin / "velnor").string();
  reset();
  std::vector<std::pair<std::string, std::vector<std::string>>> restarts;
  // Keeps the program and arguments instead of restarting the test binary.
  state_.pending->request_restart = [&restarts](const std::string& program,
                                                const std::vector<std::string>& args) {
    restarts.emplace_back(program, args);
  };
  std::ofstream(settings_.running_executable) << "old copy";
  // The script would write this file if it were started, so its absence at the end proves that it
  // was not.
  const fs::path record = dir_.path() / "started";
  const std::string package = new_copy(record, 0);
  offer(package);
  ASSERT_EQ(call("check_for_update").json, available_);
  ASSERT_EQ(download().json, "null");
  std::vector<std::string> waiting;
  for (const auto& entry : fs::directory_iterator(bin))
    if (entry.path().filename() != "velnor") waiting.push_back(entry.path().filename().string());
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].rfind(".tmp", 0), 0u) << waiting[0];

  // While the executable's folder cannot be reached, the install refuses
  // before it takes the package: once the folder is back, the same package
  // installs without a second download.
  fs::rename(bin, dir_.path() / "moved");
  const std::string cannot =
      "\"This package cannot install in-app updates. Install a newer package using your system "
      "package manager.\"";
  EXPECT_EQ(call("install_update").json, cannot);
  fs::rename(dir_.path() / "moved", bin);

  // The restart ends the program before any answer; a copy still running
  // after the wait (as here, where the request is only recorded) asks the
  // user to restart.
  EXPECT_EQ(call("install_update").json, R"({"restartRequired":true})");
  // One transfer served both the refused install and the one that worked.
  EXPECT_EQ(requests_to("/velnor.AppImage"), 1u);
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].first, settings_.running_executable);
  EXPECT_EQ(restarts[0].second, updates::own_arguments());
  // This way ends through the restart request alone; the exit used after a hand-over is not asked
  // for.
  EXPECT_TRUE(exits_.empty());
  // No new copy was started here, so no process id was handed to one.
  EXPECT_FALSE(fs::exists(record));
  std::ifstream installed(settings_.running_executable, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(installed), {}), package);
  struct stat info {};
  ASSERT_EQ(stat(settings_.running_executable.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // The package took the executable's name: nothing else is left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(bin)) ++files;
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(call("check_for_update").json, "\"The update is installed; close and reopen Velnor.\"");
}

TEST_F(UpdaterTest, ACopyWithNowhereToInstallSaysSoBeforeAnythingIsFetched) {
  // By default the running executable is this process's own, in a folder
  // that can be written.
  ASSERT_EQ(std::getenv("APPIMAGE"), nullptr);
  std::error_code error;
  // The kernel's link to the binary that is running, which is what the default settings should
  // resolve to.
  const auto own = fs::read_symlink("/proc/self/exe", error);
  ASSERT_FALSE(error);
  const auto found = updates::install_target(UpdaterSettings{});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, own.string());
  // False marks a target taken from the running executable and not from a configured package path.
  EXPECT_FALSE(found->package_path);

  // A plain file, used below as if it were a folder.
  std::ofstream(dir_.path() / "file") << "not a folder";
  offer("package");
  struct Case {
    const char* what;
    std::string executable;
  };
  const Case cases[] = {
      {"relative path", "velnor"},
      {"folder missing", (dir_.path() / "missing" / "velnor").string()},
      {"not a folder", (dir_.path() / "file" / "velnor").string()},
  };
  // The install path is cleared each time, since it would otherwise be used and the executable
  // never looked at.
  for (const auto& c : cases) {
    settings_.install_path.clear();
    settings_.running_executable = c.executable;
    reset();
    EXPECT_FALSE(updates::install_target(settings_)) << c.what;
    EXPECT_EQ(call("check_for_update").json, R"({"status":"unsupported"})") << c.what;
    EXPECT_EQ(download().json, "\"This package cannot install in-app updates.\"") << c.what;
    EXPECT_EQ(call("install_update").json,
              "\"This package cannot install in-app updates. Install a newer package using your "
              "system package manager.\"")
        << c.what;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdaterTest, AFailedInstallUsesUpThePackage) {
  // A folder where the AppImage should be: the rename fails.
  fs::create_directory(settings_.install_path);
  // A script that ends with 0, so the second install, once the way is free, can complete its
  // hand-over.
  offer("#!/bin/sh\nexit 0\n");
  ASSERT_EQ(call("check_for_update").json, available_);
  ASSERT_EQ(download().json, "null");
  const auto failed = call("install_update");
  EXPECT_EQ(
      failed.json.rfind("\"Could not install the update: cannot replace the AppImage file: ", 0),
      0u)
      << failed.json;
  // The folder is untouched and the waiting package file is gone, although the install failed.
  EXPECT_EQ(files_beside(), std::vector<std::string>{"Velnor.AppImage"});
  EXPECT_EQ(call("install_update").json, "\"Download the update before installing it.\"");
  // A new download makes it installable again.
  fs::remove(settings_.install_path);
  // No new check is needed: the failed install used up the package but not the release that was
  // found.
  EXPECT_EQ(download().json, "null");
  EXPECT_EQ(call("install_update").json, R"({"restartRequired":false})");
  EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(UpdaterTest, ADownloadNeedsAFolderToWaitIn) {
  offer("package");
  struct Case {
    const char* what;
    std::string install_path;
    std::string text;
  };
  const Case cases[] = {
      {"folder missing", (dir_.path() / "missing" / "Velnor.AppImage").string(),
       "cannot write beside the AppImage file: No such file or directory"},
      {"relative path", "Velnor.AppImage", "the AppImage path is not absolute"},
  };
  for (const auto& c : cases) {
    settings_.install_path = c.install_path;
    reset();
    // With an install path set, the check does not look at its folder; the trouble shows when the
    // download needs a place for its file.
    ASSERT_EQ(call("check_for_update").json, available_) << c.what;
    EXPECT_EQ(download().json, "\"Could not download the update: " + c.text + "\"") << c.what;
  }
  // The place is tried before the package is asked for, so a useless transfer is never begun.
  EXPECT_EQ(requests_to("/velnor.AppImage"), 0u);
}

}  // namespace
}  // namespace velnor
