/*
 * Looks for a newer release of this program, downloads and verifies its package, puts it in place
 * and starts the new copy. `check` yields a `Release` only when its version is newer; `download`
 * writes its package to a temporary file whose name a `PackageFile` owns. `verify_file` tests that
 * file against the configured key, and `install_file` renames it over the target. `install_file`
 * looks at no signature itself, so verification has to succeed before it. `start_copy` and
 * `copy_confirmed` then launch the program and tell whether it kept running.
 */
#include "platform/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/temp_journal.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace velnor::updates {

namespace json = boost::json;

namespace {

// The two literals are joined at compile time, so `VELNOR_VERSION` has to be a string literal
// itself.
constexpr const char* kUserAgent = "Velnor-Updater/" VELNOR_VERSION;
// 1048576 bytes; `check` gives up on a longer answer instead of collecting it in memory.
constexpr std::size_t kManifestLimit = 1 << 20;

// Sets up libcurl and libsodium once, whichever thread comes first. A new entry point that uses
// either library has to call this first, as `check_url`, `endpoint_url`, `download` and
// `verify_bytes` do.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // `sodium_init` answers 1 when it was already set up; only a negative value is a failure, and
    // no signature could be checked after one.
    if (sodium_init() < 0) std::abort();
  });
}

std::string target_os() { return "linux"; }

// Chosen when the program is compiled, so it names the architecture of this build. The text goes
// into the endpoint's address in place of "{{arch}}".
std::string target_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

// The search goes on behind the inserted text, so a replacement that itself contains `from` is not
// replaced again and the loop ends. `from` must not be empty: it would be found at every position
// without end.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// A version given in the settings takes the place of the one compiled in, both in the request and
// in the comparison.
std::string running_version(const UpdaterSettings& settings) {
  return settings.current_version.empty() ? VELNOR_VERSION : settings.current_version;
}

// Owns one request. libcurl does not copy the header list, so the list has to live until the
// transfer is over; keeping it beside the handle sees to that on every return path. `handle` is
// null when libcurl could not make one, which callers test before use.
struct Curl {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Curl() {
    curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

// The options every request shares: protocols, time limits, identity.
void common_options(Curl& curl, const std::string& url, const UpdaterSettings& settings) {
  CURL* h = curl.handle;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time limits, which would affect the whole process
  // when several threads run.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, settings.allow_loopback_http ? "http,https" : "https");
  // Redirects (a download host) stay on https whatever the first address was.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Limits the connection phase alone. The limit on the transfer is left to the caller: `check`
  // sets a total time, `download` watches for a stall.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.timeout_seconds));
  // A loopback address is reached directly even when the environment names a proxy, which would
  // look for the service on its own machine.
  if (settings.allow_loopback_http) curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
}

// The transfer's failure as the user reads it: libcurl's own text for the
// code, never its detail buffer, which may name the address (and a token in it).
std::string transfer_error(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "the update service did not answer in time";
    case CURLE_COULDNT_CONNECT:
      return "could not connect to the update service";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "could not resolve the update service's host";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "the update service's address must use https";
    default:
      break;
  }
  return curl_easy_strerror(code);
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  // Four characters give at most three bytes; the extra 3 cover the division's remainder. A text
  // of 10 characters gets 2 * 3 + 3 = 9 bytes, more than it can fill. The real length is set after
  // decoding.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // Spaces and line ends are skipped. With no end pointer passed, libsodium fails on text it could
  // not use up, so trailing rubbish is an error too.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// Splits at line feeds and drops a carriage return before each. A final line feed adds no empty
// line, while an empty line in the middle is kept, so the fixed line positions that the key and
// signature readers rely on hold.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The parts of a minisign key that verification needs: the id, compared with the one in a
// signature, and the Ed25519 key itself.
struct PublicKey {
  unsigned char id[8];
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
};

// The setting is the whole key file in base64, so there are two layers: the outer one gives the
// file's text, and that text's second line is base64 again and holds the key.
Result<PublicKey> read_public_key(const std::string& b64) {
  auto file = base64_decode(b64);
  if (!file) return fail("the update public key is not valid base64");
  auto lines =
      lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0)
    return fail("the update public key is not a minisign public key");
  auto raw = base64_decode(lines[1]);
  // Two algorithm letters, 8 bytes of id and 32 bytes of key make 42 in all. The size is tested
  // first, so the reads and copies below stay inside the buffer.
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || (*raw)[0] != 'E' ||
      (*raw)[1] != 'd')
    return fail("the update public key is not a minisign public key");
  PublicKey key{};
  std::memcpy(key.id, raw->data() + 2, 8);
  std::memcpy(key.key, raw->data() + 10, crypto_sign_PUBLICKEYBYTES);
  return key;
}

