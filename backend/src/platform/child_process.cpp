#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace velnor::platform {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- registry

// Every listed child and secret path, behind one lock. A listed child is
// reaped only under this lock, so a signal sent under it never reaches a
// process that took over a reaped child's id.
struct Registry {
  std::mutex mutex;
  std::set<int> children;
  // Those of them that stop_all asked to end, until they are reaped.
  std::set<int> stopped;
  std::map<std::uint64_t, fs::path> secrets;
  std::uint64_t next_secret = 1;
  bool closed = false;
};

Registry& registry() {
  // Never destroyed: the exit path may walk it while static objects go.
  static auto* instance = new Registry();
  return *instance;
}

bool has_exited(int pid) {
  siginfo_t info{};
  const int answered = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  // ECHILD: reaped already (by its owner).
  if (answered != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

void signal_group(int pid, int signal_number) {
  ::kill(-pid, signal_number);
  ::kill(pid, signal_number);
}

// ---------------------------------------------------------------- spawner

// The death signal is tied to the thread that forked, not to the process: a
// pool thread that ends when idle would kill its children with it. So every
// fork happens on this one thread, which lives as long as the program.
class Spawner {
 public:
  static Spawner& instance() {
    static auto* spawner = new Spawner();
    return *spawner;
  }

  template <typename Fn>
  auto run(Fn fn) -> decltype(fn()) {
    using Answer = decltype(fn());
    std::packaged_task<Answer()> task(std::move(fn));
    auto future = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back([&task] { task(); });
    }
    wake_.notify_one();
    return future.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

// The program's path: as given when it holds a slash, otherwise the first
// executable regular file of that name on PATH.
std::optional<std::string> resolve_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

struct Fds {
  int fd[2] = {-1, -1};
  ~Fds() { close_all(); }
  bool open_pipe() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_all() {
    for (int& f : fd) {
      if (f >= 0) ::close(f);
      f = -1;
    }
  }
  int take(int i) { return std::exchange(fd[i], -1); }
};

struct Started {
  int pid = -1;
  int input = -1;
  int output = -1;
  int errors = -1;
};

int descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void become_child(const char* program, char* const* argv, char* const* envp,
                               const int (&standard)[3], int inherit, int report, bool outlives_us,
                               pid_t parent, int fd_limit) {
  // Its own group, so that a kill also ends whatever it started.
  ::setpgid(0, 0);
  if (!outlives_us) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the death signal was set.
    if (::getppid() != parent) ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) ::sigaction(number, &default_action, nullptr);
  for (int i = 0; i < 3; ++i) {
    if (::dup2(standard[i], i) < 0) {
      const int error = errno;
      (void)!::write(report, &error, sizeof error);
      ::_exit(127);
    }
  }
  // Nothing else of this process (sockets, locks, other children's pipes)
  // reaches the child: every other descriptor closes at exec, the report
  // pipe included.
  constexpr unsigned kCloseRangeCloexec = 1U << 2;
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) {
    for (int fd = 3; fd < fd_limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // But the one handed over: a copy under its agreed number stays open.
  if (inherit >= 0) {
    const int kept = inherit == kInheritedDescriptor ? ::fcntl(inherit, F_SETFD, 0)
                                                     : ::dup2(inherit, kInheritedDescriptor);
    if (kept < 0) {
      const int error = errno;
      (void)!::write(report, &error, sizeof error);
      ::_exit(127);
    }
  }
  ::execve(program, argv, envp);
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

Result<Started> spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return fail("no program");
  const auto program = resolve_program(options.argv[0]);
  if (!program) return fail(options.argv[0] + ": not found");
  std::vector<char*> argv;
  std::vector<std::string> argv_text = options.argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  if (options.environment) {
    env_text = *options.environment;
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      env_text.emplace_back(*entry);
    }
  }
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  Fds in;
  Fds out;
  Fds err;
  Fds null_device;
  if (options.pipes) {
    if (!in.open_pipe() || !out.open_pipe() || !err.open_pipe()) return fail("no pipe");
  } else {
    null_device.fd[0] = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_device.fd[0] < 0) return fail("no null device");
    if (options.errors_pipe && !err.open_pipe()) return fail("no pipe");
  }
  const bool errors_piped = options.pipes || options.errors_pipe;
  const int standard[3] = {options.pipes ? in.fd[0] : null_device.fd[0],
                           options.pipes ? out.fd[1] : null_device.fd[0],
                           errors_piped ? err.fd[1] : null_device.fd[0]};
  Fds report;
  if (!report.open_pipe()) return fail("no pipe");
  const int fd_limit = descriptor_limit();
  const pid_t parent = ::getpid();

  pid_t pid = -1;
  int fork_error = 0;
  {
    // Listed before anyone can ask for a stop; refused once the program ends.
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.closed && !options.outlives_us) return fail("the program is ending");
    pid = ::fork();
    if (pid == 0) {
      become_child(program->c_str(), argv.data(), envp.data(), standard, options.inherit,
                   report.fd[1], options.outlives_us, parent, fd_limit);
    }
    if (pid < 0) {
      fork_error = errno;
    } else if (!options.outlives_us) {
      r.children.insert(pid);
    }
  }
  if (pid < 0) return fail(std::string("cannot start: ") + std::strerror(fork_error));
  ::close(report.take(1));
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report.fd[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    // It never ran the program: reap it now.
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.children.erase(pid);
    r.stopped.erase(pid);
    return fail(options.argv[0] + ": " + std::strerror(exec_error));
  }
  Started started;
  started.pid = pid;
  if (options.pipes) {
    started.input = in.take(1);
    started.output = out.take(0);
  }
  if (errors_piped) started.errors = err.take(0);
  return started;
}

}  // namespace

