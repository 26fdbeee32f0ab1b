/*
 * Decides whether a write to a connection, database or collection may go ahead, from protection
 * rules kept in a JSON file and time-limited allowances kept in memory. The rules are read once,
 * by the first call that goes through lock(); load_rules parses and compiles them and install puts
 * the result, or the failure, into the shared Inner. Copies of a policy share that state under one
 * mutex, while reading, compiling and saving the file run outside it. permit() judges a scope and
 * notes the connection's revision and the covering allowances, and WritePermit::check() judges it
 * again later, so a rule change or revocation in between ends the permit. external() works the
 * other way round: it admits a tool only on a connection without rules and blocks rule changes
 * until the tool's permit is released.
 */
#include "db/write_policy.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <exception>
#include <utility>

#include "db/documents.hpp"
#include "ids.hpp"
#include "json_strict.hpp"
#include "platform/files.hpp"

namespace velnor {

namespace json = boost::json;

using json_strict::missing_field;
using json_strict::read_text_list;
using json_strict::type_mismatch;
using json_strict::unknown_field;
using write_policy::Inner;

// ---------------------------------------------------------------- Scope

Scope Scope::make(std::string_view id, std::optional<std::string_view> database,
                  std::optional<std::string_view> collection) {
  Scope scope;
  scope.id = std::string(id);
  if (database) scope.database = std::string(*database);
  if (collection) scope.collection = std::string(*collection);
  return scope;
}

// A part left out of this scope covers any value of the target, but a part left out of the target
// is never covered by a named one. So {c1, shop} covers {c1, shop, orders}, but not {c1} alone,
// which reaches beyond shop.
bool Scope::covers(const Scope& target) const {
  if (id != target.id) return false;
  if (database && (!target.database || *database != *target.database)) return false;
  if (collection && (!target.collection || *collection != *target.collection)) return false;
  return true;
}

namespace write_policy {

namespace {

constexpr std::string_view kSyntaxSentence =
    "Use RE2 syntax with Unicode classes such as \\p{L} and inline flags such as (?i); word "
    "boundaries (\\b, \\B), look-around and backreferences are not supported.";

// Unicode word characters: letters, marks, decimal digits, letter numbers,
// connector punctuation and the joiners. The list starts and ends with a
// property class so that a "-" next to it inside brackets stays a literal,
// as it is next to the ASCII class it replaces.
constexpr std::string_view kWordItems = "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\x{200C}\\x{200D}\\p{Pc}";
// Unicode White_Space, framed the same way.
constexpr std::string_view kSpaceItems = "\\p{Z}\\t-\\r\\x{85}\\p{Z}";

// Rewrites the engine's ASCII-only Perl classes into Unicode ones, following
// the engine's own tokenizing of escapes, \Q…\E quoting and bracket classes.
// Anything malformed is copied unchanged for the compiler to refuse.
Result<std::string> unicode_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 64);
  // The same escape needs another spelling inside brackets, so the walk tracks whether i stands in
  // a class: `\w+` becomes `[items]+`, while `[\w-]` becomes `[items-]` without brackets of its
  // own.
  bool in_class = false;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\') {
      // A lone backslash at the end has no character after it; without this test the read of i + 1
      // below would run past the pattern.
      if (i + 1 >= pattern.size()) {
        out += c;
        ++i;
        continue;
      }
      const char e = pattern[i + 1];
      if (!in_class && e == 'Q') {
        // Quoted text is literal, so it is copied whole: the `\d` in `\Qa\d\E` must stay two plain
        // characters. Without a closing `\E` the quoting runs to the end of the pattern.
        const std::size_t end = pattern.find("\\E", i + 2);
        const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
        out.append(pattern.substr(i, stop - i));
        i = stop;
        continue;
      }
      switch (e) {
        case 'b':
        case 'B':
          // The engine's boundaries know ASCII word characters only and would disagree with the
          // Unicode `\w` written here. The text of this failure is dropped by compile_patterns,
          // which answers with the numbered sentence instead.
          return fail("word boundary");
        case 'd':
          out += "\\p{Nd}";
          break;
        case 'D':
          out += "\\P{Nd}";
          break;
        case 'w':
          if (in_class) {
            out += kWordItems;
          } else {
            out.append("[").append(kWordItems).append("]");
          }
          break;
        case 's':
          if (in_class) {
            out += kSpaceItems;
          } else {
            out.append("[").append(kSpaceItems).append("]");
          }
          break;
        case 'W':
        case 'S':
          // A negated class cannot be spelled inside brackets without
          // class subtraction, which the engine lacks.
          if (in_class) return fail("negated class in brackets");
          out.append("[^").append(e == 'W' ? kWordItems : kSpaceItems).append("]");
          break;
        default:
          // Both bytes are copied together, so an escaped bracket or backslash never reaches the
          // code below that opens and closes classes. Of `\p{L}` only `\p` is taken here, and
          // `{L}` follows as ordinary characters.
          out += c;
          out += e;
      }
      i += 2;
      continue;
    }
    if (!in_class) {
      out += c;
      ++i;
      if (c == '[') {
        in_class = true;
        if (i < pattern.size() && pattern[i] == '^') out += pattern[i++];
        // A "]" first in the class is a literal.
        if (i < pattern.size() && pattern[i] == ']') out += pattern[i++];
      }
      continue;
    }
    if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      // A named class such as `[:alpha:]` is copied in one piece. Otherwise its own "]" would end
      // the surrounding class too early, and a later `\w` in `[[:alpha:]\w]` would get brackets it
      // must not have.
      const std::size_t end = pattern.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(pattern.substr(i, end + 2 - i));
        i = end + 2;
        continue;
      }
    }
    if (c == ']') in_class = false;
    out += c;
    ++i;
  }
  return out;
}