// A missing member and one of another type both give an empty text, so `read_release` needs a
// single test for each required member.
std::string text_of(const json::value* value) {
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// RFC 3339 date-time, as the service should give it.
bool rfc3339(const std::string& text) {
  // Compiled once, at the first call. The match covers the whole text and tests its form only, not
  // whether the month or the hour exists.
  static const std::regex pattern(
      R"(\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2}))");
  return std::regex_match(text, pattern);
}

// Turns the service's answer into a `Release`. A missing required member or a malformed header
// fails the call, while notes or a date of the wrong form are merely left out. The address is not
// judged here; `check` and `download` pass it to `check_url`.
Result<Release> read_release(std::string_view body, const std::string& current) {
  boost::system::error_code ec;
  json::value parsed = json::parse(body, ec);
  if (ec || !parsed.is_object()) return fail("the update service's answer is not a JSON object");
  const auto& object = parsed.as_object();
  Release release;
  release.version = text_of(object.if_contains("version"));
  release.url = text_of(object.if_contains("url"));
  release.signature = text_of(object.if_contains("signature"));
  if (release.version.empty() || release.url.empty() || release.signature.empty())
    return fail("the update service's answer lacks a version, url or signature");
  release.current_version = current;
  if (const auto* notes = object.if_contains("notes"); notes != nullptr && notes->is_string())
    release.notes = std::string(notes->as_string());
  if (const auto* date = object.if_contains("pub_date"); date != nullptr && date->is_string()) {
    std::string text(date->as_string());
    if (rfc3339(text)) {
      // The date takes up positions 0 to 9, so the separator is at 10; the pattern has made sure
      // that it is there. "2024-05-01 10:00:00z" becomes "2024-05-01T10:00:00Z".
      if (text[10] == 't' || text[10] == ' ') text[10] = 'T';
      if (text.back() == 'z') text.back() = 'Z';
      release.date = std::move(text);
    }
  }
  if (const auto* headers = object.if_contains("headers"); headers != nullptr) {
    if (!headers->is_object()) return fail("the update service's headers are not an object");
    for (const auto& [name, value] : headers->as_object()) {
      if (!value.is_string()) return fail("the update service's headers are not texts");
      std::string header(name);
      std::string text(value.as_string());
      // `download` joins name and value into one header line. A line break in either would start
      // another header, and a colon in the name would move the place where the value begins.
      if (header.find_first_of(":\r\n") != std::string::npos ||
          text.find_first_of("\r\n") != std::string::npos)
        return fail("the update service's headers are not valid");
      release.headers.emplace_back(std::move(header), std::move(text));
    }
  }
  return release;
}

// `valid` stays false until the whole text has been accepted, so each early return of
// `parse_version` is a refusal.
struct VersionParts {
  long long number[3] = {0, 0, 0};
  bool prerelease = false;
  bool valid = false;
};

VersionParts parse_version(std::string_view text) {
  VersionParts parts;
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  std::size_t index = 0;
  bool digits = false;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      // Tested before the multiplication, so the number stays near ten thousand million at most
      // and cannot overflow a `long long`.
      if (parts.number[index] > 1'000'000'000) return parts;
      parts.number[index] = parts.number[index] * 10 + (c - '0');
      digits = true;
    } else if (c == '.' && digits && index < 2) {
      ++index;
      digits = false;
    } else {
      break;
    }
  }
  // Fails when a number is missing, as in "1.2." where the last dot has cleared `digits`, or when
  // fewer than two dots were read.
  if (!digits || index != 2) return parts;
  if (i < text.size()) {
    if (text[i] == '-')
      parts.prerelease = true;
    else if (text[i] != '+')
      return parts;
  }
  parts.valid = true;
  return parts;
}

}  // namespace

