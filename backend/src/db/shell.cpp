/*
 * Runs a user's script in a mongosh child process and reports its status and output. ShellJobs
 * validates a request, records it as the single current run and spawns a detached coroutine; that
 * coroutine calls shell::execute and writes the result back under the same request id. execute
 * resolves the saved connection, prepares a private home and a sealed bootstrap, starts the shell,
 * and races its output against a watcher for stop, time limit and connection change. The registry
 * state is shared by pointer, so status, current and cancel can be called while a run is in
 * progress.
 */
#include "db/shell.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "db/connections.hpp"
#include "db/documents.hpp"
#include "db/lifecycle.hpp"
#include "db/write_policy.hpp"
#include "ids.hpp"
#include "json_strict.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "runtime.hpp"

// Read by child_environment to copy this process's variables.
extern char** environ;

namespace velnor {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace shell {

namespace {

constexpr std::string_view kCancelledOrChanged =
    "Shell run cancelled or connection changed before starting.";
constexpr std::string_view kNotResolved = "Could not resolve the saved connection.";
constexpr std::string_view kResolveTimedOut = "Connection resolution timed out.";
constexpr std::string_view kMemberGone =
    "Selected member is no longer advertised by this replica set. Refresh the member list.";
constexpr std::string_view kNoHome = "Could not create private shell directory.";
constexpr std::string_view kNoBootstrap = "Could not create private shell bootstrap.";
constexpr std::string_view kNoStart =
    "Could not start mongosh. Install MongoDB Shell and check its executable path in Settings.";
constexpr std::string_view kNoInput = "Could not open shell input.";
constexpr std::string_view kNoOutput = "Could not open shell output.";
constexpr std::string_view kNoErrors = "Could not open shell errors.";
constexpr std::string_view kStopped =
    "Shell process stopped. Commands already sent to MongoDB may still have taken effect.";
constexpr std::string_view kLimit =
    "Shell stopped: five-minute limit reached or connection changed. Commands already sent may "
    "have taken effect.";
constexpr std::string_view kReadFailed = "Could not read shell output.";
constexpr std::string_view kTooMuch =
    "Shell output exceeded 1 MiB; execution stopped. Returned documents are captured in "
    "exact-type Extended JSON, which is larger than mongosh's text. Narrow the script output, for "
    "example with a projection or limit.";
constexpr std::string_view kNoExit = "Shell did not exit after completing output.";
constexpr std::string_view kFinished =
    "Shell finished. Review output for command results or errors.";
constexpr std::string_view kExitError = "mongosh exited with an error. Review the output.";

// The user configuration the shell reads from its home: no usage telemetry
// (this shell ignores MONGOSH_DISABLE_TELEMETRY), no update check, no
// snippet index download (each would reach the internet), and no log file
// that could keep what a script printed.
constexpr std::string_view kShellConfig =
    R"({"enableTelemetry":false,"disableLogging":true,"updateURL":"",)"
    R"("snippetIndexSourceURLs":"","snippetAutoload":false})";

// A new file that is not there yet and is not a link, readable by the owner only.
int create_private(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The private home of one run: a folder only the user can enter, locked
// while the run holds it, with the shell's own configuration inside. It holds
// no secret: the bootstrap, which holds the connection string, reaches the
// shell as a sealed memory file. Removed with all the shell wrote into it,
// then unlocked, when the run lets go.
class Home {
 public:
  Home() = default;
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  ~Home() { remove(); }

  // Each early return destroys the unique_ptr, whose destructor removes what was made so far and
  // drops the lock. path_ is set only after mkdtemp succeeded, so a failure before that deletes
  // nothing.
  static Result<std::unique_ptr<Home>> create() {
    auto home = std::make_unique<Home>();
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return fail(std::string(kNoHome));
    std::string pattern = (temp / (std::string(kHomePrefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X characters in this buffer and creates the folder with access for
    // its owner only, so the buffer has to be writable.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(std::string(kNoHome));
    home->path_ = pattern;
    // The exit path removes it if this run never gets to.
    home->listed_ = platform::children::SecretPath(home->path_);
    // The lock lives as long as this descriptor. O_CLOEXEC keeps the started shell from inheriting
    // it and so from holding the lock beyond the run.
    home->lock_ = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened {};
    struct stat named {};
    // Locked, and still the folder made above: a start-up clean-up of another
    // copy may have taken it before the lock.
    if (home->lock_ < 0 || ::flock(home->lock_, LOCK_EX) != 0 ||
        ::fstat(home->lock_, &opened) != 0 || ::lstat(pattern.c_str(), &named) != 0 ||
        opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
      return fail(std::string(kNoHome));
    }
    // The path under which the shell looks for its configuration once child_environment has
    // pointed HOME at this folder.
    const fs::path config_dir = home->path_ / ".mongodb";
    if (::mkdir(config_dir.c_str(), 0700) != 0 ||
        ::mkdir((config_dir / "mongosh").c_str(), 0700) != 0) {
      return fail(std::string(kNoHome));
    }
    const int config = create_private(config_dir / "mongosh" / "config");
    if (config < 0) return fail(std::string(kNoHome));
    const bool written = files::write_all(config, kShellConfig);
    ::close(config);
    if (!written) return fail(std::string(kNoHome));
    return home;
  }

  const fs::path& path() const { return path_; }

  // Deletes while the lock is still held, so remove_stale_homes passes the folder by until it is
  // gone. Clearing the members makes a second call, such as the destructor's, do nothing.
  void remove() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
    if (lock_ >= 0) ::close(lock_);
    listed_ = {};
    path_.clear();
    lock_ = -1;
  }

 private:
  fs::path path_;
  int lock_ = -1;
  platform::children::SecretPath listed_;
};

// A failure of the output step, carrying the run's text.
struct StepFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool cancelled_here(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// The first failure of the output step; the branches cancelled after it
// end with exceptions of their own.
using FirstFailure = std::optional<std::string>;

// Records the text before throwing, because the exception that comes out of the joined readers
// need not be the one that started the failure. The first text stays.
[[noreturn]] void step_failed(FirstFailure& first, std::string_view text) {
  if (!first) first = std::string(text);
  throw StepFailure(std::string(text));
}

// Reads one stream to its end, or throws. The limit applies to each stream on its own, not to
// their sum.
asio::awaitable<std::string> read_output(asio::posix::stream_descriptor& stream,
                                         FirstFailure& first) {
  std::string out;
  std::array<char, 65536> chunk;
  // One byte past the limit shows an overflow without reading further.
  constexpr std::size_t kCap = kMaxStreamBytes + 1;
  while (true) {
    // out is at most kMaxStreamBytes long here, so room is at least 1. With exactly that many
    // bytes read, the next one-byte read either meets the end, which is accepted, or gets a byte
    // and trips the limit.
    const std::size_t room = std::min(chunk.size(), kCap - out.size());
    auto [ec, read] = co_await stream.async_read_some(asio::buffer(chunk.data(), room),
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    // An abort caused by cancellation is passed on without recording a text, so the reason that
    // led to it is kept. An abort without cancellation counts as a read failure.
    if (ec == asio::error::operation_aborted &&
        cancelled_here(co_await asio::this_coro::cancellation_state)) {
      throw boost::system::system_error(ec);
    }
    if (ec) step_failed(first, kReadFailed);
    out.append(chunk.data(), read);
    if (out.size() > kMaxStreamBytes) step_failed(first, kTooMuch);
  }
  co_return out;
}

struct Outputs {
  std::string out;
  std::string err;
};

asio::awaitable<Outputs> output_step(asio::posix::stream_descriptor& out,
                                     asio::posix::stream_descriptor& err, FirstFailure& first) {
  // Both pipes are drained at the same time: a shell blocked on a full error pipe would never
  // finish its output. If one reader throws, && cancels the other.
  auto [stdout_text, stderr_text] = co_await (read_output(out, first) && read_output(err, first));
  co_return Outputs{std::move(stdout_text), std::move(stderr_text)};
}

// Kills off the runtime's threads: the reaping wait blocks. The job holds
// the child too, so it outlives a run frame that is gone by then.
asio::awaitable<void> kill(std::shared_ptr<platform::ChildProcess> child) {
  auto job = [child = std::move(child)] {
    child->kill();
    (void)child->wait();
    return true;
  };
  co_await runtime::on_blocking(std::move(job));
}

// Limit covers both the run time and a changed connection, since one message text names the two
// causes.
enum class Watch { Stopped, Limit };

// Returns only when the run has to end. Each round checks the stop signal, the elapsed time and
// whether the token still belongs to the live session, then sleeps for one tick; a limit may
// therefore be noticed up to about a tick late, while a stop signal wakes the sleep at once.
asio::awaitable<Watch> watch(std::shared_ptr<const ConnectionLifecycle> lifecycle, std::string id,
                             lifecycle::Token token, std::shared_ptr<job_model::StopSignal> stop,
                             Limits limits, std::chrono::steady_clock::time_point started) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (true) {
    if (stop->requested()) co_return Watch::Stopped;
    if (std::chrono::steady_clock::now() - started > limits.run_time) co_return Watch::Limit;
    if (!co_await lifecycle->backup_target_current(id, token)) co_return Watch::Limit;
    tick.expires_after(limits.tick);
    auto ticked = tick.async_wait(asio::use_awaitable);
    auto stopped = stop->wait();
    // Index 0 is the timer, which starts another round, and index 1 the stop signal.
    auto first = co_await (std::move(ticked) || std::move(stopped));
    if (first.index() == 1) co_return Watch::Stopped;
  }
}

// Valid UTF-8, each maximal ill-formed part replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  const auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
    if (at + i >= bytes.size()) return false;
    const auto b = static_cast<unsigned char>(bytes[at + i]);
    return b >= lo && b <= hi;
  };
  while (at < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    std::size_t length = 0;
    // Bounds for the second byte. The special cases below narrow them: E0 and F0 exclude overlong
    // forms, ED excludes the surrogates, and F4 excludes code points above U+10FFFF. The bytes 80
    // to C1 and F5 to FF cannot begin a character and keep length 0.
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (b0 < 0x80) {
      length = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    // Counts how many bytes form a valid beginning. E2 82 41 gives good = 2 of 3, so the two bytes
    // become one U+FFFD and 41 is then read as "A". E0 80 gives 1, since 80 is below A0, and the
    // 80 left over becomes a second U+FFFD.
    std::size_t good = length == 0 ? 0 : 1;
    if (length > 1 && in(1, lo, hi)) {
      good = 2;
      while (good < length && in(good, 0x80, 0xBF)) ++good;
    }
    if (length != 0 && good == length) {
      out.append(bytes.substr(at, length));
      at += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves at least one byte, or a byte that cannot begin a character would loop forever.
      at += std::max<std::size_t>(good, 1);
    }
  }
  return out;
}

}  // namespace

// Can block on DNS, so execute runs it on a driver thread. Each failure returns the same general
// text, which keeps parts of the connection string out of the message.
Result<ParsedOptions> parse_options(const std::string& uri, const dns::Resolver& resolver) {
  // c_str() below would end at an embedded zero byte, and the driver would then check a shorter
  // string than the one used later.
  if (uri.find('\0') != std::string::npos) return fail(std::string(kNotResolved));
  driver::init();
  bson_error_t error;
  std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)> parsed(
      mongoc_uri_new_with_error(uri.c_str(), &error), &mongoc_uri_destroy);
  if (!parsed) return fail(std::string(kNotResolved));
  // The DNS look-ups of a "mongodb+srv://" string.
  if (mongoc_uri_get_srv_hostname(parsed.get()) != nullptr &&
      !connections::validate_connection_uri(uri, resolver)) {
    return fail(std::string(kNotResolved));
  }
  ParsedOptions options;
  const char* user = mongoc_uri_get_username(parsed.get());
  const char* password = mongoc_uri_get_password(parsed.get());
  const char* mechanism = mongoc_uri_get_auth_mechanism(parsed.get());
  // A mechanism without a user name counts as well, as with certificate logins.
  options.credential = user != nullptr || mechanism != nullptr;
  if (user != nullptr) options.user = user;
  if (password != nullptr) options.password = password;
  // The driver keeps authSource among the credentials, not the options, and a
  // "mongodb+srv://" string may take it from its TXT record or the path's
  // database: the member string must log in where the saved string does.
  if (options.credential) {
    auto source = connections::credential_source(uri, resolver);
    if (!source) return fail(std::string(kNotResolved));
    // The look-up can succeed without finding a source; auth_source then stays unset.
    if (*source) options.auth_source = std::move(**source);
  }
  options.tls = mongoc_uri_get_tls(parsed.get());
  return options;
}

namespace {

// Copies this process's environment except for the five replaced names. Old entries are dropped
// rather than followed by new ones, because a look-up in a list with duplicates may find the old
// value first.
std::vector<std::string> child_environment(const fs::path& home) {
  static constexpr std::string_view kReplaced[] = {"NO_COLOR", "MONGOSH_DISABLE_TELEMETRY", "HOME",
                                                   "USERPROFILE", "XDG_CONFIG_HOME"};
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view key = text.substr(0, text.find('='));
    if (std::find(std::begin(kReplaced), std::end(kReplaced), key) != std::end(kReplaced)) continue;
    out.emplace_back(text);
  }
  out.emplace_back("NO_COLOR=1");
  out.emplace_back("MONGOSH_DISABLE_TELEMETRY=1");
  out.push_back("HOME=" + home.string());
  out.push_back("USERPROFILE=" + home.string());
  out.push_back("XDG_CONFIG_HOME=" + home.string());
  return out;
}

// The three descriptors are plain numbers taken out of the child object, so whoever receives this
// has to close them. execute closes the input and gives the other two to stream descriptors.
struct Spawned {
  std::shared_ptr<platform::ChildProcess> child;
  int input = -1;
  int output = -1;
  int errors = -1;
};

// Starts the shell without a connection of its own (--nodb) and lets it load the bootstrap from
// the inherited descriptor. The arguments carry neither the connection string nor the script, so a
// process listing shows neither.
Result<Spawned> spawn(const std::string& executable, const platform::SealedText& bootstrap,
                      const fs::path& home) {
  platform::SpawnOptions options;
  options.argv = {executable,
                  "--nodb",
                  "--quiet",
                  "--norc",
                  "--shell",
                  "--file",
                  platform::SealedText::child_path()};
  options.environment = child_environment(home);
  options.inherit = bootstrap.descriptor();
  options.pipes = true;
  auto started = platform::ChildProcess::start(std::move(options));
  if (!started) return fail(std::string(kNoStart));
  Spawned result;
  result.child = std::move(*started);
  result.input = result.child->take_input();
  result.output = result.child->take_output();
  result.errors = result.child->take_errors();
  return result;
}

// A final status without output, exit code or segments, used for runs that were stopped.
ShellStatus ended(const ShellRequest& request, std::string_view status, std::string_view message) {
  return ShellStatus{request.request_id,   std::string(status), {},
                     std::string(message), std::nullopt,        {}};
}

struct Prepared {
  std::unique_ptr<Home> home;
  platform::SealedText bootstrap;
  std::string nonce;
  std::string mark;
};

// Makes the folder first and then seals the bootstrap. If sealing fails, the local unique_ptr
// removes the folder again.
Result<Prepared> prepare_home(const std::string& uri, const std::string& database,
                              const std::string& script) {
  auto home = Home::create();
  if (!home) return home.take_error();
  std::string nonce = ids::new_uuid_v4();
  // Leaves the 32 hexadecimal digits of the UUID.
  std::erase(nonce, '-');
  // The runner's marks have a key of their own: the frames of documents show
  // their nonce to anything that reads the shell's output, the script too.
  std::string mark = ids::new_uuid_v4();
  std::erase(mark, '-');
  auto sealed =
      platform::SealedText::create("velnor-shell", bootstrap(uri, database, nonce, mark, script));
  if (!sealed) return fail(std::string(kNoBootstrap));
  return Prepared{std::move(*home), std::move(*sealed), std::move(nonce), std::move(mark)};
}

}  // namespace

// Checks in a fixed order: an unknown key is refused before a missing one, and missing keys are
// reported in the order of the table below. Content such as lengths or the UUID form is left to
// ShellJobs::start.
Result<ShellRequest> read_request(const json::value& value) {
  if (!value.is_object()) return fail(json_strict::type_mismatch(value, "struct ShellRequest"));
  const json::object& object = value.get_object();
  for (const auto& member : object) {
    const std::string_view key(member.key().data(), member.key().size());
    if (key != "requestId" && key != "id" && key != "database" && key != "member" &&
        key != "script" && key != "executable" && key != "tabId") {
      return fail(json_strict::unknown_field(
          key, {"requestId", "id", "database", "member", "script", "executable", "tabId"}));
    }
  }
  ShellRequest request;
  const std::pair<const char*, std::string*> texts[] = {
      {"requestId", &request.request_id},  {"id", &request.id},
      {"database", &request.database},     {"script", &request.script},
      {"executable", &request.executable},
  };
  for (const auto& [key, target] : texts) {
    const json::value* member = object.if_contains(key);
    if (member == nullptr) return fail(json_strict::missing_field(key));
    auto read = json_strict::read_text(*member);
    if (!read) return std::move(read).take_error();
    *target = std::move(*read);
  }
  // These two may be absent, in which case the request keeps them unset.
  const std::pair<const char*, std::optional<std::string>*> optional_texts[] = {
      {"member", &request.member},
      {"tabId", &request.tab_id},
  };
  for (const auto& [key, target] : optional_texts) {
    const json::value* member = object.if_contains(key);
    if (member == nullptr) continue;
    auto read = json_strict::read_optional_text(*member);
    if (!read) return std::move(read).take_error();
    *target = std::move(*read);
  }
  return request;
}

// Carries one run from permit to final status. A returned error means there is no output to show,
// while a stopped or failed script still gives a ShellStatus. The locals are destroyed in reverse
// order, so the child goes before its home and the permit goes last.
asio::awaitable<Result<ShellStatus>> execute(std::shared_ptr<const ConnectionLifecycle> lifecycle,
                                             ShellRequest request,
                                             std::shared_ptr<job_model::StopSignal> stop,
                                             Limits limits, std::function<void()> spawned_hook) {
  // 1. The external-tool permit, for the whole run.
  auto take_permit = [policy = lifecycle->write_policy(), id = request.id] {
    return policy.external(id);
  };
  auto permit = co_await runtime::on_blocking(std::move(take_permit));
  if (!permit) co_return fail(write_policy::reason(permit.error()));

  // 2. The saved string and the live session it belongs to.
  auto credentials = co_await lifecycle->backup_credentials(request.id);
  if (!credentials) co_return credentials.take_error();
  // A copy of its own: the resolve job and the member routing both work from it, and the secrets
  // at the end need it as well.
  const std::string saved = credentials->uri;

  // 3. The driver's parse, with the look-ups of a seed list.
  auto resolve = [saved] { return parse_options(saved); };
  auto resolving = runtime::on_driver(std::move(resolve));
  // Two layers of result: the outer one is empty when the deadline passed, the inner one is the
  // outcome of parse_options.
  auto resolved = co_await runtime::race_deadline(std::move(resolving), limits.resolve);
  if (!resolved) co_return fail(std::string(kResolveTimedOut));
  if (!*resolved) co_return resolved->take_error();
  const ParsedOptions options = std::move(**resolved);

  // 4. Routing.
  std::string effective = saved;
  // The member must still be on the list the server gives now, not on the one the page once
  // showed. Without a member the saved string is used unchanged.
  if (request.member) {
    auto targets = co_await lifecycle->shell_targets(request.id);
    if (!targets) co_return targets.take_error();
    const bool listed =
        std::any_of(targets->members.begin(), targets->members.end(),
                    [&](const Member& member) { return member.host == *request.member; });
    if (!listed) co_return fail(std::string(kMemberGone));
    auto direct = direct_uri(saved, *request.member, options);
    if (!direct) co_return direct.take_error();
    effective = std::move(*direct);
  }

  // 5.–7. The private home and the bootstrap.
  auto make_home = [effective, database = request.database, script = request.script] {
    return prepare_home(effective, database, script);
  };
  auto prepared = co_await runtime::on_blocking(std::move(make_home));
  if (!prepared) co_return prepared.take_error();
  // Removed on every way out, kills included (the child goes first: it is
  // declared later).
  std::unique_ptr<Home> home = std::move(prepared->home);
  const platform::SealedText bootstrap_text = std::move(prepared->bootstrap);
  const std::string nonce = prepared->nonce;
  const std::string mark_key = prepared->mark;

  // 8. Still wanted, and still the same live session.
  if (stop->requested() ||
      !co_await lifecycle->backup_target_current(request.id, credentials->token)) {
    co_return fail(std::string(kCancelledOrChanged));
  }

  // 9. The process.
  auto spawned = spawn(request.executable, bootstrap_text, home->path());
  if (!spawned) co_return spawned.take_error();
  // Called once the process exists and before its output is read, so the page can tell early that
  // data may change.
  if (spawned_hook) spawned_hook();
  std::shared_ptr<platform::ChildProcess> child = std::move(spawned->child);
  const auto executor = co_await asio::this_coro::executor;
  // The script is in the bootstrap, read whole before any of it runs; the
  // shell finds its input ended, and leaves when the bootstrap is done.
  ::close(spawned->input);
  // The stream descriptors take ownership and close the pipe ends on every later return.
  asio::posix::stream_descriptor output(executor, spawned->output);
  asio::posix::stream_descriptor errors(executor, spawned->errors);

  // 10.–11. Output, stop and tick, whichever comes first.
  const auto started = std::chrono::steady_clock::now();
  // Declared before the output step, which keeps a reference to it while it runs.
  FirstFailure step_failure;
  // The || operator waits for the first branch that succeeds, so a plain exception from the
  // readers would leave the watcher running on. settle lets a failure finish the race too, and
  // take() below hands over the outputs or throws.
  auto step = runtime::settle(output_step(output, errors, step_failure));
  auto watching = watch(lifecycle, request.id, credentials->token, stop, limits, started);
  auto first = co_await (std::move(step) || std::move(watching));

  // The watcher won, so the output read so far is dropped. The child is killed and reaped before
  // the return, because leaving this frame deletes its home.
  if (first.index() == 1) {
    co_await kill(child);
    if (std::get<1>(first) == Watch::Stopped) {
      co_return ended(request, "cancelled", kStopped);
    }
    co_return fail(std::string(kLimit));
  }

  // 12. A failed output step.
  Outputs outputs;
  std::optional<std::string> failed;
  // co_await is not allowed inside a catch handler, so the failure is noted here and the kill
  // follows below. Exceptions that did not come through step_failed get the general read text.
  try {
    outputs = std::get<0>(first).take();
  } catch (...) {
    failed = step_failure.value_or(std::string(kReadFailed));
  }
  if (failed) {
    co_await kill(child);
    // The program's own shutdown also ends the streams; such a run is reported as cancelled rather
    // than as a read failure.
    if (auto reaped = child->wait(); reaped && reaped->stopped_by_program)
      co_return ended(request, "cancelled", kStopped);
    co_return fail(std::move(*failed));
  }

  // 13. The exit, within its own limit.
  asio::steady_timer poll(executor);
  // The end of both streams does not prove that the process has ended, as it can close them and
  // stay alive. The wait polls every 10 ms, and its limit counts from here instead of from the
  // start of the run.
  const auto exit_deadline = std::chrono::steady_clock::now() + limits.exit_wait;
  while (!child->exited() && std::chrono::steady_clock::now() < exit_deadline) {
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(asio::use_awaitable);
  }
  if (!child->exited()) {
    co_await kill(child);
    co_return fail(std::string(kNoExit));
  }
  const auto reaped = child->wait();

  // 14. The final status.
  ShellStatus status;
  status.request_id = request.request_id;
  // If reaping failed, the exit code stays unset and the run counts as an error.
  if (reaped) status.exit_code = reaped->code;
  const bool success = reaped && reaped->code == 0;
  status.status = success ? "finished" : "error";
  status.message = std::string(success ? kFinished : kExitError);
  // Stopped by the program itself (it is ending): a stop like the user's,
  // with what the shell had said until then.
  if (reaped && reaped->stopped_by_program && !success) {
    status.status = "cancelled";
    status.message = std::string(kStopped);
  }
  // What the runner saw decides, whatever the exit code (shells differ in
  // it: an older one leaves with 0 after an uncaught error): none of the
  // script ran, or it stopped at an uncaught error. Without a mark the
  // script ended as it said (quit() and its code), or the shell failed.
  std::string printed = lossy_utf8(outputs.out);
  // A mark turns even exit code 0 into "error", with the code still reported as 0. A cancelled
  // status is left alone, because a stop can itself interrupt the script.
  if (auto mark = take_mark(printed, mark_key); mark && status.status != "cancelled") {
    status.status = "error";
    status.message = mark->not_run ? std::move(*mark->not_run) : std::string(kExitError);
  }
  // Built from both strings, since a run sent to one member uses a string other than the saved
  // one.
  const Secrets secrets(saved, effective, options);
  auto raw = split_output(printed, nonce);
  auto rendered = render_output(raw, lossy_utf8(outputs.err), secrets);
  status.output = std::move(rendered.output);
  // Segments are kept when at least one holds documents; for plain text the output field already
  // says it all, and to_json leaves the key out.
  const bool any_documents = std::any_of(rendered.segments.begin(), rendered.segments.end(),
                                         [](const Segment& segment) { return segment.documents; });
  if (any_documents) status.segments = std::move(rendered.segments);
  co_return status;
}

// Clears homes left behind by runs that ended without their own clean-up. Entries that cannot be
// read, locked or removed are skipped silently.
void remove_stale_homes(const fs::path& temp) {
  DIR* dir = ::opendir(temp.c_str());
  if (dir == nullptr) return;
  const uid_t me = ::getuid();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(kHomePrefix)) continue;
    const fs::path path = temp / entry->d_name;
    struct stat info {};
    // lstat looks at the entry itself, so a link with a matching name is passed over, as are
    // folders of other users. O_NOFOLLOW repeats the link check in case the entry changed in
    // between.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != me) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A run in progress holds its home locked.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace shell

// Writes the keys by hand in a fixed order. exitCode is null without a code, whereas segments,
// processStarted and tabId are left out when they have nothing to say. CurrentShellRun::to_json
// relies on the text ending in one closing brace.
std::string ShellStatus::to_json() const {
  std::string out = "{\"requestId\":";
  bson_value::append_json_string(out, request_id);
  out += ",\"status\":";
  bson_value::append_json_string(out, status);
  out += ",\"output\":";
  bson_value::append_json_string(out, output);
  out += ",\"message\":";
  bson_value::append_json_string(out, message);
  out += ",\"exitCode\":";
  out += exit_code ? std::to_string(*exit_code) : "null";
  if (!segments.empty()) {
    out += ",\"segments\":[";
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) out += ',';
      const auto& segment = segments[i];
      if (!segment.documents) {
        out += "{\"kind\":\"text\",\"text\":";
        bson_value::append_json_string(out, segment.text);
        out += '}';
        continue;
      }
      out += "{\"kind\":\"documents\",\"documents\":";
      out += bson_value::list_to_json(segment.values);
      out += ",\"single\":";
      out += segment.single ? "true" : "false";
      out += ",\"more\":";
      out += segment.more ? "true" : "false";
      out += '}';
    }
    out += ']';
  }
  if (process_started) out += ",\"processStarted\":true";
  if (tab_id) {
    out += ",\"tabId\":";
    bson_value::append_json_string(out, *tab_id);
  }
  out += '}';
  return out;
}

namespace {

// A step's own answer, or the registry's refusal.
template <typename T>
Result<T> flat(Result<Result<T>> answer) {
  if (!answer) return answer.take_error();
  return std::move(*answer);
}

}  // namespace

// Takes its arguments by value because the coroutine is detached and outlives the call that
// started it. Holding state by shared_ptr keeps the registry alive even if the ShellJobs object
// goes first.
asio::awaitable<void> ShellJobs::run(std::shared_ptr<State> state,
                                     std::shared_ptr<const ConnectionLifecycle> lifecycle,
                                     ShellRequest request,
                                     std::shared_ptr<job_model::StopSignal> stop,
                                     shell::Limits limits) {
  // Copied now, since request is moved into execute before the id is needed again.
  const std::string id = request.request_id;
  Result<ShellStatus> result = fail(std::string(shell::kStoppedUnexpectedly));
  // Whatever the run throws, it ends as an error, never stays running.
  try {
    if (limits.fault) limits.fault();
    // The page learns while the script runs that it may change data.
    auto started = [state, id] {
      state->runs.change(id, [](ShellStatus& status) { status.process_started = true; });
    };
    result = co_await shell::execute(std::move(lifecycle), std::move(request), std::move(stop),
                                     limits, std::move(started));
  } catch (...) {
    result = fail(std::string(shell::kStoppedUnexpectedly));
  }
  // A run that is no longer the current one drops its result.
  state->runs.change(id, [&](ShellStatus& status) {
    // execute fills in neither of these two members, so they are carried over from the recorded
    // status. A run that failed after its process began therefore still says that data may have
    // changed.
    const bool process_started = status.process_started;
    std::optional<std::string> tab_id = std::move(status.tab_id);
    if (result) {
      status = std::move(*result);
    } else {
      status = ShellStatus{id, "error", {}, result.error(), std::nullopt, {}};
    }
    status.process_started = process_started;
    status.tab_id = std::move(tab_id);
  });
}

ShellJobs::ShellJobs() : state_(std::make_shared<State>()) {}

// Affects runs started afterwards; a run in progress keeps the copy it was given.
void ShellJobs::set_limits(shell::Limits limits) {
  std::lock_guard lock(state_->mutex);
  state_->limits = limits;
}

// Validates the request, records the run and spawns it, then returns the "running" status without
// waiting for the shell. A refused request leaves the earlier run and its result in place.
Result<ShellStatus> ShellJobs::start(std::shared_ptr<const ConnectionLifecycle> lifecycle,
                                     ShellRequest request) {
  if (request.tab_id && request.tab_id->size() > shell::kMaxTabIdBytes) {
    return fail(std::string(shell::kBadTabId));
  }
  // Used only to refuse a script of nothing but blanks; the script itself is run untrimmed.
  const std::string_view trimmed = connections::trim_name(request.script);
  if (!ids::is_uuid_text(request.request_id) || trimmed.empty() ||
      request.script.size() > shell::kMaxScriptBytes ||
      request.script.find('\0') != std::string::npos) {
    return fail(std::string(shell::kBadScript));
  }
  if (Status database = documents::validate_database(request.database); !database) {
    return database.take_error();
  }
  // A zero byte would cut the path short when it is passed on as a C string.
  if (request.executable.empty() || request.executable.size() > shell::kMaxExecutableBytes ||
      request.executable.find('\0') != std::string::npos) {
    return fail(std::string(shell::kBadExecutable));
  }
  auto stop = std::make_shared<job_model::StopSignal>();
  // The checks and the insertion happen in one locked call, so two simultaneous starts cannot both
  // find the registry free.
  auto recorded = flat(state_->runs.locked(
      [&](std::vector<Runs::Entry>& runs, Beside& beside) -> Result<ShellStatus> {
        const auto& cancelled = beside.cancelled;
        if (std::find(cancelled.begin(), cancelled.end(), request.request_id) != cancelled.end()) {
          return fail(std::string(shell::kCancelledBeforeStart));
        }
        if (!runs.empty() && runs.back().status.status == "running") {
          return fail(std::string(shell::kActiveRun));
        }
        ShellStatus status{request.request_id,           "running",    {},
                           std::string(shell::kRunning), std::nullopt, {}};
        status.tab_id = request.tab_id;
        // The finished run is dropped here, which leaves one entry at most. Asking for the old
        // request id afterwards gives kNoLongerAvailable.
        runs.clear();
        // The registry and the coroutine share the same stop signal; this is how cancel reaches
        // the run.
        state_->runs.add(runs, status, stop);
        beside.connection_id = request.id;
        beside.database = request.database;
        beside.member = request.member;
        beside.script = request.script;
        beside.end_read = false;
        return status;
      }));
  if (!recorded) return recorded;
  shell::Limits limits;
  {
    // Copied under the mutex that set_limits takes, so the run sees one consistent set.
    std::lock_guard lock(state_->mutex);
    limits = state_->limits;
  }

  asio::co_spawn(runtime::new_strand(),
                 run(state_, std::move(lifecycle), std::move(request), std::move(stop), limits),
                 asio::detached);
  return recorded;
}

// Returns a copy of the status. Reading a final one also sets end_read, which current() passes on,
// so a page opened later can tell that the result was already collected.
Result<ShellStatus> ShellJobs::status(const std::string& request_id) {
  return flat(state_->runs.locked(
      [&](std::vector<Runs::Entry>& runs, Beside& beside) -> Result<ShellStatus> {
        for (const auto& run : runs) {
          if (run.status.request_id != request_id) continue;
          if (run.status.status != "running") beside.end_read = true;
          return run.status;
        }
        return fail(std::string(shell::kNoLongerAvailable));
      }));
}

// Gives the latest run, finished or not, with the inputs it was started with, or nothing before
// the first run.
Result<std::optional<CurrentShellRun>> ShellJobs::current() const {
  return state_->runs.locked(
      [](std::vector<Runs::Entry>& runs, Beside& beside) -> std::optional<CurrentShellRun> {
        if (runs.empty()) return std::nullopt;
        return CurrentShellRun{runs.back().status, beside.connection_id, beside.database,
                               beside.member,      beside.script,        beside.end_read};
      });
}

std::string CurrentShellRun::to_json() const {
  std::string out = status.to_json();
  // Removes the closing brace of the status object so that the keys below join the same object.
  out.pop_back();
  out += ",\"connectionId\":";
  bson_value::append_json_string(out, connection_id);
  out += ",\"database\":";
  bson_value::append_json_string(out, database);
  out += ",\"member\":";
  if (member) {
    bson_value::append_json_string(out, *member);
  } else {
    out += "null";
  }
  out += ",\"script\":";
  bson_value::append_json_string(out, script);
  if (end_read) out += ",\"endRead\":true";
  out += '}';
  return out;
}

// Sends the stop to a matching run and also remembers the id, whether or not a run was found: a
// cancel that overtakes its start then makes start refuse that id.
Status ShellJobs::cancel(const std::string& request_id) {
  return state_->runs.locked([&](std::vector<Runs::Entry>& runs, Beside& beside) {
    for (auto& run : runs) {
      if (run.status.request_id == request_id) run.stop->send();
    }
    auto& cancelled = beside.cancelled;
    // The oldest ids are forgotten first once kCancelledKept is passed, so the list stays bounded.
    cancelled.push_back(request_id);
    while (cancelled.size() > shell::kCancelledKept) cancelled.pop_front();
  });
}

}  // namespace velnor

namespace velnor {

// Asks the connected server for its current members with a fresh hello, which is what execute
// checks a chosen member against. A failed client checkout, a failed command and the ten-second
// limit share one message text.
asio::awaitable<Result<shell::Targets>> ConnectionLifecycle::shell_targets(std::string id) const {
  auto body = [](lifecycle::Client client) -> asio::awaitable<Result<shell::Targets>> {
    auto job = [client = std::move(client)]() -> Result<shell::Targets> {
      auto popped = client->pop();
      if (!popped) return fail(std::string(shell::kTargetsFailed));
      driver::Document hello;
      BSON_APPEND_INT32(hello.mut(), "hello", 1);
      auto reply = (*popped)->command("admin", hello.get());
      if (!reply) return fail(std::string(shell::kTargetsFailed));
      return shell::targets_from_hello(reply->get());
    };
    co_return co_await runtime::on_driver(std::move(job));
  };
  co_return co_await operation<shell::Targets>(std::move(id), std::chrono::seconds(10),
                                               std::string(shell::kTargetsFailed), std::move(body));
}

}  // namespace velnor