// n counts from 1, as the user counts the rules in the list.
std::string invalid_pattern(std::size_t n) {
  return "Database regex " + std::to_string(n) + " is invalid or too complex. " +
         std::string(kSyntaxSentence);
}

}  // namespace

Clocks system_clocks() {
  return Clocks{
      [] { return std::chrono::steady_clock::now(); },
      []() -> std::uint64_t {
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        // A system clock set before 1970 gives a negative count, which is read as 0 instead of
        // wrapping to a huge number. The monotonic deadline still ends an allowance then.
        return since < 0 ? 0 : static_cast<std::uint64_t>(since);
      },
  };
}

// One bad pattern fails the whole list. On success the result has the size and order of the input,
// and is_protected relies on that size to notice rules that were not compiled.
Result<std::vector<Pattern>> compile_patterns(const std::vector<std::string>& patterns) {
  std::vector<Pattern> compiled;
  compiled.reserve(patterns.size());
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  // The engine would otherwise log each pattern it refuses; the failure is reported through ok()
  // alone.
  options.set_log_errors(false);
  // Bounds the memory of one compiled pattern: a short text can expand into a very large program
  // through nested repetition, and then ok() answers false.
  options.set_max_mem(kPatternProgramLimit);
  for (std::size_t k = 0; k < patterns.size(); ++k) {
    const std::size_t n = k + 1;
    const std::string& pattern = patterns[k];
    // The limit applies to the text as typed, before the class rewriting makes it longer. An empty
    // pattern is refused because it would match every database name.
    if (pattern.empty() || pattern.size() > kPatternMaxBytes)
      return fail("Database regex " + std::to_string(n) + " must contain 1\u20131024 bytes.");
    auto translated = unicode_classes(pattern);
    if (!translated) return fail(invalid_pattern(n));
    auto re = std::make_shared<const RE2>(*translated, options);
    if (!re->ok()) return fail(invalid_pattern(n));
    compiled.push_back(std::move(re));
  }
  return compiled;
}

// Both clocks must still be before the end. Setting the system clock back cannot prolong an
// allowance, because the monotonic deadline stands, and the wall clock ends it when the monotonic
// one stood still during a suspend. At the exact end it is already over.
bool Inner::live(const Allowance& allowance) const {
  return clocks.monotonic() < allowance.deadline && clocks.wall_millis() < allowance.expires_at;
}

// A connection that was never changed or revoked has no entry and counts as revision 0, so permits
// can compare revisions without creating one.
std::uint64_t Inner::revision(std::string_view id) const {
  auto it = revisions.find(id);
  return it == revisions.end() ? 0 : it->second;
}

// Judges the rules alone and ignores allowances. A rule on the whole connection decides first,
// then exact names, then patterns.
bool Inner::is_protected(const Scope& target) const {
  auto entry = stored.protections.find(target.id);
  if (entry == stored.protections.end()) return false;
  const Protection& protection = entry->second;
  if (protection.connection) return true;
  // A target without a database stands for the whole connection, so a single database rule is
  // enough to protect it: with only "shop" listed, {c1} is protected while {c1, test} is not.
  if (!target.database)
    return !protection.databases.empty() || !protection.database_patterns.empty();
  const std::string& name = *target.database;
  for (const auto& exact : protection.databases) {
    if (exact == name) return true;
  }
  if (protection.database_patterns.empty()) return false;
  auto compiled = patterns.find(target.id);
  // Rules whose patterns are not compiled are judged protected, never open.
  if (compiled == patterns.end() || compiled->second.size() != protection.database_patterns.size())
    return true;
  for (const auto& re : compiled->second) {
    // The match is unanchored: the pattern `prod` also protects "my-prod-eu", and only `^prod$`
    // limits it to that one name.
    if (RE2::PartialMatch(name, *re)) return true;
  }
  return false;
}

// An unprotected target passes without an allowance. Allowances are tested for their time again
// here, so the answer does not depend on expired ones having been removed.
Result<void> Inner::check(const Scope& target) const {
  if (!is_protected(target)) return {};
  for (const auto& allowance : allowances) {
    if (live(allowance) && allowance.scope.covers(target)) return {};
  }
  return fail(std::string(kProtected));
}

// ---------------------------------------------------------------- JSON forms