// The match is exact and minds case: "DEB" or an empty text gives `None`, which `package_policy`
// reports as unsupported.
PackageKind parse_package_kind(std::string_view text) {
  if (text == "deb") return PackageKind::Deb;
  if (text == "rpm") return PackageKind::Rpm;
  if (text == "appimage") return PackageKind::AppImage;
  if (text == "msi") return PackageKind::Msi;
  if (text == "nsis") return PackageKind::Nsis;
  return PackageKind::None;
}

// Answers the JSON status for a package this program does not update itself, and nothing for the
// kinds it may. `supported` relies on that meaning of the empty result.
std::optional<std::string> package_policy(PackageKind kind) {
  switch (kind) {
    case PackageKind::Deb:
      return std::string(R"({"status":"managed","packageFormat":"deb"})");
    case PackageKind::Rpm:
      return std::string(R"({"status":"managed","packageFormat":"rpm"})");
    case PackageKind::AppImage:
    case PackageKind::Msi:
    case PackageKind::Nsis:
      return std::nullopt;
    case PackageKind::None:
      // There is no `default`, so a compiler that warns about unhandled enumerators points here
      // when a kind is added.
      break;
  }
  return std::string(R"({"status":"unsupported"})");
}

// Two conditions: the package kind has no policy against it, and there is a place to install to.
// The second one looks at the environment and the file system, so the answer can change while the
// program runs.
bool supported(const UpdaterSettings& settings) {
  return !package_policy(parse_package_kind(settings.package_kind)) &&
         install_target(settings).has_value();
}

// Notes and date become null when absent, so the reader finds the same keys each time. The
// address, signature and headers are left out of this answer.
std::string available(const Release& release) {
  json::object out;
  out["status"] = "available";
  out["version"] = release.version;
  out["currentVersion"] = release.current_version;
  out["notes"] = release.notes ? json::value(*release.notes) : json::value(nullptr);
  out["date"] = release.date ? json::value(*release.date) : json::value(nullptr);
  return json::serialize(out);
}

// Compares by number, not by text: 1.10.0 is newer than 1.9.3. If either version cannot be read
// the answer is false, so no update is offered.
bool newer_version(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate);
  auto b = parse_version(current);
  if (!a.valid || !b.valid) return false;
  for (int i = 0; i < 3; ++i)
    if (a.number[i] != b.number[i]) return a.number[i] > b.number[i];
  // With equal numbers only the step from a prerelease to the finished version counts: 1.2.0 is
  // newer than 1.2.0-beta, but 1.2.0-beta.2 is not newer than 1.2.0-beta.1.
  return b.prerelease && !a.prerelease;
}

// Allows https with a host, and plain http to this machine alone when the settings permit it. The
// address is taken apart by libcurl's own parser, so the host judged here is read the same way as
// the one a request goes to.
Status check_url(const std::string& url, const UpdaterSettings& settings) {
  global_init();
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return fail("out of memory");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(parsed, curl_url_cleanup);
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return fail("the update address is not valid");
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed, CURLUPART_HOST, &host, 0);
  std::string scheme_text = scheme != nullptr ? scheme : "";
  std::string host_text = host != nullptr ? host : "";
  // libcurl allocates each part it hands out; `curl_free` accepts null, which is what a part that
  // is not there leaves.
  curl_free(scheme);
  curl_free(host);
  if (scheme_text == "https" && !host_text.empty()) return {};
  // libcurl gives an IPv6 host with its brackets, so "[::1]" is compared here, while the proxy
  // exception takes the bare "::1".
  if (scheme_text == "http" && settings.allow_loopback_http &&
      (host_text == "127.0.0.1" || host_text == "[::1]" || host_text == "localhost"))
    return {};
  return fail("the update address must use https");
}

Result<std::string> endpoint_url(const UpdaterSettings& settings) {
  global_init();
  if (settings.endpoint.empty()) return fail("no update service is configured");
  // The key is not used here, but a missing or malformed one fails before any request: nothing
  // fetched could be verified without it.
  auto key = read_public_key(settings.pubkey);
  if (!key) return key.take_error();
  std::string url = settings.endpoint;
  replace_all(url, "{{target}}", target_os());
  replace_all(url, "{{arch}}", target_arch());
  replace_all(url, "{{current_version}}", running_version(settings));
  // Checked after the placeholders are filled in, because this is the address that is really
  // requested and a placeholder may stand anywhere in it.
  if (auto allowed = check_url(url, settings); !allowed) return allowed.take_error();
  return url;
}