// ---------------------------------------------------------------- ChildProcess

ChildProcess::ChildProcess(int pid, bool tracked, int input, int output, int errors, int exit_fd)
    : pid_(pid),
      tracked_(tracked),
      input_(input),
      output_(output),
      errors_(errors),
      exit_fd_(exit_fd) {}

ChildProcess::~ChildProcess() {
  // A copy that takes over from this program is left running.
  if (!reaped_ && tracked_) {
    kill();
    (void)wait();
  }
  for (int fd : {input_, output_, errors_, exit_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.argv = argv;
  return start(std::move(options));
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(SpawnOptions options) {
  // Writes to a pipe whose reader has gone must give an error, not end the
  // program.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
  auto started = Spawner::instance().run([&options] { return spawn(options); });
  if (!started) return started.take_error();
  // The system call directly: some glibc 2.36 builds ship a <sys/pidfd.h>
  // whose declarations lack C linkage, so C++ cannot link against it. The
  // child is not reaped before wait(), so its id is still its own.
  const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, started->pid, 0));
  auto child = std::unique_ptr<ChildProcess>(
      new ChildProcess(started->pid, !options.outlives_us, started->input, started->output,
                       started->errors, exit_fd >= 0 ? exit_fd : -1));
  if (exit_fd < 0) return fail("could not watch the process");
  return child;
}

int ChildProcess::take_input() { return std::exchange(input_, -1); }
int ChildProcess::take_output() { return std::exchange(output_, -1); }
int ChildProcess::take_errors() { return std::exchange(errors_, -1); }

int ChildProcess::exit_descriptor() const { return ::fcntl(exit_fd_, F_DUPFD_CLOEXEC, 0); }

bool ChildProcess::exited() const { return reaped_ || has_exited(pid_); }

void ChildProcess::kill() {
  std::lock_guard lock(registry().mutex);
  if (!reaped_) signal_group(pid_, SIGKILL);
}

Result<ExitStatus> ChildProcess::wait() {
  if (reaped_) return status_;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return fail(std::string("wait failed: ") + std::strerror(errno));
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The group ends with its leader; the leader's id is still reserved.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  if (tracked_) {
    r.children.erase(pid_);
    status_.stopped_by_program = r.stopped.erase(pid_) > 0;
  }
  reaped_ = true;
  if (WIFEXITED(status)) status_.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) status_.signal = WTERMSIG(status);
  return status_;
}

// ---------------------------------------------------------------- SealedText

Result<SealedText> SealedText::create(const char* name, std::string_view text) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail(std::string("no memory file: ") + std::strerror(errno));
  SealedText sealed(fd);
  if (::fchmod(fd, 0600) != 0) return fail("the memory file could not be made private");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return fail("the memory file could not be written");
    done += static_cast<std::size_t>(wrote);
  }
  // Nobody, the child included, can change what it says once handed over.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return fail("the memory file could not be sealed");
  }
  return sealed;
}

SealedText::SealedText(SealedText&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SealedText& SealedText::operator=(SealedText&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SealedText::~SealedText() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SealedText::child_path() { return "/dev/fd/" + std::to_string(kInheritedDescriptor); }

// ---------------------------------------------------------------- children

namespace children {

SecretPath::SecretPath(fs::path path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  id_ = r.next_secret++;
  r.secrets.emplace(id_, std::move(path));
}

SecretPath::SecretPath(SecretPath&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

SecretPath& SecretPath::operator=(SecretPath&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

SecretPath::~SecretPath() { release(); }

void SecretPath::release() {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.secrets.erase(id_);
  id_ = 0;
}

void stop_all(std::chrono::milliseconds grace, bool for_good) {
  Registry& r = registry();
  std::set<int> asked;
  {
    std::lock_guard lock(r.mutex);
    if (for_good) r.closed = true;
    asked = r.children;
    for (int pid : asked) signal_group(pid, SIGTERM);
    r.stopped.insert(asked.begin(), asked.end());
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    bool waiting = false;
    {
      std::lock_guard lock(r.mutex);
      for (int pid : asked) {
        if (r.children.count(pid) != 0 && !has_exited(pid)) waiting = true;
      }
    }
    if (!waiting || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::map<std::uint64_t, fs::path> secrets;
  {
    std::lock_guard lock(r.mutex);
    // Whatever is still listed: those asked and any started meanwhile.
    for (int pid : r.children) signal_group(pid, SIGKILL);
    r.stopped.insert(r.children.begin(), r.children.end());
    secrets.swap(r.secrets);
  }
  for (const auto& [id, path] : secrets) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

std::vector<int> live() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return {r.children.begin(), r.children.end()};
}

void reopen() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.closed = false;
}

}  // namespace children

}  // namespace velnor::platform