namespace {

// A JSON integer (no fraction or exponent) that fits 32 unsigned bits.
Result<std::uint32_t> read_u32(const json::value& value) {
  std::optional<std::uint64_t> n;
  // The parser stores an integer as signed when it fits 64 signed bits and as unsigned above that,
  // so both kinds are read. 2 is accepted, -1 and 4294967296 fail as integers out of range, and
  // 2.0 fails as a wrong type.
  if (value.is_uint64()) n = value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) n = static_cast<std::uint64_t>(value.get_int64());
  if (n && *n <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(*n);
  if (value.is_int64() || value.is_uint64())
    return fail("invalid value: integer `" + json::serialize(value) + "`, expected u32");
  return fail(type_mismatch(value, "u32"));
}

// A part that is not set is written as null, not left out, so the three members are present in
// each scope the page receives.
json::value scope_value(const Scope& scope) {
  json::object object;
  object["id"] = scope.id;
  object["database"] = scope.database ? json::value(*scope.database) : json::value(nullptr);
  object["collection"] = scope.collection ? json::value(*scope.collection) : json::value(nullptr);
  return object;
}

json::value protection_value(const Protection& protection) {
  json::object object;
  object["connection"] = protection.connection;
  json::array databases(protection.databases.begin(), protection.databases.end());
  object["databases"] = std::move(databases);
  json::array patterns(protection.database_patterns.begin(), protection.database_patterns.end());
  object["databasePatterns"] = std::move(patterns);
  return object;
}

void append_string(std::string& out, std::string_view text) {
  // The serializer adds the quotes and escapes, so a name holding a quote or a control character
  // cannot break the file written by hand around it.
  out += json::serialize(json::string_view(text.data(), text.size()));
}

// Writes the list as the value after a key: the opening bracket continues the current line, the
// items stand two spaces deeper than `indent`, and the closing bracket stands at `indent`.
void append_pretty_list(std::string& out, const std::vector<std::string>& items,
                        std::string_view indent) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t k = 0; k < items.size(); ++k) {
    out.append(indent).append("  ");
    append_string(out, items[k]);
    out += k + 1 < items.size() ? ",\n" : "\n";
  }
  out.append(indent).append("]");
}

}  // namespace

Result<Protection> read_protection(const json::value& value) {
  if (!value.is_object()) return fail(type_mismatch(value, "struct Protection"));
  Protection protection;
  // "connection" and "databases" are required, so each is tracked; "databasePatterns" may be
  // missing and then leaves an empty list. An unknown member is refused, since a misspelled rule
  // that was ignored would leave its databases open.
  bool has_connection = false;
  bool has_databases = false;
  for (const auto& member : value.get_object()) {
    const std::string_view key = member.key();
    if (key == "connection") {
      if (!member.value().is_bool()) return fail(type_mismatch(member.value(), "a boolean"));
      protection.connection = member.value().get_bool();
      has_connection = true;
    } else if (key == "databases" || key == "databasePatterns") {
      auto list = read_text_list(member.value());
      if (!list) return std::move(list).take_error();
      // Every rule is kept in memory, compiled and saved: the reader bounds them.
      if (list->size() > kMaxRuleEntries) return fail(std::string(kTooManyRuleEntries));
      if (key == "databases") {
        protection.databases = std::move(*list);
        has_databases = true;
      } else {
        protection.database_patterns = std::move(*list);
      }
    } else {
      return fail(unknown_field(key, {"connection", "databases", "databasePatterns"}));
    }
  }
  if (!has_connection) return fail(missing_field("connection"));
  if (!has_databases) return fail(missing_field("databases"));
  return protection;
}

Result<Stored> read_stored(std::string_view text) {
  {
    // Duplicates are looked for in the text first, because the parser keeps only the last of two
    // equal members. A connection listed twice would silently lose the rules of its first entry.
    auto scan = json_strict::scan_members(text);
    if (scan.duplicate) return fail("duplicate field `" + *scan.duplicate + "`");
    if (scan.error) return fail(scan.error.message());
  }
  json::error_code ec;
  const json::value root = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return fail(ec.message());
  if (!root.is_object()) return fail(type_mismatch(root, "struct Stored"));
  Stored stored;
  bool has_version = false;
  bool has_protections = false;
  for (const auto& member : root.get_object()) {
    const std::string_view key = member.key();
    if (key == "version") {
      auto version = read_u32(member.value());
      if (!version) return std::move(version).take_error();
      stored.version = *version;
      has_version = true;
    } else if (key == "protections") {
      if (!member.value().is_object()) return fail(type_mismatch(member.value(), "a map"));
      for (const auto& entry : member.value().get_object()) {
        auto protection = read_protection(entry.value());
        if (!protection) return std::move(protection).take_error();
        stored.protections.emplace(std::string(entry.key()), std::move(*protection));
      }
      has_protections = true;
    } else {
      return fail(unknown_field(key, {"version", "protections"}));
    }
  }
  if (!has_version) return fail(missing_field("version"));
  if (!has_protections) return fail(missing_field("protections"));
  return stored;
}

// Writes the indented form by hand, since the library's serializer writes everything on one line.
// The members must stay the ones read_stored accepts, or the next start could not load the file.
std::string write_stored(const Stored& stored) {
  std::string out = "{\n  \"version\": " + std::to_string(stored.version) + ",\n";
  out += "  \"protections\": ";
  if (stored.protections.empty()) {
    out += "{}\n}";
    return out;
  }
  out += "{\n";
  std::size_t k = 0;
  for (const auto& [id, protection] : stored.protections) {
    out += "    ";
    append_string(out, id);
    out += ": {\n      \"connection\": ";
    out += protection.connection ? "true" : "false";
    out += ",\n      \"databases\": ";
    append_pretty_list(out, protection.databases, "      ");
    out += ",\n      \"databasePatterns\": ";
    append_pretty_list(out, protection.database_patterns, "      ");
    out += "\n    }";
    out += ++k < stored.protections.size() ? ",\n" : "\n";
  }
  out += "  }\n}";
  return out;
}