// An empty optional means that there is nothing to install; an error means that the question could
// not be answered. The set-up of the libraries comes through `endpoint_url`.
Result<std::optional<Release>> check(const UpdaterSettings& settings) {
  auto url = endpoint_url(settings);
  if (!url) return url.take_error();
  Curl curl;
  if (curl.handle == nullptr) return fail("could not start an HTTP request");
  common_options(curl, *url, settings);
  // Covers the whole request from start to end, which suits a short answer.
  curl_easy_setopt(curl.handle, CURLOPT_TIMEOUT, static_cast<long>(settings.timeout_seconds));
  curl.headers = curl_slist_append(curl.headers, "Accept: application/json");
  curl_easy_setopt(curl.handle, CURLOPT_HTTPHEADER, curl.headers);
  std::string body;
  curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(
      curl.handle, CURLOPT_WRITEFUNCTION,
      +[](char* data, size_t, size_t size, void* out) -> size_t {
        auto* text = static_cast<std::string*>(out);
        // Taking fewer bytes than offered makes libcurl stop with `CURLE_WRITE_ERROR`. This is the
        // one place that refuses bytes, so that code is reported below as an answer that is too
        // long.
        if (text->size() + size > kManifestLimit) return 0;
        text->append(data, size);
        return size;
      });
  CURLcode code = curl_easy_perform(curl.handle);
  if (code == CURLE_WRITE_ERROR) return fail("the update service's answer is too long");
  if (code != CURLE_OK) return fail(transfer_error(code));
  long status = 0;
  curl_easy_getinfo(curl.handle, CURLINFO_RESPONSE_CODE, &status);
  // 204 is the service's way to say that there is no update; it carries no body to parse.
  if (status == 204) return std::optional<Release>();
  if (status != 200)
    return fail("the update service answered with status " + std::to_string(status));
  const std::string current = running_version(settings);
  auto release = read_release(body, current);
  if (!release) return release.take_error();
  // Tested before the address, so an answer that offers nothing newer counts as no update even if
  // its address would be refused.
  if (!newer_version(release->version, current)) return std::optional<Release>();
  if (auto allowed = check_url(release->url, settings); !allowed) return allowed.take_error();
  return std::optional<Release>(std::move(*release));
}

// Deletes the file held so far, then takes over the other's name. Emptying the other's name leaves
// one owner, so its destructor does not delete the file that has just moved.
PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PackageFile::~PackageFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Whole mebibytes are shown as such, the rest exactly: 67108864 gives "64 MiB", 1048577 gives
// "1048577 bytes".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t mib = 1 << 20;
  if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Writes the package into `folder`, which has to end with a slash because the temporary name is
