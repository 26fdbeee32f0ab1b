// WritePolicy: the write-protection rules of the saved connections (kept in
// "write-protection.json"), the temporary allowances that lift them, and the
// permits that every writing feature and every external tool must hold.
// The policy fails closed: rules that cannot be read block every write.
#pragma once

#include <boost/json/fwd.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/write_refusal.hpp"
#include "result.hpp"

namespace re2 {
class RE2;
}

namespace velnor {

// A write-protection target, also the scope of an allowance. A collection is
// meaningful only together with a database.
struct Scope {
  std::string id;
  std::optional<std::string> database;
  std::optional<std::string> collection;

  // Copies the texts; validates nothing.
  static Scope make(std::string_view id, std::optional<std::string_view> database = std::nullopt,
                    std::optional<std::string_view> collection = std::nullopt);

  // Whether this allowance scope covers `target` (byte-for-byte comparisons).
  bool covers(const Scope& target) const;

  friend bool operator==(const Scope&, const Scope&) = default;
};

// One connection's persistent rules.
struct Protection {
  bool connection = false;
  std::vector<std::string> databases;          // exact names
  std::vector<std::string> database_patterns;  // unanchored regular expressions

  friend bool operator==(const Protection&, const Protection&) = default;
};

class WritePolicy;
class WritePermit;
class ExternalPermit;

namespace write_policy {

inline constexpr std::string_view kFileName = "write-protection.json";

inline constexpr std::string_view kUnavailable =
    "WRITE_PROTECTED: Write protection settings are unavailable. Writes are blocked; reopen "
    "Velnor before retrying.";
inline constexpr std::string_view kProtected =
    "WRITE_PROTECTED: Write protected. Open Write protection to allow writes temporarily for this "
    "target.";
inline constexpr std::string_view kPermissionChanged =
    "WRITE_PROTECTED: Write permission changed. Further writes stopped; earlier operations may "
    "have completed.";
inline constexpr std::string_view kToolsRunning =
    "Stop running shells and restores on this connection before changing write protection.";
inline constexpr std::string_view kExternalBlocked =
    "Shells and external restores are blocked while any part of this connection is write "
    "protected. Temporary allowances do not enable these tools.";
inline constexpr std::string_view kInvalidScope = "Invalid write allowance scope.";
inline constexpr std::string_view kInvalidDuration = "Choose a duration of 1, 5, 15 or 30 minutes.";
inline constexpr std::string_view kNotProtected = "This scope is not write protected.";

// Bounds on the rules, for one connection and across all of them: every rule
// is kept in memory, compiled, saved, and sent with every status report (the
// page asks for one each second).
inline constexpr std::size_t kMaxRuleEntries = 1000;   // databases, and patterns, per connection
inline constexpr std::size_t kMaxTotalRules = 10'000;  // databases and patterns together
inline constexpr std::size_t kMaxTotalRuleBytes = 1'048'576;
// The largest rules file that is read; a file of rules within the bounds
// above stays well below it.
inline constexpr std::uintmax_t kMaxFileBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kTooManyRuleEntries =
    "Write protection can list at most 1,000 databases and 1,000 patterns per connection.";
inline constexpr std::string_view kTooManyRules =
    "Write protection can list at most 10,000 databases and patterns, 1 MiB in all, across all "
    "connections.";
// Where an unreadable rules file is kept when it is replaced: beside it.
inline constexpr std::string_view kKeptSuffix = ".unreadable";

// The refusal while the rules file exists but cannot be used, naming the file
// and the way out. Like the unavailable text, it blocks every write.
std::string unreadable_text(const std::filesystem::path& path, bool over_bounds);
inline constexpr std::string_view kKeepFailed =
    "Could not keep a copy of the unreadable write protection file; it was not replaced.";

// The limit on one pattern's compiled program.
inline constexpr std::int64_t kPatternProgramLimit = 1'048'576;
inline constexpr std::size_t kPatternMaxBytes = 1024;

// The root object of the rules file.
struct Stored {
  std::uint32_t version = 2;
  std::map<std::string, Protection> protections;

  friend bool operator==(const Stored&, const Stored&) = default;
};

// One temporary permission, live while both clocks read before its ends.
struct Allowance {
  std::string id;
  Scope scope;
  std::uint64_t expires_at = 0;  // wall clock, milliseconds since the Unix epoch
  std::chrono::steady_clock::time_point deadline;
};

// The clocks allowances are measured on; tests inject their own.
struct Clocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // Milliseconds since the Unix epoch, 0 while the clock reads before it.
  std::function<std::uint64_t()> wall_millis;
};
Clocks system_clocks();

using Pattern = std::shared_ptr<const re2::RE2>;

// Compiles database patterns in list order; the first failure is the answer.
// \w, \W, \d, \D, \s and \S take their Unicode meaning; \b and \B, which the
// engine only knows for ASCII, are refused so that no pattern silently
// misses a non-ASCII name.
Result<std::vector<Pattern>> compile_patterns(const std::vector<std::string>& patterns);

struct Unloaded {
  std::filesystem::path path;
};
struct Unavailable {
  std::string reason;
};
struct Loaded {};

// The state behind the policy's mutex.
struct Inner {
  std::variant<Unloaded, Unavailable, Loaded> source;
  std::vector<Allowance> allowances;
  std::filesystem::path path;
  Stored stored{0, {}};
  std::map<std::string, std::vector<Pattern>, std::less<>> patterns;
  std::map<std::string, std::uint64_t, std::less<>> revisions;
  std::map<std::string, std::uint64_t, std::less<>> external_tools;
  bool failed = true;
  // Set while the rules file exists but could not be used (its content, not
  // the disk, was at fault): the refusal that names it. Such a file can be
  // replaced by WritePolicy::set when the user confirms.
  std::optional<std::string> unreadable;
  // Connections whose new rules are being written to disk; the file is
  // written outside the mutex, and an external permit waits for it.
  std::set<std::string, std::less<>> saving;
  Clocks clocks;