std::string unreadable_text(const std::filesystem::path& path, bool over_bounds) {
  // The opening marker identifies a refusal by write protection inside the program;
  // WriteOutcome::blocked shows the words without it.
  std::string text = "WRITE_PROTECTED: The write protection file " + path.string();
  text += over_bounds ? " holds more rules than Velnor can load (at most 1,000 databases and "
                        "1,000 patterns per connection, 10,000 in all)."
                      : " cannot be read.";
  text +=
      " Writes are blocked until you replace it: save new settings in Write protection and "
      "confirm the replacement.";
  return text;
}

std::string scope_json(const Scope& scope) { return json::serialize(scope_value(scope)); }

std::string protection_json(const Protection& protection) {
  return json::serialize(protection_value(protection));
}

std::string Status::to_json() const {
  json::object root;
  json::object entries;
  // An allowance is listed with its wall-clock end only: the monotonic deadline means nothing
  // outside this process.
  for (const auto& [id, protection] : protections) entries[id] = protection_value(protection);
  root["protections"] = std::move(entries);
  json::array listed;
  for (const auto& allowance : allowances) {
    json::object item;
    item["id"] = allowance.id;
    item["scope"] = scope_value(allowance.scope);
    item["expiresAt"] = allowance.expires_at;
    listed.push_back(std::move(item));
  }
  root["allowances"] = std::move(listed);
  json::array matches;
  for (const auto& match : database_matches) {
    json::object item;
    item["id"] = match.id;
    item["database"] = match.database;
    item["protected"] = match.is_protected;
    matches.push_back(std::move(item));
  }
  root["databaseMatches"] = std::move(matches);
  return json::serialize(root);
}

// ---------------------------------------------------------------- the file

namespace {

using PatternMap = std::map<std::string, std::vector<Pattern>, std::less<>>;

// After a successful load `patterns` holds an entry for each stored connection, an empty one where
// it has no patterns, so the counts compared in is_protected agree.
struct LoadedRules {
  Stored stored;
  PatternMap patterns;
};

// Why the rules file could not be used: the disk (nothing to replace), or
// its content, over the bounds or otherwise invalid.
enum class LoadFault { kDisk, kOverBounds, kInvalid };

struct LoadFailure {
  LoadFault fault;
};

// Within the totals across all connections, the saved text included.
bool within_totals(const Stored& stored) {
  // Counts the raw bytes of names and patterns, without ids, quotes or indentation. The size of
  // the finished text is therefore a separate test, in load_rules and in set.
  std::size_t rules = 0;
  std::size_t bytes = 0;
  for (const auto& [id, protection] : stored.protections) {
    rules += protection.databases.size() + protection.database_patterns.size();
    for (const auto& name : protection.databases) bytes += name.size();
    for (const auto& pattern : protection.database_patterns) bytes += pattern.size();
  }
  return rules <= kMaxTotalRules && bytes <= kMaxTotalRuleBytes;
}

std::variant<LoadedRules, LoadFailure> load_rules(const std::filesystem::path& path) {
  // The size first: an oversized file is refused without being read.
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(path, size_error);
  // An error from the size lookup is left to the read below, which tells a file that is not there
  // from one that cannot be read.
  if (!size_error && size > kMaxFileBytes) return LoadFailure{LoadFault::kOverBounds};
  auto content = files::read_whole(path);
  if (!content) return LoadFailure{LoadFault::kDisk};
  LoadedRules rules;
  if (!*content) return rules;  // no file yet: nothing is protected
  // Tested again on what was really read, since the file may have grown after its size was taken
  // or its size may not have been available.
  if ((*content)->size() > kMaxFileBytes) return LoadFailure{LoadFault::kOverBounds};
  auto stored = read_stored(**content);
  if (!stored) {
    // The error text itself serves as the signal here, so read_protection must return
    // kTooManyRuleEntries unchanged and read_stored must pass it on as it is. Otherwise the file
    // would be reported as unreadable instead of over the bounds.
    const bool over = stored.error() == kTooManyRuleEntries;
    return LoadFailure{over ? LoadFault::kOverBounds : LoadFault::kInvalid};
  }
  // Both numbers are read the same way; set() writes 2.
  if (stored->version != 1 && stored->version != 2) return LoadFailure{LoadFault::kInvalid};
  if (!within_totals(*stored)) return LoadFailure{LoadFault::kOverBounds};
  for (const auto& [id, protection] : stored->protections) {
    for (const auto& name : protection.databases) {
      // One invalid name or pattern fails the whole file. Skipping only that rule would leave the
      // databases it was meant for open to writes.
      if (!documents::validate_database(name)) return LoadFailure{LoadFault::kInvalid};
    }
    auto compiled = compile_patterns(protection.database_patterns);
    if (!compiled) return LoadFailure{LoadFault::kInvalid};
    rules.patterns.emplace(id, std::move(*compiled));
  }
  rules.stored = std::move(*stored);
  return rules;
}

void install(Inner& inner, std::filesystem::path path,
             std::variant<LoadedRules, LoadFailure> rules) {
  // Set after a failure too: load() then returns early, and the failure stands instead of the file
  // being read again at each call.
  inner.source = Loaded{};
  if (auto* loaded = std::get_if<LoadedRules>(&rules)) {
    inner.stored = std::move(loaded->stored);
    inner.patterns = std::move(loaded->patterns);
    inner.failed = false;
    inner.unreadable.reset();
  } else {
    // A fault of the disk shows the unavailable text; a file whose content is
    // at fault is named, with the way to replace it.
    const LoadFault fault = std::get<LoadFailure>(rules).fault;
    // Empty rules alone would mean that nothing is protected. It is `failed` that makes lock()
    // refuse, so the two must be set together.
    inner.stored = Stored{0, {}};
    inner.patterns.clear();
    inner.failed = true;
    if (fault != LoadFault::kDisk)
      inner.unreadable = unreadable_text(path, fault == LoadFault::kOverBounds);
  }
  // Moved last, because the text above still needs the path.
  inner.path = std::move(path);
}

// Keeps the unreadable rules file beside it under a name of its own, so that
// replacing it loses nothing. A link where the file system has them, else a
// copy; the rules file itself stays in place until the new one replaces it.
bool keep_unreadable(const std::filesystem::path& path) {
  std::filesystem::path kept = path;
  kept += std::string(kKeptSuffix);
  std::error_code ec;
  // An earlier kept file goes first, since a hard link cannot be created over an existing name. A
  // failure here is not judged: the link or copy below decides.
  std::filesystem::remove(kept, ec);
  // With no rules file there is nothing to keep, which counts as success; a lookup that itself
  // failed does not.
  if (std::filesystem::exists(path, ec) == false) return !ec;
  std::filesystem::create_hard_link(path, kept, ec);
  if (!ec) return true;
  ec.clear();
  return std::filesystem::copy_file(path, kept, std::filesystem::copy_options::overwrite_existing,
                                    ec) &&
         !ec;
}

}  // namespace

}  // namespace write_policy

