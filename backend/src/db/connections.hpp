// The connection store: saved connections in "connections.json" (guarded by the
// process-long lock on "connections.lock"), their connection strings in the
// desktop's secret store, and the analysis of connection strings.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dns.hpp"
#include "result.hpp"

namespace velnor {

enum class ConnectionError {
  kInvalidUri,
  kMissingName,
  kInvalidColor,
  kNotFound,
  kStorage,
  kCorruptStorage,
  kCredentials,
};

// The non-secret summary of a connection string: safe to save and to show.
struct ConnectionUriInfo {
  std::optional<std::string> database;
  std::vector<std::string> hosts;  // "host:port", "[ipv6]:port" or a socket path
  bool uses_tls = false;
  bool operator==(const ConnectionUriInfo&) const = default;
};

// The public view of a saved connection.
struct ConnectionSummary {
  std::string id;
  std::string name;
  ConnectionUriInfo uri_info;
  std::optional<std::string> color;
  bool operator==(const ConnectionSummary&) const = default;
};

struct StoredConnection {
  std::string id;
  std::string name;
  ConnectionUriInfo uri_info;
  std::optional<std::string> credential_id;
  std::optional<std::string> color;

  // The account of the connection's secret: its credential id, else its id.
  const std::string& credential_key() const { return credential_id ? *credential_id : id; }
  ConnectionSummary summary() const;
  bool operator==(const StoredConnection&) const = default;
};

// The content of "connections.json".
struct Profiles {
  std::uint32_t version = 2;
  std::vector<StoredConnection> connections;
  std::vector<std::string> pending_cleanup;  // credential keys whose secrets must go
  bool operator==(const Profiles&) const = default;
};

struct ConnectionDraft {
  std::string name;
  std::string uri;  // the full connection string, credentials included
};

// A new connection string for an existing connection, with its summary.
struct CredentialChange {
  std::string uri;
  ConnectionUriInfo uri_info;
};

struct ColorChange {
  enum class Kind { kKeep, kClear, kSet };
  Kind kind = Kind::kKeep;
  std::string color;  // for kSet

  static ColorChange keep() { return {}; }
  static ColorChange clear() { return {Kind::kClear, {}}; }
  static ColorChange set(std::string color) { return {Kind::kSet, std::move(color)}; }
};

// The secret store as the registry sees it. Every failure, an absent entry read
// with get included, is reported as the credentials error.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Status set(const std::string& key, const std::string& secret) = 0;
  virtual Result<std::string> get(const std::string& key) = 0;
  // Like get, but never makes the secret store prompt the user; a secret that
  // cannot be read without unlocking the keyring is a failure.
  virtual Result<std::string> get_without_prompt(const std::string& key) = 0;
  // An absent entry counts as deleted.
  virtual Status remove(const std::string& key) = 0;
};

// The desktop's secret store: service "app.velnor.desktop.connections", account =
// the credential key, secret = the whole connection string. Holds no state.
class KeychainStore final : public CredentialStore {
 public:
  static constexpr std::string_view kService = "app.velnor.desktop.connections";
  Status set(const std::string& key, const std::string& secret) override;
  Result<std::string> get(const std::string& key) override;
  Result<std::string> get_without_prompt(const std::string& key) override;
  Status remove(const std::string& key) override;
};

// The open connection store. It holds the exclusive lock on "connections.lock" for
// its whole life; after any failed save it refuses all further work. Not
// thread-safe: its owner serialises calls. Every call may block (files, secret
// store).
class ConnectionRegistry {
 public:
  static constexpr std::string_view kFileName = "connections.json";
  static constexpr std::string_view kLockName = "connections.lock";
  // Connection strings longer than this are refused by matching_uri unparsed.
  static constexpr std::size_t kMaxCandidateBytes = 65536;

  static Result<std::unique_ptr<ConnectionRegistry>> open(const std::filesystem::path& directory);
  static Result<std::unique_ptr<ConnectionRegistry>> with_store(
      const std::filesystem::path& directory, std::unique_ptr<CredentialStore> store);

  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;
  ~ConnectionRegistry();  // releases the lock

  // Sorted by the bytes of the name, then of the id.
  Result<std::vector<ConnectionSummary>> list() const;
  Result<ConnectionSummary> insert_with_id(const ConnectionDraft& draft,
                                           const ConnectionUriInfo& uri_info, const std::string& id,
                                           const std::optional<std::string>& color);
  Result<ConnectionSummary> update_with_color(std::string_view id, std::string_view name,
                                              const std::optional<CredentialChange>& credential,
                                              const ColorChange& color);
  Result<ConnectionSummary> set_color(std::string_view id, const std::optional<std::string>& color);
  // True when a connection was removed, false when no connection has the id.
  Result<bool> remove(std::string_view id);