  bool is_protected(const Scope& target) const;
  Result<void> check(const Scope& target) const;
  bool live(const Allowance& allowance) const;
  std::uint64_t revision(std::string_view id) const;
};

struct AllowanceStatus {
  std::string id;
  Scope scope;
  std::uint64_t expires_at = 0;
};

struct DatabaseMatch {
  std::string id;
  std::string database;
  bool is_protected = false;
};

// The report of WritePolicy::status_for.
struct Status {
  std::map<std::string, Protection> protections;
  std::vector<AllowanceStatus> allowances;
  std::vector<DatabaseMatch> database_matches;

  std::string to_json() const;  // compact
};

// The JSON forms. Readers refuse unknown and repeated members, in the
// wording of json_strict.
Result<Protection> read_protection(const boost::json::value& json);
// The whole rules file: strict JSON, nothing but white space after the root.
Result<Stored> read_stored(std::string_view text);
// The rules file's pretty-printed form.
std::string write_stored(const Stored& stored);
std::string scope_json(const Scope& scope);
std::string protection_json(const Protection& protection);

}  // namespace write_policy

// A shared handle to the one policy; copies share the state.
class WritePolicy {
  struct Shared;

 public:
  // The locked state; released when this is destroyed. A holder that ends by
  // an exception poisons the policy.
  class Locked {
   public:
    Locked(Locked&& other) noexcept;
    Locked& operator=(Locked&&) = delete;
    ~Locked();
    write_policy::Inner* operator->() const;
    write_policy::Inner& operator*() const;

   private:
    friend class WritePolicy;
    explicit Locked(Shared& shared);
    Shared* shared_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Nothing is read here: the rules load at the first lock (see load()). A text instead of
  // a path is why the data directory is unavailable; the policy then refuses.
  static WritePolicy from_path(std::variant<std::filesystem::path, std::string> source,
                               write_policy::Clocks clocks = write_policy::system_clocks());

  // Reads the rules file and compiles its patterns, once per process, without
  // holding the policy's mutex. Blocking: never call it on the GTK thread.
  // Every operation but the revocations runs it first.
  Result<void> load() const;
  // Whether the rules were read (or found unavailable) already.
  bool loaded() const;

  Result<Locked> lock() const;

  // Replaces a connection's rules and saves the file. With `replace_unreadable`
  // (the user confirmed it) a rules file that could not be used is replaced
  // by one holding only these rules; the old file is kept beside it, renamed.
  Result<void> set(const std::string& id, Protection protection,
                   bool replace_unreadable = false) const;

  Result<WritePermit> permit(std::string_view id,
                             std::optional<std::string_view> database = std::nullopt,
                             std::optional<std::string_view> collection = std::nullopt) const;
  Result<void> allow(Scope scope, std::uint32_t minutes) const;
  // Ends every allowance of the connection and advances its revision. Never
  // loads the rules and ignores the failed state.
  Result<void> revoke(std::string_view id) const;
  Result<void> revoke_one(std::string_view id, std::string_view allowance_id) const;
  Result<ExternalPermit> external(std::string_view id) const;
  Result<write_policy::Status> status_for(const std::vector<Scope>& scopes) const;

 private:
  friend class WritePermit;
  friend class ExternalPermit;
  explicit WritePolicy(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // The mutex alone: no load, no failed state, no purge.
  Result<Locked> lock_direct() const;

  std::shared_ptr<Shared> shared_;
};

// Held by a writing feature for one target; checked again before each write.
class WritePermit {
 public:
  // Fails once the permission behind the permit has changed or ended.
  Result<void> check() const;

  const Scope& scope() const { return scope_; }
  const std::vector<std::string>& allowances() const { return allowances_; }
  std::uint64_t revision() const { return revision_; }

 private:
  friend class WritePolicy;
  WritePermit(Scope scope, std::vector<std::string> allowances, WritePolicy policy,
              std::uint64_t revision)
      : scope_(std::move(scope)),
        allowances_(std::move(allowances)),
        policy_(std::move(policy)),
        revision_(revision) {}

  Scope scope_;
  std::vector<std::string> allowances_;
  WritePolicy policy_;
  std::uint64_t revision_;
};

// Held while an external tool runs on a connection; releasing it (dropping
// it) lowers the connection's external-tool count.
class ExternalPermit {
 public:
  ExternalPermit(ExternalPermit&& other) noexcept;
  ExternalPermit& operator=(ExternalPermit&& other) noexcept;
  ExternalPermit(const ExternalPermit&) = delete;
  ExternalPermit& operator=(const ExternalPermit&) = delete;
  ~ExternalPermit();

  const std::string& id() const { return id_; }

 private:
  friend class WritePolicy;
  ExternalPermit(std::string id, WritePolicy policy)
      : id_(std::move(id)), policy_(std::move(policy)) {}
  void release() noexcept;

  std::string id_;
  std::optional<WritePolicy> policy_;
};

}  // namespace velnor