// ---------------------------------------------------------------- WritePolicy

struct WritePolicy::Shared {
  // Guards `inner` and `poisoned`. Where locks are nested, save_mutex comes first, then
  // load_mutex, then this one; another order can deadlock.
  std::mutex mutex;
  // Signalled when a save of rules ends (see Inner::saving).
  std::condition_variable saved;
  // An earlier holder of the mutex ended by an exception: the state may be
  // half-changed, so the policy refuses from then on.
  bool poisoned = false;
  write_policy::Inner inner;
  // One rules save at a time; never held by revoke, release or readers.
  std::mutex save_mutex;
  // One load of the rules file at a time, held across its read and pattern
  // compilation instead of the state's mutex.
  std::mutex load_mutex;
};

namespace {

Error unavailable() { return fail(std::string(write_policy::kUnavailable)); }

}  // namespace

// Notes how many exceptions were already in flight, so the destructor can tell whether a new one
// is ending this scope.
WritePolicy::Locked::Locked(Shared& shared)
    : shared_(&shared), lock_(shared.mutex), exceptions_(std::uncaught_exceptions()) {}

WritePolicy::Locked::Locked(Locked&& other) noexcept
    : shared_(other.shared_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}

WritePolicy::Locked::~Locked() {
  // Compares with the count at the start instead of asking for any exception: a lock taken by a
  // destructor during unwinding, as ExternalPermit's release may be, starts at 1, ends at 1 and
  // poisons nothing. A moved-from object owns no lock and is skipped. The mutex is released after
  // this body, so the flag is written while it is still held.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) shared_->poisoned = true;
}

write_policy::Inner* WritePolicy::Locked::operator->() const { return &shared_->inner; }
write_policy::Inner& WritePolicy::Locked::operator*() const { return shared_->inner; }

WritePolicy WritePolicy::from_path(std::variant<std::filesystem::path, std::string> source,
                                   write_policy::Clocks clocks) {
  auto shared = std::make_shared<Shared>();
  auto& inner = shared->inner;
  if (auto* path = std::get_if<std::filesystem::path>(&source)) {
    // Nothing is read here, only the path is noted; the first load() reads the file. With a text
    // instead of a path, load() finds nothing to do.
    inner.source = write_policy::Unloaded{std::move(*path)};
  } else {
    inner.source = write_policy::Unavailable{std::move(std::get<std::string>(source))};
  }
  inner.clocks = std::move(clocks);
  return WritePolicy(std::move(shared));
}

// Takes the mutex without loading the rules, without refusing when they failed to load and without
// removing expired allowances. It serves callers that must not touch the disk or must work
// whatever state the rules are in, such as revoke and release.
Result<WritePolicy::Locked> WritePolicy::lock_direct() const {
  try {
    Locked locked(*shared_);
    if (shared_->poisoned) return unavailable();
    return locked;
  } catch (...) {
    return unavailable();
  }
}