  // The id of the first saved connection (in list order) whose connection string is
  // equivalent to the candidate, or none. Reads secrets without prompting.
  Result<std::optional<std::string>> matching_uri(std::string_view candidate);
  // The saved connection string of the id, or none for an unknown id; first brings
  // the saved TLS flag in line with the string.
  Result<std::optional<std::string>> uri_with_current_tls(std::string_view id);

  // Deletes the secrets of the pending keys, then saves the emptied list.
  Status cleanup();
  // The atomic save: the new profiles become current only once they are on disk.
  Status persist(Profiles next);

  const Profiles& profiles() const { return profiles_; }
  const std::filesystem::path& path() const { return path_; }
  bool failed() const { return failed_; }

 private:
  ConnectionRegistry(Profiles profiles, std::filesystem::path path,
                     std::unique_ptr<CredentialStore> store, int lock_fd);
  // Connections in list order.
  std::vector<const StoredConnection*> sorted() const;
  const StoredConnection* find(std::string_view id) const;

  Profiles profiles_;
  std::filesystem::path path_;
  std::unique_ptr<CredentialStore> store_;
  int lock_fd_ = -1;
  bool failed_ = false;
};

namespace connections {

// The user-facing text of an error.
std::string_view error_text(ConnectionError error);
Error error(ConnectionError error);
// True when a failed result carries the text of that error.
bool is(const std::string& error_text, ConnectionError error);

// "#" and six hexadecimal digits, returned in lower case; absent stays absent.
Result<std::optional<std::string>> normalize_connection_color(
    const std::optional<std::string>& color);

// The text without leading and trailing Unicode White_Space.
std::string_view trim_name(std::string_view name);

// Bounds on a connection string, checked before the driver's parser sees it:
// the parser's cost grows faster than the number of hosts (20,000 hosts took
// seconds, 100,000 minutes). No real deployment comes near either bound: a
// replica set has at most 50 members.
inline constexpr std::size_t kMaxUriBytes = 65536;
inline constexpr std::size_t kMaxUriHosts = 1000;
inline constexpr std::string_view kUriTooLong = "Connection string exceeds 64 KiB.";
inline constexpr std::string_view kUriTooManyHosts =
    "Connection string lists more than 1,000 hosts.";

// The number of hosts the string lists (its commas before the path, plus one).
std::size_t listed_hosts(std::string_view uri);
// Nothing, or the text of the bound the string is over.
Status check_uri_bounds(std::string_view uri);

// The full client-option parse of a connection string, with the DNS SRV and TXT
// look-ups of "mongodb+srv://" strings; any failure is the invalid-URI error.
// Blocking: it may wait on DNS.
Result<ConnectionUriInfo> validate_connection_uri(std::string_view uri,
                                                  const dns::Resolver& resolver = {});

// The authentication source of the string's credential after the full parse
// (SRV and TXT look-ups included): its authSource option, the TXT record's,
// or the database in its path; none without a credential or any of those.
// Any parse failure is the invalid-URI error. Blocking: it may wait on DNS.
Result<std::optional<std::string>> credential_source(std::string_view uri,
                                                     const dns::Resolver& resolver = {});

// Whether TLS is on for the string by the plain parse (no DNS), or the invalid-URI
// error.
Result<bool> uri_uses_tls(std::string_view uri);

// Whether two connection strings are the same connection: both parse and every
// component the driver's parse yields is equal (see matching_uri).
bool equivalent_uris(std::string_view a, std::string_view b);

// "connections.json": the strict reader (reading rules and invariants) and the
// writer (compact, members in file order).
Result<Profiles> parse_profiles(std::string_view text);
std::string serialize_profiles(const Profiles& profiles);

// The longest connection name that is saved and shown, in characters.
inline constexpr std::size_t kMaxNameCharacters = 200;
// The name as it is shown: its first kMaxNameCharacters characters.
std::string_view shown_name(std::string_view name);

// JSON towards callers: {"database","hosts","usesTls"} and
// {"id","name","uriInfo","color"?,"nameCut"?}, members in that order; a name
// over kMaxNameCharacters is sent as its shown part and "…", with "nameCut".
boost::json::object to_json(const ConnectionUriInfo& info);
boost::json::object to_json(const ConnectionSummary& summary);

}  // namespace connections
}  // namespace velnor