// appended to it as it stands. On success the result owns a complete, flushed file that is not yet
// verified; on a failure after its creation the file is deleted again.
Result<PackageFile> download(const UpdaterSettings& settings, const Release& release,
                             const std::string& folder, const ChunkCallback& on_chunk) {
  global_init();
  if (auto allowed = check_url(release.url, settings); !allowed) return allowed.take_error();
  Curl curl;
  if (curl.handle == nullptr) return fail("could not start an HTTP request");
  common_options(curl, release.url, settings);
  bool accept = false;
  for (const auto& [name, value] : release.headers) {
    // Header names do not mind case. The default is added only when the service gave no Accept
    // header of its own, so two are never sent for that reason.
    if (strcasecmp(name.c_str(), "accept") == 0) accept = true;
    curl.headers = curl_slist_append(curl.headers, (name + ": " + value).c_str());
  }
  if (!accept) curl.headers = curl_slist_append(curl.headers, "Accept: application/octet-stream");
  curl_easy_setopt(curl.handle, CURLOPT_HTTPHEADER, curl.headers);

  auto created = temp_journal::create(folder);
  if (!created)
    return fail(std::string("cannot write beside the AppImage file: ") + std::strerror(errno));
  // Removed again unless the download is verified and handed on.
  PackageFile file(created->path);
  // What the callbacks share with `download`. A callback can only tell libcurl to stop, which
  // gives the same code whatever the cause, so it notes its reason here and the checks after the
  // transfer turn that into a message.
  struct Sink {
    CURL* handle = nullptr;
    const ChunkCallback* on_chunk = nullptr;
    int fd = -1;
    std::uint64_t limit = 0;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    long failed_status = 0;
    bool too_large = false;
    int write_error = 0;
    // A download may take long, but not receive nothing for a whole time limit.
    std::chrono::steady_clock::duration stall_limit{};
    // No count equals -1, so the first progress call, even at 0 bytes, counts as a change and
    // starts the clock.
    curl_off_t last_received = -1;
    std::chrono::steady_clock::time_point last_change{};
    bool stalled = false;
  } sink;
  sink.handle = curl.handle;
  sink.on_chunk = &on_chunk;
  sink.fd = created->fd;
  sink.limit = settings.package_limit_bytes;
  struct CloseFd {
    int fd;
    ~CloseFd() {
      if (fd >= 0) ::close(fd);
    }
  } close_fd{created->fd};
  sink.stall_limit = std::chrono::seconds(settings.timeout_seconds);
  sink.last_change = std::chrono::steady_clock::now();
  // libcurl calls the progress function only when this is switched off.
  curl_easy_setopt(curl.handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.handle, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(
      curl.handle, CURLOPT_XFERINFOFUNCTION,
      +[](void* out, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) -> int {
        auto* s = static_cast<Sink*>(out);
        const auto now = std::chrono::steady_clock::now();
        if (received != s->last_received) {
          s->last_received = received;
          s->last_change = now;
          return 0;
        }
        // libcurl also calls this while nothing arrives, so a silent connection is noticed. With a
        // limit of 30 seconds, a download may run for an hour as long as no gap between two
        // changes reaches 30 seconds.
        if (now - s->last_change < s->stall_limit) return 0;
        s->stalled = true;
        return 1;
      });
  curl_easy_setopt(curl.handle, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(
      curl.handle, CURLOPT_HEADERFUNCTION,
      +[](char* data, size_t, size_t size, void* out) -> size_t {
        auto* s = static_cast<Sink*>(out);
        std::string_view line(data, size);
        // Every response of a redirect chain starts with its status line.
        if (line.rfind("HTTP/", 0) == 0) s->total.reset();
        constexpr std::string_view name = "content-length:";
        if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
          std::string value(line.substr(name.size()));
          const auto first = value.find_first_not_of(" \t");
          const auto last = value.find_last_not_of(" \t\r\n");
          // Cleared before parsing, so a value that cannot be read leaves the length unknown
          // instead of keeping an earlier one.
          s->total.reset();
          if (first != std::string::npos && last >= first) {
            value = value.substr(first, last - first + 1);
            // 19 digits are at most 9999999999999999999, which fits 64 unsigned bits, so
            // `std::stoull` cannot throw on what gets through here.
            if (value.size() <= 19 && value.find_first_not_of("0123456789") == std::string::npos)
              s->total = std::stoull(value);
          }
        }
        return size;
      });
  curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(
      curl.handle, CURLOPT_WRITEFUNCTION,
      +[](char* data, size_t, size_t size, void* out) -> size_t {
        auto* s = static_cast<Sink*>(out);
        long status = 0;
        curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
        // The body of an error answer must not end up in the package file; the transfer stops at
        // its first bytes.
        if (status < 200 || status > 299) {
          s->failed_status = status;
          return 0;
        }
        // An announced length over the limit ends the download
        // at its first byte; an unannounced one once it grows past.
        if ((s->total && *s->total > s->limit) || size > s->limit - s->received) {
          s->too_large = true;
          return 0;
        }
        if (!files::write_all(s->fd, std::string_view(data, size))) {
          // Copied at once, since libcurl's work after the callback may change `errno`.
          s->write_error = errno;
          return 0;
        }
        // The chunk was compared with what is left before it was written, so `received` never
        // passes `limit` and `limit - received` cannot wrap. With a limit of 100 and 90 received,
        // a chunk of 10 is taken and one of 11 refused.
        s->received += size;
        if (*s->on_chunk) (*s->on_chunk)(size, s->total);
        return size;
      });
  CURLcode code = curl_easy_perform(curl.handle);
  long status = 0;
  curl_easy_getinfo(curl.handle, CURLINFO_RESPONSE_CODE, &status);
  // The noted reasons come before `code`, which would only speak of a failed write. The second
  // half catches an error status with an empty body, for which the write function is not called.
  if (sink.failed_status != 0 || (code == CURLE_OK && (status < 200 || status > 299)))
    return fail("Download request failed with status: " +
                std::to_string(sink.failed_status != 0 ? sink.failed_status : status));
  if (sink.too_large)
    return fail("the update package is larger than the limit of " + size_text(sink.limit));
  if (sink.write_error != 0)
    return fail(std::string("cannot write the update: ") + std::strerror(sink.write_error));
  if (sink.stalled) return fail(transfer_error(CURLE_OPERATION_TIMEDOUT));
  if (code != CURLE_OK) return fail(transfer_error(code));
  // The contents have to be on disk before `install_file` renames the file; otherwise a power cut
  // could leave the program's name on an incomplete file.
  if (::fsync(sink.fd) != 0)
    return fail(std::string("cannot write the update: ") + std::strerror(errno));
  return file;
}

namespace {

// Checks a minisign signature, given as its whole file in base64. Its four lines are an untrusted
// comment, the signature, the trusted comment and a second signature over the first one and that
// comment. Both signatures have to match the configured key.
Status verify_bytes(const unsigned char* data, std::size_t size, const std::string& signature_b64,
                    const std::string& pubkey_b64) {
  global_init();
  auto key = read_public_key(pubkey_b64);
  if (!key) return key.take_error();
  auto file = base64_decode(signature_b64);
  if (!file) return fail("the signature is not valid base64");
  auto lines =
      lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  constexpr std::string_view trusted = "trusted comment: ";
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind(trusted, 0) != 0)
    return fail("the signature is not a minisign signature");
  auto signature = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!signature || signature->size() != 2 + 8 + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES)
    return fail("the signature is not a minisign signature");
  // The signature line decodes to 2 algorithm letters, 8 bytes of key id and 64 bytes of
  // signature, 74 in all, as tested above.
  const unsigned char* algorithm = signature->data();
  const bool prehashed = algorithm[0] == 'E' && algorithm[1] == 'D';
  if (!prehashed && !(algorithm[0] == 'E' && algorithm[1] == 'd'))
    return fail("the signature uses an unknown algorithm");
  // Tells a package signed with a different key from a damaged one. The id only selects the
  // message; the proof is the signature check below.
  if (std::memcmp(signature->data() + 2, key->id, 8) != 0)
    return fail("the package was signed with another key");
  const unsigned char* sig = signature->data() + 10;
  int verified;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    // "ED" signs the 64-byte BLAKE2b digest of the package, "Ed" the package itself. Using the
    // wrong form would make a good signature fail.
    crypto_generichash(digest, sizeof digest, data, size, nullptr, 0);
    verified = crypto_sign_verify_detached(sig, digest, sizeof digest, key->key);
  } else {
    verified = crypto_sign_verify_detached(sig, data, size, key->key);
  }
  if (verified != 0) return fail("the signature does not match the package");
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // prefix: "trusted comment: abc" gives 64 + 3 = 67 bytes.
  Bytes signed_comment(sig, sig + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), lines[2].begin() + trusted.size(), lines[2].end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key->key) != 0)
    return fail("the signature's trusted comment does not match");
  return {};
}

}  // namespace