Result<void> WritePolicy::load() const {
  try {
    // A second caller waits here for the first load to end, then finds the source no longer
    // unloaded and returns without reading the file.
    std::lock_guard one_load(shared_->load_mutex);
    std::filesystem::path path;
    {
      Locked locked(*shared_);
      if (shared_->poisoned) return unavailable();
      const auto* unloaded = std::get_if<write_policy::Unloaded>(&locked->source);
      if (unloaded == nullptr) return {};
      path = unloaded->path;
    }
    // The file read and the pattern compilation run without the state's
    // mutex: revocations and checks never wait for the disk.
    auto rules = write_policy::load_rules(path);
    Locked locked(*shared_);
    if (shared_->poisoned) return unavailable();
    // The source is still unloaded at this point: install alone replaces it after construction,
    // and load_mutex has been held since the test above.
    write_policy::install(*locked, std::move(path), std::move(rules));
    return {};
  } catch (...) {
    // An exception during the read or the compilation leaves the source unloaded, so the next call
    // tries again.
    return unavailable();
  }
}

bool WritePolicy::loaded() const {
  auto locked = lock_direct();
  // True after a failed load as well, since the read is over; false when the policy is poisoned.
  return locked && !std::holds_alternative<write_policy::Unloaded>((*locked)->source);
}

Result<WritePolicy::Locked> WritePolicy::lock() const {
  try {
    // Must come before the mutex is taken: load() locks it itself, and the mutex is not recursive.
    if (auto read = load(); !read) return std::move(read).take_error();
    Locked locked(*shared_);
    if (shared_->poisoned) return unavailable();
    Inner& inner = *locked;
    if (inner.failed) return inner.unreadable ? fail(*inner.unreadable) : unavailable();
    // Expired allowances are dropped at each entry, so the list does not grow with old grants.
    std::erase_if(inner.allowances, [&](const auto& allowance) { return !inner.live(allowance); });
    return locked;
  } catch (...) {
    return unavailable();
  }
}

Result<void> WritePolicy::set(const std::string& id, Protection protection,
                              bool replace_unreadable) const {
  try {
    if (protection.databases.size() > write_policy::kMaxRuleEntries ||
        protection.database_patterns.size() > write_policy::kMaxRuleEntries)
      return fail(std::string(write_policy::kTooManyRuleEntries));
    for (const auto& name : protection.databases) {
      if (auto valid = documents::validate_database(name); !valid) return valid;
    }
    // The names are kept sorted and without duplicates: b, a, b is stored as a, b. Patterns keep
    // the order given, because their error messages name them by position.
    auto& names = protection.databases;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    auto compiled = write_policy::compile_patterns(protection.database_patterns);
    if (!compiled) return std::move(compiled).take_error();

    // Held to the end of the save. `next` starts as a copy of the current rules, so a second save
    // in between would be overwritten by this one and its rules lost.
    std::lock_guard one_save(shared_->save_mutex);
    write_policy::Stored next;
    std::filesystem::path path;
    bool replacing = false;
    {
      if (auto read = load(); !read) return std::move(read).take_error();
      Locked locked(*shared_);
      if (shared_->poisoned) return unavailable();
      Inner& inner = *locked;
      // Rules that cannot be read stay in force (blocking every write) until
      // the user confirms their replacement.
      replacing = inner.failed && inner.unreadable && replace_unreadable;
      if (inner.failed && !replacing)
        return inner.unreadable ? fail(*inner.unreadable) : unavailable();
      std::erase_if(inner.allowances,
                    [&](const auto& allowance) { return !inner.live(allowance); });
      auto tools = inner.external_tools.find(id);
      // external() admitted the tool because the connection had no rules, and a rule saved now
      // could not stop it. The rules therefore stay as they are until the last permit is released.
      if (tools != inner.external_tools.end() && tools->second > 0)
        return fail(std::string(write_policy::kToolsRunning));
      // When replacing, `next` starts empty: nothing could be read from the old file, so rules of
      // other connections in it are not carried over.
      if (!replacing) next = inner.stored;
      next.version = 2;
      next.protections.insert_or_assign(id, protection);
      if (!write_policy::within_totals(next)) return fail(std::string(write_policy::kTooManyRules));
      path = inner.path;
      // From here external() waits for this connection. Each way out below must erase the id and
      // signal `saved`, or that wait would never end.
      inner.saving.insert(id);
    }
    // The file is written and flushed without the policy's mutex, so that
    // revocations and checks never wait for the disk.
    bool saved = false;
    try {
      const std::string text = write_policy::write_stored(next);
      // Never a file that the next start would refuse to read.
      if (text.size() > write_policy::kMaxFileBytes) {
        Locked locked(*shared_);
        locked->saving.erase(id);
        shared_->saved.notify_all();
        return fail(std::string(write_policy::kTooManyRules));
      }
      // Must come before the replacement, which would leave nothing to keep. If it fails, the old
      // file and the blocked state both stay as they are.
      if (replacing && !write_policy::keep_unreadable(path)) {
        Locked locked(*shared_);
        locked->saving.erase(id);
        shared_->saved.notify_all();
        return fail(std::string(write_policy::kKeepFailed));
      }
      saved = files::replace(path, text).ok();
    } catch (...) {
      saved = false;
    }
    Locked locked(*shared_);
    // Done before the outcome is judged, so waiters wake after a failure too. They need the mutex
    // held here to go on, so they see the state as this call leaves it.
    locked->saving.erase(id);
    shared_->saved.notify_all();
    if (shared_->poisoned) return unavailable();
    if (!saved) {
      // After a failed save it is uncertain which rules the disk holds, so writes are refused from
      // now on. With no unreadable text set, a confirmed replacement is not accepted either.
      locked->failed = true;
      locked->unreadable.reset();
      return unavailable();
    }
    if (replacing) {
      locked->patterns.clear();
      locked->failed = false;
      locked->unreadable.reset();
    }
    // The rules in memory change only after the file was replaced, so a refused save leaves the
    // old ones in force.
    locked->stored = std::move(next);
    locked->patterns.insert_or_assign(id, std::move(*compiled));
    // Allowances were granted against the old rules, so all of this connection's end with them.
    std::erase_if(locked->allowances, [&](const write_policy::Allowance& allowance) {
      return allowance.scope.id == id;
    });
    // Ends the permits already given out for this connection, including those for targets the new
    // rules do not protect. The first change creates the entry and makes it 1.
    ++locked->revisions[id];
    return {};
  } catch (...) {
    return unavailable();
  }
}

Result<WritePermit> WritePolicy::permit(std::string_view id,
                                        std::optional<std::string_view> database,
                                        std::optional<std::string_view> collection) const {
  try {
    Scope target = Scope::make(id, database, collection);
    auto locked = lock();
    if (!locked) return std::move(locked).take_error();
    const Inner& inner = **locked;
    if (auto checked = inner.check(target); !checked) return checked.take_error();
    // The ids are noted because only these allowances may carry the permit later. For an
    // unprotected target the list may stay empty. The lock is held from the check to the revision,
    // so all three describe the same moment.
    std::vector<std::string> covering;
    for (const auto& allowance : inner.allowances) {
      if (inner.live(allowance) && allowance.scope.covers(target)) covering.push_back(allowance.id);
    }
    const std::uint64_t revision = inner.revision(target.id);
    return WritePermit(std::move(target), std::move(covering), *this, revision);
  } catch (...) {
    return unavailable();
  }
}

Result<void> WritePolicy::allow(Scope scope, std::uint32_t minutes) const {
  try {
    // A collection without its database would be ambiguous, since the same collection name can
    // exist in several databases.
    if (scope.id.empty() || (scope.collection && !scope.database))
      return fail(std::string(write_policy::kInvalidScope));
    if (scope.collection) {
      if (auto valid = documents::validate_request(*scope.database, *scope.collection, 1); !valid)
        return valid;
    } else if (scope.database) {
      if (auto valid = documents::validate_database(*scope.database); !valid) return valid;
    }
    if (minutes != 1 && minutes != 5 && minutes != 15 && minutes != 30)
      return fail(std::string(write_policy::kInvalidDuration));
    auto locked = lock();
    if (!locked) return std::move(locked).take_error();
    Inner& inner = **locked;
    // An allowance exists only where rules block. Granted in advance, it would open a rule the
    // user adds later, though set() clears allowances anyway.
    if (!inner.is_protected(scope)) return fail(std::string(write_policy::kNotProtected));
    // Renewing an allowance for the same scope keeps its id, so permits that noted it stay valid
    // with the new end time. With a new id they would be refused once the old entry is gone.
    std::string id;
    for (const auto& allowance : inner.allowances) {
      if (allowance.scope == scope) {
        id = allowance.id;
        break;
      }
    }
    if (id.empty()) id = ids::new_uuid_v4();
    std::erase_if(inner.allowances, [&](const write_policy::Allowance& allowance) {
      return allowance.scope == scope;
    });
    write_policy::Allowance allowance;
    allowance.id = std::move(id);
    allowance.scope = std::move(scope);
    // The same span is added to both clocks: 5 minutes is 300,000 ms on the wall clock, shown to
    // the user, and 5 minutes on the monotonic one.
    allowance.expires_at = inner.clocks.wall_millis() + std::uint64_t{minutes} * 60'000;
    allowance.deadline = inner.clocks.monotonic() + std::chrono::minutes(minutes);
    inner.allowances.push_back(std::move(allowance));
    return {};
  } catch (...) {
    return unavailable();
  }
}

Result<void> WritePolicy::revoke(std::string_view id) const {
  try {
    // Goes around the load and the failure test, so revoking works even while the rules are unread
    // or unusable.
    auto locked = lock_direct();
    if (!locked) return std::move(locked).take_error();
    Inner& inner = **locked;
    std::erase_if(inner.allowances, [&](const write_policy::Allowance& allowance) {
      return allowance.scope.id == id;
    });
    // Raised even when no allowance was removed, so permits for unprotected targets of this
    // connection end as well. A missing entry counts as 0, hence the 1.
    auto revision = inner.revisions.find(id);
    if (revision == inner.revisions.end()) {
      inner.revisions.emplace(std::string(id), 1);
    } else {
      ++revision->second;
    }
    return {};
  } catch (...) {
    return unavailable();
  }
}