Status verify_signature(const Bytes& data, const std::string& signature_b64,
                        const std::string& pubkey_b64) {
  return verify_bytes(data.data(), data.size(), signature_b64, pubkey_b64);
}

Status verify_file(const std::string& path, const std::string& signature_b64,
                   const std::string& pubkey_b64) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot read the downloaded update");
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return fail("cannot read the downloaded update");
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  // `mmap` refuses a length of zero, so an empty file is verified without a mapping.
  if (size == 0) {
    ::close(fd);
    return verify_bytes(nullptr, 0, signature_b64, pubkey_b64);
  }
  // A mapping, not a copy: the page cache holds the package, not this process.
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return fail("cannot read the downloaded update");
  ::madvise(mapped, size, MADV_SEQUENTIAL);
  Status verified =
      verify_bytes(static_cast<const unsigned char*>(mapped), size, signature_b64, pubkey_b64);
  ::munmap(mapped, size);
  return verified;
}

// A path in the settings wins over the APPIMAGE variable, which the AppImage runtime sets; an
// empty variable counts as unset.
std::optional<std::string> appimage_path(const UpdaterSettings& settings) {
  if (!settings.install_path.empty()) return settings.install_path;
  const char* path = std::getenv("APPIMAGE");
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::string(path);
}

// Finds the file that an update replaces: the AppImage if there is one, otherwise the running
// executable. The flag in the result tells the two apart. The folder is tested for writing only in
// the second case.
std::optional<InstallTarget> install_target(const UpdaterSettings& settings) {
  if (auto path = appimage_path(settings)) return InstallTarget{std::move(*path), true};
  std::string own = settings.running_executable;
  if (own.empty()) {
    std::error_code error;
    own = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) return std::nullopt;
    // A file replaced since this process started reads " (deleted)": it is
    // not the running executable any more.
    constexpr std::string_view kDeleted = " (deleted)";
    if (own.size() >= kDeleted.size() &&
        own.compare(own.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      return std::nullopt;
  }
  // The package waits beside the executable until the install renames it:
  // a folder it cannot be written to is known before anything is fetched.
  auto folder = folder_of(own);
  // Making or renaming an entry needs both write and search permission on the folder; the file's
  // own permissions do not matter for it.
  if (!folder || ::access(folder->c_str(), W_OK | X_OK) != 0) return std::nullopt;
  return InstallTarget{std::move(own), false};
}

// Keeps the slash, so that a name can be appended directly: "/opt/app/velnor" gives "/opt/app/"
// and "/velnor" gives "/".
Result<std::string> folder_of(const std::string& target) {
  const auto slash = target.rfind('/');
  if (target.empty() || target[0] != '/' || slash == std::string::npos)
    return fail("the AppImage path is not absolute");
  return target.substr(0, slash + 1);
}

// Replaces the target in one step: anyone opening it gets either the old file or the new one. The
// package has to be on the same file system, which is why it is downloaded into the target's
// folder. From the rename on the new file is in place, so an error after that concerns only the
// flush.
Status install_file(PackageFile& package, const std::string& target) {
  auto folder = folder_of(target);
  if (!folder) return folder.take_error();
  // `temp_journal::create` makes the file with mode 0600, which could not be executed.
  if (::chmod(package.path().c_str(), 0755) != 0)
    return fail(std::string("cannot make the update executable: ") + std::strerror(errno));
  if (::rename(package.path().c_str(), target.c_str()) != 0)
    return fail(std::string("cannot replace the AppImage file: ") + std::strerror(errno));
  package.installed();
  // The new name is durable only once the folder is flushed.
  const int dir = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return fail(std::string("cannot flush the AppImage folder: ") + std::strerror(errno));
  const bool flushed = ::fsync(dir) == 0;
  // Kept before `close`, which may change `errno`.
  const int flush_error = errno;
  ::close(dir);
  if (!flushed)
    return fail(std::string("cannot flush the AppImage folder: ") + std::strerror(flush_error));
  return {};
}

// The kernel lists the arguments with a NUL after each, so those with spaces or line breaks, and
// empty ones, come through whole. The first is the program's name, which `start_copy` supplies
// itself.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Starts `program` with this process's environment plus VELNOR_REPLACES_PID, which tells the new
// copy which process it takes over from. A value inherited from an earlier update is dropped, so
// that the variable appears once and names this process. Success means only that the process was
// started.
Result<pid_t> start_copy(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "VELNOR_REPLACES_PID=", 20) != 0) env.emplace_back(*e);
  env.push_back("VELNOR_REPLACES_PID=" + std::to_string(getpid()));
  platform::SpawnOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.environment = std::move(env);
  // The new copy takes over from this one: it must outlive it.
  options.outlives_us = true;
  auto started = platform::ChildProcess::start(std::move(options));
  if (!started) return fail("cannot start the new copy: " + started.error());
  return static_cast<pid_t>((*started)->pid());
}

// Looks at the child without waiting: true while it runs or if it has ended with exit code 0,
// false if it failed or was killed by a signal. Seeing the end also reaps the child, so a later
// call finds no such child and answers false; keep the first answer.
bool copy_confirmed(pid_t child) {
  int status = 0;
  pid_t ended = waitpid(child, &status, WNOHANG);
  if (ended == 0) return true;
  if (ended < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velnor::updates