Result<void> WritePolicy::revoke_one(std::string_view id, std::string_view allowance_id) const {
  try {
    // Runs on the GTK thread: never the first load. Before the rules are
    // read no allowance can exist (granting one reads them), so there is
    // nothing to end.
    auto locked = lock_direct();
    if (!locked) return std::move(locked).take_error();
    if (std::holds_alternative<write_policy::Unloaded>((*locked)->source)) return {};
    // An unusable rules file is named, with the way out, as every other
    // command names it.
    if ((*locked)->failed)
      return (*locked)->unreadable ? fail(*(*locked)->unreadable) : unavailable();
    // The revision stays as it is: a permit that also noted another covering allowance remains
    // valid, and one that noted only this one fails its next check. An id that matches nothing is
    // a success.
    std::erase_if((*locked)->allowances, [&](const write_policy::Allowance& allowance) {
      return allowance.scope.id == id && allowance.id == allowance_id;
    });
    return {};
  } catch (...) {
    return unavailable();
  }
}

Result<ExternalPermit> WritePolicy::external(std::string_view id) const {
  try {
    auto locked = lock();
    if (!locked) return std::move(locked).take_error();
    // Rules of this connection being saved right now decide; wait for them.
    shared_->saved.wait(locked->lock_, [&] {
      return shared_->inner.saving.find(id) == shared_->inner.saving.end();
    });
    Inner& inner = **locked;
    if (shared_->poisoned || inner.failed) return unavailable();
    // Judged for the whole connection, so a rule on one database is enough to refuse. Allowances
    // are not consulted: a running tool cannot be held to their scope or end time.
    if (inner.is_protected(Scope::make(id)))
      return fail(std::string(write_policy::kExternalBlocked));
    auto count = inner.external_tools.find(id);
    // The count, not a flag, lets several tools run on one connection at once; each permit takes
    // back its own share when released.
    if (count == inner.external_tools.end()) {
      inner.external_tools.emplace(std::string(id), 1);
    } else {
      ++count->second;
    }
    return ExternalPermit(std::string(id), *this);
  } catch (...) {
    return unavailable();
  }
}

Result<write_policy::Status> WritePolicy::status_for(const std::vector<Scope>& scopes) const {
  try {
    auto locked = lock();
    if (!locked) return std::move(locked).take_error();
    const Inner& inner = **locked;
    write_policy::Status status;
    status.protections = inner.stored.protections;
    for (const auto& allowance : inner.allowances) {
      if (inner.live(allowance))
        status.allowances.push_back({allowance.id, allowance.scope, allowance.expires_at});
    }
    for (const auto& scope : scopes) {
      // Scopes without a database are skipped, so there may be fewer matches than scopes and each
      // carries its own id and name. The collection is left out, since rules go no deeper than
      // databases.
      if (!scope.database) continue;
      status.database_matches.push_back(
          {scope.id, *scope.database, inner.is_protected(Scope::make(scope.id, *scope.database))});
    }
    return status;
  } catch (...) {
    return unavailable();
  }
}

// ---------------------------------------------------------------- permits

Result<void> WritePermit::check() const {
  try {
    auto locked = policy_.lock();
    if (!locked) return std::move(locked).take_error();
    const Inner& inner = **locked;
    // Compared first, so a change or revocation ends the permit even where the target is
    // unprotected now. The caller needs a new permit then.
    if (inner.revision(scope_.id) != revision_)
      return fail(std::string(write_policy::kPermissionChanged));
    if (!inner.is_protected(scope_)) return {};
    for (const auto& allowance : inner.allowances) {
      // The allowance must be live, cover the scope and be one noted when the permit was given.
      // One granted later under a new id does not revive an old permit.
      if (inner.live(allowance) && allowance.scope.covers(scope_) &&
          std::find(allowances_.begin(), allowances_.end(), allowance.id) != allowances_.end())
        return {};
    }
    return fail(std::string(write_policy::kProtected));
  } catch (...) {
    return unavailable();
  }
}

ExternalPermit::ExternalPermit(ExternalPermit&& other) noexcept
    : id_(std::move(other.id_)), policy_(std::move(other.policy_)) {
  // A moved-from optional still holds a value, so without the reset both objects would release and
  // the count would drop twice for one tool.
  other.policy_.reset();
}

ExternalPermit& ExternalPermit::operator=(ExternalPermit&& other) noexcept {
  // Assigning a permit to itself would otherwise release it. The permit held so far is given back
  // before the other is taken over.
  if (this != &other) {
    release();
    id_ = std::move(other.id_);
    policy_ = std::move(other.policy_);
    other.policy_.reset();
  }
  return *this;
}

ExternalPermit::~ExternalPermit() { release(); }

void ExternalPermit::release() noexcept {
  // An empty policy marks a permit already released or moved away, which makes a second call
  // harmless.
  if (!policy_) return;
  try {
    // Avoids lock(), which refuses when the rules have failed: the count must go down then too, or
    // set() would keep refusing changes because of a tool that has ended.
    auto locked = policy_->lock_direct();
    if (locked) {
      auto count = (*locked)->external_tools.find(id_);
      if (count != (*locked)->external_tools.end() && count->second > 0) --count->second;
    }
  } catch (...) {
    // A poisoned or broken lock: the count stays, which keeps rules frozen.
  }
  policy_.reset();
}

}  // namespace velnor
