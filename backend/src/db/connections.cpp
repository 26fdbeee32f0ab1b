/*
 * Keeps saved MongoDB connections in two places: a JSON file with names, hosts and colours, and a
 * credential store with the connection strings, joined by a UUID key. The functions in
 * `connections` check, parse and compare strings and convert profiles to and from JSON, while
 * ConnectionRegistry owns the loaded profiles, the store and a lock on the directory. A change
 * edits a copy of profiles_ and hands it to persist, which swaps memory only once the file is
 * replaced. A key is listed in pending_cleanup before its secret is written and in the save that
 * stops using it, so that cleanup can delete what a crash leaves behind. After a failed save the
 * registry refuses further work until it is opened again.
 */
#include "db/connections.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include "db/driver.hpp"
#include "ids.hpp"
#include "json_strict.hpp"
#include "platform/files.hpp"
#include "platform/secret_store.hpp"

namespace velnor {
namespace {

namespace json = boost::json;

// error_text indexes this table with the value of ConnectionError, so the order must follow the
// enum. No two texts may be equal, because `is` tells errors apart by their text.
constexpr std::array<std::string_view, 7> kErrorTexts = {
    "invalid MongoDB URI",
    "connection name is required",
    "connection colour must be a six-digit hex code (#RRGGBB)",
    "connection not found",
    "connection storage is unavailable; reopen the application before retrying",
    "connection storage is corrupt or unsupported; it has not been overwritten",
    "connection credential storage is unavailable; unlock or start your system keyring, then "
    "retry",
};

Error err(ConnectionError e) { return connections::error(e); }

// ------------------------------------------------------------------ text helpers

// Decodes one UTF-8 sequence at `at`; returns its code point and length, or
// (U+FFFD, 1) for a malformed byte, which is never white space.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // falls through to the malformed result.
  auto cont = [&](std::size_t i) {
    return at + i < s.size() && (static_cast<unsigned char>(s[at + i]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t i) { return static_cast<char32_t>(s[at + i] & 0x3F); };
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0 && cont(1)) return {((b0 & 0x1Fu) << 6) | bits(1), 2};
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    // The bytes E2 80 83 give 0x2 << 12 | 0x00 << 6 | 0x03, which is U+2003, an em space, with
    // length 3.
    return {((b0 & 0x0Fu) << 12) | (bits(1) << 6) | bits(2), 3};
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    return {((b0 & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
  }
  // A length of 1, never 0, keeps the loops in trim_name moving past a bad byte.
  return {0xFFFD, 1};
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  // The range ends at U+200A: the zero width space U+200B does not have the property, so a name
  // made of it alone is not empty.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Only A to Z change, whatever the locale. The bytes of longer UTF-8 sequences are all 0x80 or
// above and pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ------------------------------------------------------------------ strict JSON reading

// Every member of the object is one of the allowed names and every required one
// is present.
bool has_only_members(const json::object& object, std::initializer_list<std::string_view> allowed,
                      std::initializer_list<std::string_view> required) {
  // An unknown member fails the read instead of being ignored: the next save writes only the known
  // members and would drop it from the file.
  for (const auto& member : object) {
    const std::string_view key(member.key().data(), member.key().size());
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
  }
  for (std::string_view key : required) {
    if (!object.contains(json::string_view(key.data(), key.size()))) return false;
  }
  return true;
}

// Null when the member is absent. The readers below dereference the result without a test only for
// names that has_only_members has just required, so a name taken out of a `required` list needs a
// null test where it is read.
const json::value* member(const json::object& object, std::string_view key) {
  return object.if_contains(json::string_view(key.data(), key.size()));
}

std::optional<std::string> as_string(const json::value& value) {
  if (const auto* s = value.if_string()) return std::string(s->data(), s->size());
  return std::nullopt;
}

// An optional string member: absent or null is none; another type is a failure.
bool read_optional_string(const json::object& object, std::string_view key,
                          std::optional<std::string>& out) {
  const json::value* value = member(object, key);
  if (!value || value->is_null()) return true;
  // as_string gives nothing for a number or an array, so has_value reports the wrong type here. On
  // the early return above, `out` keeps what it held.
  out = as_string(*value);
  return out.has_value();
}

std::optional<ConnectionUriInfo> read_uri_info(const json::value& value) {
  const auto* object = value.if_object();
  if (!object || !has_only_members(*object, {"database", "hosts", "usesTls"}, {"hosts", "usesTls"}))
    return std::nullopt;
  ConnectionUriInfo info;
  if (!read_optional_string(*object, "database", info.database)) return std::nullopt;
  const auto* hosts = member(*object, "hosts")->if_array();
  if (!hosts) return std::nullopt;
  for (const auto& host : *hosts) {
    auto text = as_string(host);
    if (!text) return std::nullopt;
    info.hosts.push_back(std::move(*text));
  }
  const auto* tls = member(*object, "usesTls")->if_bool();
  if (!tls) return std::nullopt;
  info.uses_tls = *tls;
  return info;
}

std::optional<StoredConnection> read_connection(const json::value& value) {
  const auto* object = value.if_object();
  if (!object || !has_only_members(*object, {"id", "name", "uriInfo", "credentialId", "color"},
                                   {"id", "name", "uriInfo"}))
    return std::nullopt;
  StoredConnection connection;
  auto id = as_string(*member(*object, "id"));
  auto name = as_string(*member(*object, "name"));
  auto info = read_uri_info(*member(*object, "uriInfo"));
  if (!id || !name || !info) return std::nullopt;
  connection.id = std::move(*id);
  connection.name = std::move(*name);
  connection.uri_info = std::move(*info);
  // Only the types are checked here. Whether the ids are canonical and the colour well formed is
  // left to holds_invariants, which sees the whole store.
  if (!read_optional_string(*object, "credentialId", connection.credential_id) ||
      !read_optional_string(*object, "color", connection.color))
    return std::nullopt;
  return connection;
}

// A JSON integer can be held as int64 or as uint64, so both are tested. 2.0 is held as a double
// and gives nothing, as do -1 and 4294967296.
std::optional<std::uint32_t> read_u32(const json::value& value) {
  if (const auto* i = value.if_int64()) {
    if (*i >= 0 && *i <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(*i);
  } else if (const auto* u = value.if_uint64()) {
    if (*u <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(*u);
  }
  return std::nullopt;
}

// The invariants of a loaded store.
bool holds_invariants(const Profiles& profiles) {
  if (profiles.version != 1 && profiles.version != 2) return false;
  std::set<std::string_view> ids;
  std::set<std::string_view> keys;
  for (const auto& connection : profiles.connections) {
    // Version 1 has no separate credential keys; the update that introduces one runs only after
    // with_store has raised the version to 2.
    if (profiles.version == 1 && connection.credential_id) return false;
    if (connections::trim_name(connection.name).empty()) return false;
    if (connection.color && !connections::normalize_connection_color(connection.color).ok())
      return false;
    if (!ids::is_canonical_uuid(connection.id) || !ids.insert(connection.id).second) return false;
    const std::string& key = connection.credential_key();
    // One set covers the keys in use and, below, the keys awaiting deletion. So no two connections
    // share a secret, and no key is both in use and listed; cleanup relies on that, as it deletes
    // each listed key without asking who uses it.
    if (!ids::is_canonical_uuid(key) || !keys.insert(key).second) return false;
  }
  for (const auto& key : profiles.pending_cleanup) {
    if (!ids::is_canonical_uuid(key) || !keys.insert(key).second) return false;
  }
  return true;
}

// ------------------------------------------------------------------ connection strings

struct UriFree {
  void operator()(mongoc_uri_t* uri) const { mongoc_uri_destroy(uri); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriFree>;

// The driver's plain parse: syntax, scheme and options, no network. A string
// over the bounds never reaches the parser.
UriPtr plain_parse(std::string_view text) {
  // The C parser would stop at a NUL and read a different string.
  if (text.find('\0') != std::string_view::npos) return nullptr;
  if (!connections::check_uri_bounds(text)) return nullptr;
  driver::init();  // also silences the driver's log: no connection string may reach it
  // The view need not end in a NUL, which the C parser needs, so it is given a copy.
  const std::string copy(text);
  bson_error_t error;
  // A string the driver refuses comes back as null. The driver's own message is not passed on, so
  // callers choose the text the user sees.
  return UriPtr(mongoc_uri_new_with_error(copy.c_str(), &error));
}

// Host names come lower-cased from the parser; IP literals are put in canonical form.
std::string canonical_host(const char* host) {
  // Sized for IPv6, so the IPv4 attempt fits as well. "0:0:0:0:0:0:0:1" becomes "::1", while a
  // host name fails both conversions and is returned as it came.
  unsigned char raw[sizeof(in6_addr)];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET6, host, raw) == 1 && inet_ntop(AF_INET6, raw, text, sizeof text))
    return text;
  if (inet_pton(AF_INET, host, raw) == 1 && inet_ntop(AF_INET, raw, text, sizeof text)) return text;
  return host;
}

std::string host_text(const mongoc_host_list_t& host) {
  // A socket has a path and no port, so nothing is added to it.
  if (host.family == AF_UNIX) return host.host;
  const std::string name = canonical_host(host.host);
  const std::string port = std::to_string(host.port);
  // The brackets keep the colons of an IPv6 literal apart from the one before the port: "::1" with
  // port 27017 gives "[::1]:27017".
  if (name.find(':') != std::string::npos) return "[" + name + "]:" + port;
  return name + ":" + port;
}

bool same_host(const mongoc_host_list_t& a, const mongoc_host_list_t& b) {
  const bool a_socket = a.family == AF_UNIX;
  if (a_socket != (b.family == AF_UNIX)) return false;
  // Socket paths compare by their components, so "/tmp//x.sock" is "/tmp/x.sock".
  if (a_socket) return std::filesystem::path(a.host) == std::filesystem::path(b.host);
  return canonical_host(a.host) == canonical_host(b.host) && a.port == b.port;
}

bool same_text(const char* a, const char* b) {
  // strcmp must not see a null. With one on either side, the two match only when both are null, so
  // an absent password differs from an empty one.
  if (!a || !b) return a == b;
  return std::strcmp(a, b) == 0;
}

// A copy of the document with the members of every nested document in name order,
// so that equal option sets compare equal whatever order they were written in.
// Array elements keep their order.
void append_canonical(bson_t* out, const bson_t* doc, bool sort) {
  // The saved iterators point into the buffer of `doc`, which must stay unchanged until the last
  // field is appended.
  std::vector<std::pair<std::string, bson_iter_t>> fields;
  bson_iter_t it;
  if (bson_iter_init(&it, doc)) {
    while (bson_iter_next(&it)) fields.emplace_back(bson_iter_key(&it), it);
  }
  // The order is sorted, not the members: bson_iter_t is over-aligned, and
  // the sort's temporary buffer would hold copies of it misaligned.
  std::vector<std::size_t> order(fields.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (sort) {
    // Being stable, the sort leaves members with the same name in their written order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return fields[a].first < fields[b].first;
    });
  }
  for (const std::size_t at : order) {
    const std::string& key = fields[at].first;
    bson_iter_t& field = fields[at].second;
    const bool is_document = BSON_ITER_HOLDS_DOCUMENT(&field);
    if (is_document || BSON_ITER_HOLDS_ARRAY(&field)) {
      const uint8_t* data = nullptr;
      uint32_t length = 0;
      if (is_document) {
        bson_iter_document(&field, &length, &data);
      } else {
        bson_iter_array(&field, &length, &data);
      }
      bson_t inner;
      bson_t child;
      if (!bson_init_static(&inner, data, length)) continue;
      if (is_document) {
        bson_append_document_begin(out, key.c_str(), -1, &child);
        append_canonical(&child, &inner, true);
        bson_append_document_end(out, &child);
      } else {
        bson_append_array_begin(out, key.c_str(), -1, &child);
        // Sorting is off for the elements only; a document inside the array is sorted again one
        // level down. {b: 1, a: [{d: 1, c: 2}]} becomes {a: [{c: 2, d: 1}], b: 1}.
        append_canonical(&child, &inner, false);
        bson_append_array_end(out, &child);
      }
    } else {
      bson_append_iter(out, key.c_str(), -1, &field);
    }
  }
}

bool same_document(const bson_t* a, const bson_t* b) {
  if (!a || !b) return a == b;
  // bson_equal compares raw bytes, so member order would count; both sides are therefore rewritten
  // in name order first. Value types still count: an int32 1 and an int64 1 differ.
  bson_t ca = BSON_INITIALIZER;
  bson_t cb = BSON_INITIALIZER;
  append_canonical(&ca, a, true);
  append_canonical(&cb, b, true);
  const bool equal = bson_equal(&ca, &cb);
  bson_destroy(&ca);
  bson_destroy(&cb);
  return equal;
}

// Components are compared as parsed: option order, the case of option names and
// percent encoding play no part; present on one side only is a difference.
bool equivalent(const mongoc_uri_t* a, const mongoc_uri_t* b) {
  const char* srv_a = mongoc_uri_get_srv_hostname(a);
  const char* srv_b = mongoc_uri_get_srv_hostname(b);
  // A seed-list string never equals a plain one, even if DNS would lead to the same hosts: the
  // comparison makes no lookup.
  if ((srv_a == nullptr) != (srv_b == nullptr)) return false;
  if (srv_a) {
    if (std::strcmp(srv_a, srv_b) != 0) return false;
  } else {
    const mongoc_host_list_t* ha = mongoc_uri_get_hosts(a);
    const mongoc_host_list_t* hb = mongoc_uri_get_hosts(b);
    // Hosts are compared in pairs in the order they are listed, so "a,b" and "b,a" differ. A host
    // left over on one side means lists of different length.
    for (; ha && hb; ha = ha->next, hb = hb->next) {
      if (!same_host(*ha, *hb)) return false;
    }
    if (ha || hb) return false;
  }
  const mongoc_read_prefs_t* prefs_a = mongoc_uri_get_read_prefs_t(a);
  const mongoc_read_prefs_t* prefs_b = mongoc_uri_get_read_prefs_t(b);
  return same_text(mongoc_uri_get_username(a), mongoc_uri_get_username(b)) &&
         same_text(mongoc_uri_get_password(a), mongoc_uri_get_password(b)) &&
         same_text(mongoc_uri_get_database(a), mongoc_uri_get_database(b)) &&
         same_document(mongoc_uri_get_credentials(a), mongoc_uri_get_credentials(b)) &&
         same_document(mongoc_uri_get_options(a), mongoc_uri_get_options(b)) &&
         same_document(mongoc_uri_get_compressors(a), mongoc_uri_get_compressors(b)) &&
         same_document(prefs_a ? mongoc_read_prefs_get_tags(prefs_a) : nullptr,
                       prefs_b ? mongoc_read_prefs_get_tags(prefs_b) : nullptr) &&
         same_text(mongoc_read_concern_get_level(mongoc_uri_get_read_concern(a)),
                   mongoc_read_concern_get_level(mongoc_uri_get_read_concern(b)));
}

// The options a seed list's TXT record may carry (by the rules of DNS seed-list
// discovery), read from its "name=value&name=value" text.
struct TxtOptions {
  std::optional<std::string> auth_source;
  std::optional<std::string> replica_set;
  std::optional<bool> load_balanced;
};

std::optional<TxtOptions> read_txt_options(std::string_view text) {
  TxtOptions options;
  while (!text.empty()) {
    // In "authSource=admin&replicaSet=rs0" the first pair is 16 characters long and 17 are removed
    // with its separator. For the last pair find returns npos, which min turns into the length
    // that is left.
    const std::size_t end = std::min(text.find('&'), text.size());
    const std::string_view pair = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t equals = pair.find('=');
    // A pair without "=", with an empty name or with an empty value makes the whole record
    // unusable, and so does the empty pair between two "&".
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == pair.size())
      return std::nullopt;
    const std::string name = ascii_lower(pair.substr(0, equals));
    const std::string raw(pair.substr(equals + 1));
    char* decoded = mongoc_uri_unescape(raw.c_str());
    if (!decoded) return std::nullopt;
    std::string value(decoded);
    // The decoded text is allocated by the driver and has to be freed here, before one of the
    // returns below can be taken.
    bson_free(decoded);
    // A repeated option matches no branch, because its slot is already filled, and so ends in the
    // last else as an unknown one does.
    if (name == "authsource" && !options.auth_source) {
      options.auth_source = std::move(value);
    } else if (name == "replicaset" && !options.replica_set) {
      options.replica_set = std::move(value);
    } else if (name == "loadbalanced" && !options.load_balanced) {
      const std::string flag = ascii_lower(value);
      if (flag != "true" && flag != "false") return std::nullopt;
      options.load_balanced = flag == "true";
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// The seed list of a "mongodb+srv://" string: the SRV targets (which must lie in
// the DNS name's parent domain) and the TXT options, with the option rules the
// client applies once both are known.
Result<std::vector<std::string>> resolve_seed_list(
    const mongoc_uri_t* uri, const dns::Resolver& resolver,
    std::optional<std::string>* txt_auth_source = nullptr) {
  const std::string name = mongoc_uri_get_srv_hostname(uri);
  const char* service_name = mongoc_uri_get_srv_service_name(uri);
  const std::string service = service_name ? service_name : "mongodb";
  // For the name a.b.c and the default service this asks for _mongodb._tcp.a.b.c.
  auto records = dns::lookup_srv("_" + service + "._tcp." + name, resolver);
  if (!records || records->empty()) return fail("no SRV records");
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos) return fail("no parent domain");
  // The domain keeps its leading dot: ".b.c" for a.b.c. A target d.b.c ends with it, while xb.c
  // does not.
  const std::string domain = ascii_lower(std::string_view(name).substr(dot));
  for (auto& record : *records) {
    record.target = ascii_lower(record.target);
    // The size test also refuses a target that is nothing but the domain itself.
    if (record.target.size() <= domain.size() || !record.target.ends_with(domain))
      return fail("SRV target outside the parent domain");
  }
  // A stable order, so that the same answer always gives the same summary.
  std::sort(records->begin(), records->end(), [](const auto& a, const auto& b) {
    return std::tie(a.priority, a.target, a.port) < std::tie(b.priority, b.target, b.port);
  });

  auto txt = dns::lookup_txt(name, resolver);
  // No TXT record is fine and leaves the options empty; more than one fails, as there would be no
  // telling which applies.
  if (!txt || txt->size() > 1) return fail("unusable TXT records");
  TxtOptions options;
  if (!txt->empty()) {
    auto read = read_txt_options(txt->front());
    if (!read) return fail("unusable TXT options");
    options = std::move(*read);
  }
  // Set before the option rules run, so it can hold a value although the call fails later.
  // credential_source reads it only after success.
  if (txt_auth_source != nullptr) *txt_auth_source = options.auth_source;
  // Options written in the string take precedence over the TXT record's.
  const bool replica_set =
      mongoc_uri_has_option(uri, MONGOC_URI_REPLICASET) || options.replica_set.has_value();
  const bool load_balanced =
      mongoc_uri_has_option(uri, MONGOC_URI_LOADBALANCED)
          ? mongoc_uri_get_option_as_bool(uri, MONGOC_URI_LOADBALANCED, false)
          : options.load_balanced.value_or(false);
  const int32_t max_hosts = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SRVMAXHOSTS, 0);
  // A load balancer stands for the whole deployment, so it goes with exactly one target and
  // without a replica set name.
  if (load_balanced && (records->size() > 1 || replica_set)) return fail("bad load balancing");
  if (max_hosts > 0 && (replica_set || load_balanced)) return fail("bad srvMaxHosts");

  // Positions are drawn and not records, so the order made above survives. With five records and a
  // maximum of 2, a draw of 3 and 0 is sorted back to 0 and 3. A maximum of 0 means no limit, and
  // with a real draw two calls can give different hosts.
  std::vector<std::size_t> chosen(records->size());
  for (std::size_t i = 0; i < chosen.size(); ++i) chosen[i] = i;
  if (max_hosts > 0 && static_cast<std::size_t>(max_hosts) < chosen.size()) {
    std::shuffle(chosen.begin(), chosen.end(), std::mt19937(std::random_device{}()));
    chosen.resize(static_cast<std::size_t>(max_hosts));
    std::sort(chosen.begin(), chosen.end());
  }
  std::vector<std::string> hosts;
  for (std::size_t i : chosen) {
    const auto& record = (*records)[i];
    hosts.push_back(record.target + ":" + std::to_string(record.port));
  }
  return hosts;
}

}  // namespace

// ================================================================== connections::

namespace connections {

std::string_view error_text(ConnectionError error) {
  return kErrorTexts[static_cast<std::size_t>(error)];
}

Error error(ConnectionError e) { return fail(std::string(error_text(e))); }

// Errors travel as plain text, so their kind can be found again only by comparing the whole
// sentence. with_store uses this to let a credential error pass.
bool is(const std::string& text, ConnectionError e) { return text == error_text(e); }

Result<std::optional<std::string>> normalize_connection_color(
    const std::optional<std::string>& color) {
  // No colour is a success with an empty value, which is how set_color clears one. Otherwise the
  // result is in lower case: "#A1b2C3" gives "#a1b2c3".
  if (!color) return std::optional<std::string>();
  const std::string& text = *color;
  if (text.size() != 7 || text[0] != '#') return err(ConnectionError::kInvalidColor);
  for (std::size_t i = 1; i < text.size(); ++i) {
    // isxdigit is undefined for negative values, which a plain char holds for bytes from 0x80
    // where char is signed; hence the cast.
    if (!std::isxdigit(static_cast<unsigned char>(text[i])))
      return err(ConnectionError::kInvalidColor);
  }
  return std::optional<std::string>(ascii_lower(text));
}

std::string_view trim_name(std::string_view name) {
  std::size_t begin = 0;
  while (begin < name.size()) {
    auto [c, length] = decode_utf8(name, begin);
    if (!is_white_space(c)) break;
    begin += length;
  }
  // `end` moves past each character that is not white space, so inner spaces stay and trailing
  // ones fall away. For "  a b " begin is 2 and end stops at 5, which gives "a b". A name of white
  // space alone leaves both at its end and gives an empty view. The result points into the
  // argument.
  std::size_t end = begin;
  for (std::size_t at = begin; at < name.size();) {
    auto [c, length] = decode_utf8(name, at);
    at += length;
    if (!is_white_space(c)) end = at;
  }
  return name.substr(begin, end - begin);
}

std::size_t listed_hosts(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The part the driver reads as its host list: up to the first slash; without
  // one, up to the first question mark after the user information. Commas of
  // the user information are counted too: that only ever counts more.
  std::size_t end = uri.find('/', start);
  if (end == std::string_view::npos) {
    const std::size_t at = uri.find('@', start);
    end = uri.find('?', at == std::string_view::npos ? start : at);
  }
  const std::string_view hosts =
      uri.substr(start, end == std::string_view::npos ? uri.size() - start : end - start);
  return static_cast<std::size_t>(std::count(hosts.begin(), hosts.end(), ',')) + 1;
}

Status check_uri_bounds(std::string_view uri) {
  // The size is tested first, so that the host count runs only over text of bounded length.
  if (uri.size() > kMaxUriBytes) return fail(std::string(kUriTooLong));
  if (listed_hosts(uri) > kMaxUriHosts) return fail(std::string(kUriTooManyHosts));
  return {};
}

Result<ConnectionUriInfo> validate_connection_uri(std::string_view uri,
                                                  const dns::Resolver& resolver) {
  // plain_parse tests the same bounds but answers with a bare null. Testing them here first lets
  // the user read which bound was passed instead of a general "invalid".
  if (Status bounded = check_uri_bounds(uri); !bounded) return std::move(bounded).take_error();
  UriPtr parsed = plain_parse(uri);
  if (!parsed) return err(ConnectionError::kInvalidUri);
  ConnectionUriInfo info;
  if (const char* database = mongoc_uri_get_database(parsed.get())) info.database = database;
  info.uses_tls = mongoc_uri_get_tls(parsed.get());
  // Only a seed-list string needs DNS. Whatever goes wrong in that lookup, a missing record or a
  // bad TXT option, reaches the caller as the one invalid-URI error.
  if (mongoc_uri_get_srv_hostname(parsed.get())) {
    auto hosts = resolve_seed_list(parsed.get(), resolver);
    if (!hosts) return err(ConnectionError::kInvalidUri);
    info.hosts = std::move(*hosts);
  } else {
    for (const mongoc_host_list_t* host = mongoc_uri_get_hosts(parsed.get()); host;
         host = host->next) {
      info.hosts.push_back(host_text(*host));
    }
  }
  return info;
}

Result<std::optional<std::string>> credential_source(std::string_view uri,
                                                     const dns::Resolver& resolver) {
  UriPtr parsed = plain_parse(uri);
  if (!parsed) return err(ConnectionError::kInvalidUri);
  std::optional<std::string> txt_source;
  // This runs before the test for credentials, so a failed lookup is an error even for a string
  // without a user.
  if (mongoc_uri_get_srv_hostname(parsed.get())) {
    auto hosts = resolve_seed_list(parsed.get(), resolver, &txt_source);
    if (!hosts) return err(ConnectionError::kInvalidUri);
  }
  const mongoc_uri_t* u = parsed.get();
  // Both are tested because a mechanism can stand without a user name, as X.509 allows: such a
  // string still has credentials.
  if (mongoc_uri_get_username(u) == nullptr && mongoc_uri_get_auth_mechanism(u) == nullptr) {
    return std::optional<std::string>();
  }
  // Options written in the string take precedence over the TXT record's;
  // without either, a database in the path is where the user is defined.
  bson_iter_t it;
  if (const bson_t* credentials = mongoc_uri_get_credentials(u);
      credentials && bson_iter_init_find_case(&it, credentials, MONGOC_URI_AUTHSOURCE) &&
      BSON_ITER_HOLDS_UTF8(&it)) {
    return std::optional<std::string>(bson_iter_utf8(&it, nullptr));
  }
  if (txt_source) return txt_source;
  if (const char* database = mongoc_uri_get_database(u)) {
    return std::optional<std::string>(database);
  }
  // Empty covers two cases: a string without credentials, and one with credentials that names no
  // source anywhere.
  return std::optional<std::string>();
}

// Needs no resolver: the flag is taken from the string alone, so uri_with_current_tls can call
// this each time it fetches a secret.
Result<bool> uri_uses_tls(std::string_view uri) {
  if (Status bounded = check_uri_bounds(uri); !bounded) return std::move(bounded).take_error();
  UriPtr parsed = plain_parse(uri);
  if (!parsed) return err(ConnectionError::kInvalidUri);
  return static_cast<bool>(mongoc_uri_get_tls(parsed.get()));
}

bool equivalent_uris(std::string_view a, std::string_view b) {
  UriPtr pa = plain_parse(a);
  UriPtr pb = plain_parse(b);
  // A string that does not parse is equivalent to nothing, not even to itself.
  return pa && pb && equivalent(pa.get(), pb.get());
}

Result<Profiles> parse_profiles(std::string_view text) {
  // json::parse would keep one of two members with the same name and say nothing, so repeated
  // names have to be found in the raw text before it.
  if (auto scan = json_strict::scan_members(text); scan.duplicate || scan.error)
    return err(ConnectionError::kCorruptStorage);
  json::error_code ec;
  const json::value root = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return err(ConnectionError::kCorruptStorage);
  const auto* object = root.if_object();
  if (!object || !has_only_members(*object, {"version", "connections", "pendingCleanup"},
                                   {"version", "connections", "pendingCleanup"}))
    return err(ConnectionError::kCorruptStorage);
  Profiles profiles;
  auto version = read_u32(*member(*object, "version"));
  const auto* list = member(*object, "connections")->if_array();
  const auto* pending = member(*object, "pendingCleanup")->if_array();
  if (!version || !list || !pending) return err(ConnectionError::kCorruptStorage);
  profiles.version = *version;
  for (const auto& entry : *list) {
    auto connection = read_connection(entry);
    if (!connection) return err(ConnectionError::kCorruptStorage);
    profiles.connections.push_back(std::move(*connection));
  }
  for (const auto& entry : *pending) {
    auto key = as_string(entry);
    if (!key) return err(ConnectionError::kCorruptStorage);
    profiles.pending_cleanup.push_back(std::move(*key));
  }
  // Runs last because it compares entries with each other. An unknown version number also ends
  // here, so a file with version 3 is refused and not rewritten.
  if (!holds_invariants(profiles)) return err(ConnectionError::kCorruptStorage);
  return profiles;
}

boost::json::object to_json(const ConnectionUriInfo& info) {
  json::object object;
  // Written as null when absent, while colour and credential id are left out. read_optional_string
  // accepts both forms.
  object["database"] = info.database ? json::value(*info.database) : json::value(nullptr);
  json::array hosts;
  for (const auto& host : info.hosts) hosts.emplace_back(host);
  object["hosts"] = std::move(hosts);
  object["usesTls"] = info.uses_tls;
  return object;
}

std::string_view shown_name(std::string_view name) {
  // The first kMaxNameCharacters characters of valid UTF-8 text: a character
  // begins at every byte that is not a continuation byte.
  std::size_t characters = 0;
  for (std::size_t at = 0; at < name.size(); ++at) {
    if ((static_cast<unsigned char>(name[at]) & 0xC0) == 0x80) continue;
    // The counter holds the characters before this one. With a limit of 3 and "abcd" it is 3 at
    // "d", so "abc" is returned; a name of exactly the limit never gets here. The cut falls on a
    // lead byte and so cannot split a character.
    if (characters++ == kMaxNameCharacters) return name.substr(0, at);
  }
  return name;
}

boost::json::object to_json(const ConnectionSummary& summary) {
  json::object object;
  object["id"] = summary.id;
  // A name an earlier version saved may be far longer than names are now:
  // it is shown cut to the bound, and copy_connection_name copies it whole.
  const std::string_view shown = shown_name(summary.name);
  // The shown text is a prefix, so a smaller size means that something was cut. The ellipsis comes
  // on top of the limit.
  const bool cut = shown.size() < summary.name.size();
  object["name"] = cut ? std::string(shown) + "\u2026" : summary.name;
  object["uriInfo"] = to_json(summary.uri_info);
  if (summary.color) object["color"] = *summary.color;
  if (cut) object["nameCut"] = true;
  return object;
}

// May write only members that parse_profiles and read_connection allow: one more name here would
// make the next start refuse the file as corrupt. Names are saved whole, unlike in the summary's
// JSON.
std::string serialize_profiles(const Profiles& profiles) {
  json::object root;
  root["version"] = profiles.version;
  json::array list;
  for (const auto& connection : profiles.connections) {
    json::object object;
    object["id"] = connection.id;
    object["name"] = connection.name;
    object["uriInfo"] = to_json(connection.uri_info);
    if (connection.credential_id) object["credentialId"] = *connection.credential_id;
    if (connection.color) object["color"] = *connection.color;
    list.emplace_back(std::move(object));
  }
  root["connections"] = std::move(list);
  json::array pending;
  for (const auto& key : profiles.pending_cleanup) pending.emplace_back(key);
  root["pendingCleanup"] = std::move(pending);
  return json::serialize(root);
}

}  // namespace connections

// ================================================================== KeychainStore

namespace {
constexpr std::string_view kSecretLabel = "Velnor saved connection";
}

Status KeychainStore::set(const std::string& key, const std::string& secret) {
  if (!secret_store::store(kService, key, kSecretLabel, secret)) {
    return err(ConnectionError::kCredentials);
  }
  return {};
}

Result<std::string> KeychainStore::get(const std::string& key) {
  auto lookup = secret_store::lookup(kService, key);
  // Any state other than kFound gives the same error, so callers cannot tell a missing secret from
  // a store that did not answer.
  if (lookup.state != secret_store::LookupState::kFound) return err(ConnectionError::kCredentials);
  return std::move(lookup.secret);
}

Result<std::string> KeychainStore::get_without_prompt(const std::string& key) {
  auto lookup = secret_store::lookup_without_prompt(kService, key);
  if (lookup.state != secret_store::LookupState::kFound) return err(ConnectionError::kCredentials);
  return std::move(lookup.secret);
}

Status KeychainStore::remove(const std::string& key) {
  if (!secret_store::remove(kService, key)) return err(ConnectionError::kCredentials);
  return {};
}

// ================================================================== ConnectionRegistry

ConnectionSummary StoredConnection::summary() const { return {id, name, uri_info, color}; }

ConnectionRegistry::ConnectionRegistry(Profiles profiles, std::filesystem::path path,
                                       std::unique_ptr<CredentialStore> store, int lock_fd)
    : profiles_(std::move(profiles)),
      path_(std::move(path)),
      store_(std::move(store)),
      lock_fd_(lock_fd) {}

ConnectionRegistry::~ConnectionRegistry() {
  // Closing the descriptor also releases the flock taken in with_store, so another registry can
  // then open the directory.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<std::unique_ptr<ConnectionRegistry>> ConnectionRegistry::open(
    const std::filesystem::path& directory) {
  return with_store(directory, std::make_unique<KeychainStore>());
}

Result<std::unique_ptr<ConnectionRegistry>> ConnectionRegistry::with_store(
    const std::filesystem::path& directory, std::unique_ptr<CredentialStore> store) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return err(ConnectionError::kStorage);

  const std::filesystem::path lock_path = directory / kLockName;
  // O_CLOEXEC keeps the descriptor out of programs started from this process: one that inherited
  // it would hold the lock on after this registry has closed its own.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd < 0) return err(ConnectionError::kStorage);
  // LOCK_NB makes a second opener fail at once with the storage error instead of waiting for as
  // long as the first one runs.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    return err(ConnectionError::kStorage);
  }
  // From here the registry (or this guard) owns the descriptor and releases the lock.
  std::unique_ptr<ConnectionRegistry> registry(
      new ConnectionRegistry(Profiles{}, directory / kFileName, std::move(store), lock_fd));

  auto content = files::read_whole(registry->path_);
  if (!content) return err(ConnectionError::kStorage);
  // A read that succeeds without content leaves the default profiles in place. Content that does
  // not parse ends the call before anything is written, so the file stays as it was.
  if (*content) {
    auto profiles = connections::parse_profiles(**content);
    if (!profiles) return std::move(profiles).take_error();
    registry->profiles_ = std::move(*profiles);
  }

  if (registry->profiles_.version == 1) {
    // The number is the only thing that changes: a version 1 entry has no credential id, which
    // version 2 also allows.
    Profiles upgraded = registry->profiles_;
    upgraded.version = 2;
    if (!registry->persist(std::move(upgraded))) return err(ConnectionError::kStorage);
  }
  // Secrets left behind by a crash are deleted now; a locked or absent secret
  // store leaves them listed for a later attempt.
  Status cleaned = registry->cleanup();
  // An error of another kind means that a save failed, after which the registry would refuse all
  // work anyway, so it is not handed out.
  if (!cleaned && !connections::is(cleaned.error(), ConnectionError::kCredentials)) {
    return std::move(cleaned).take_error();
  }
  return registry;
}

Status ConnectionRegistry::persist(Profiles next) {
  if (failed_) return err(ConnectionError::kStorage);
  if (!files::replace(path_, connections::serialize_profiles(next))) {
    // Memory keeps the last saved content; the disk may or may not hold the new
    // one. Refusing all further work keeps the two from being acted on apart.
    failed_ = true;
    return err(ConnectionError::kStorage);
  }
  // Frees the old list: pointers that find or sorted returned before this line must not be used
  // after it.
  profiles_ = std::move(next);
  return {};
}

Status ConnectionRegistry::cleanup() {
  if (failed_) return err(ConnectionError::kStorage);
  // With nothing listed no file is written, so the callers can run this before each change at
  // little cost.
  if (profiles_.pending_cleanup.empty()) return {};
  // A key is listed before its secret is stored, so it may have no secret at all. The store's
  // remove has to accept such a key, or cleanup would stop at it each time.
  for (const auto& key : profiles_.pending_cleanup) {
    Status removed = store_->remove(key);
    // Stops at the first failure without saving. Keys already deleted stay listed too and are
    // deleted once more on the next attempt.
    if (!removed) return removed;
  }
  Profiles next = profiles_;
  next.pending_cleanup.clear();
  return persist(std::move(next));
}

std::vector<const StoredConnection*> ConnectionRegistry::sorted() const {
  std::vector<const StoredConnection*> list;
  for (const auto& connection : profiles_.connections) list.push_back(&connection);
  // std::string compares bytes as unsigned char, so this is plain byte order.
  std::stable_sort(list.begin(), list.end(), [](const auto* a, const auto* b) {
    // Two connections may have the same name; the id then settles the order, so that lists and the
    // search in matching_uri always run the same way.
    return std::tie(a->name, a->id) < std::tie(b->name, b->id);
  });
  return list;
}

const StoredConnection* ConnectionRegistry::find(std::string_view id) const {
  for (const auto& connection : profiles_.connections) {
    if (connection.id == id) return &connection;
  }
  return nullptr;
}

Result<std::vector<ConnectionSummary>> ConnectionRegistry::list() const {
  if (failed_) return err(ConnectionError::kStorage);
  std::vector<ConnectionSummary> summaries;
  for (const auto* connection : sorted()) summaries.push_back(connection->summary());
  return summaries;
}

namespace {

// Names are kept, listed and saved with every connection: the reader bounds them.
constexpr std::string_view kNameTooLong = "Enter a connection name of at most 200 characters.";

// Unicode characters of valid UTF-8 text (its lead bytes).
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

// The colour and the name are checked before the file or the store is touched, so a refused draft
// leaves no trace.
Result<ConnectionSummary> ConnectionRegistry::insert_with_id(
    const ConnectionDraft& draft, const ConnectionUriInfo& uri_info, const std::string& id,
    const std::optional<std::string>& color) {
  auto normalized = connections::normalize_connection_color(color);
  if (!normalized) return std::move(normalized).take_error();
  const std::string_view name = connections::trim_name(draft.name);
  if (name.empty()) return err(ConnectionError::kMissingName);
  if (characters(name) > connections::kMaxNameCharacters) return fail(std::string(kNameTooLong));
  // Has to come first: the last save below empties pending_cleanup, which would forget older keys
  // if some were still listed.
  if (Status cleaned = cleanup(); !cleaned) return std::move(cleaned).take_error();

  // Write-ahead: until the connection is saved, its secret may exist without it.
  Profiles ahead = profiles_;
  ahead.pending_cleanup.push_back(id);
  if (Status saved = persist(std::move(ahead)); !saved) return std::move(saved).take_error();

  if (Status stored = store_->set(id, draft.uri); !stored) {
    // The failed store may still have kept the secret, so the key just listed is deleted and
    // unlisted. If that fails as well, its error is returned in place of the first.
    if (Status cleaned = cleanup(); !cleaned) return std::move(cleaned).take_error();
    return std::move(stored).take_error();
  }

  Profiles done = profiles_;
  done.pending_cleanup.clear();
  // The secret was stored under the connection's own id, so credential_id stays empty.
  StoredConnection connection{id, std::string(name), uri_info, std::nullopt, *normalized};
  done.connections.push_back(connection);
  // One save adds the connection and unlists its key. With two, a crash in between could leave a
  // live connection whose secret the next start deletes.
  if (Status saved = persist(std::move(done)); !saved) return std::move(saved).take_error();
  return connection.summary();
}

Result<ConnectionSummary> ConnectionRegistry::update_with_color(
    std::string_view id, std::string_view name, const std::optional<CredentialChange>& credential,
    const ColorChange& color) {
  std::optional<std::string> new_color;
  if (color.kind == ColorChange::Kind::kSet) {
    auto normalized = connections::normalize_connection_color(color.color);
    if (!normalized) return std::move(normalized).take_error();
    new_color = std::move(*normalized);
  }
  if (failed_) return err(ConnectionError::kStorage);
  const std::string_view trimmed = connections::trim_name(name);
  if (trimmed.empty()) return err(ConnectionError::kMissingName);
  if (characters(trimmed) > connections::kMaxNameCharacters) return fail(std::string(kNameTooLong));
  if (!find(id)) return err(ConnectionError::kNotFound);

  auto apply = [&](StoredConnection& connection) {
    connection.name = std::string(trimmed);
    // For a kind that is neither kKeep nor kSet, new_color is still empty, so the colour is
    // cleared.
    if (color.kind != ColorChange::Kind::kKeep) connection.color = new_color;
  };
  // An index is looked up anew in each copy, as a pointer into one copy means nothing in the next.
  // The find above has shown that the id exists, and neither cleanup nor persist drops a
  // connection, so the result is always in range.
  auto position = [&](const Profiles& profiles) {
    return static_cast<std::size_t>(
        std::find_if(profiles.connections.begin(), profiles.connections.end(),
                     [&](const StoredConnection& c) { return c.id == id; }) -
        profiles.connections.begin());
  };

  // Without a new connection string one save is enough; the secret store is not touched, so a
  // locked keyring does not stop a rename.
  if (!credential) {
    Profiles next = profiles_;
    StoredConnection& connection = next.connections[position(next)];
    apply(connection);
    // `connection` refers into `next`, so the summary has to be taken before `next` is moved away.
    ConnectionSummary summary = connection.summary();
    if (Status saved = persist(std::move(next)); !saved) return std::move(saved).take_error();
    return summary;
  }

  if (Status cleaned = cleanup(); !cleaned) return std::move(cleaned).take_error();
  // The new string gets a fresh key and does not overwrite the old secret. If storing fails or the
  // process stops here, the connection still points to the old secret, which is intact.
  const std::string new_key = ids::new_uuid_v4();
  Profiles ahead = profiles_;
  ahead.pending_cleanup.push_back(new_key);
  if (Status saved = persist(std::move(ahead)); !saved) return std::move(saved).take_error();

  if (Status stored = store_->set(new_key, credential->uri); !stored) {
    if (Status cleaned = cleanup(); !cleaned) return std::move(cleaned).take_error();
    return std::move(stored).take_error();
  }

  // One save switches the connection to the new key and lists the old one.
  Profiles next = profiles_;
  StoredConnection& connection = next.connections[position(next)];
  // Replaces the whole list, which held only new_key at this point. From this save on the old key
  // is the one to delete.
  next.pending_cleanup = {connection.credential_key()};
  connection.credential_id = new_key;
  connection.uri_info = credential->uri_info;
  apply(connection);
  ConnectionSummary summary = connection.summary();
  if (Status saved = persist(std::move(next)); !saved) return std::move(saved).take_error();
  // The change is already saved here. An error from this call does not undo it: the old key stays
  // listed and goes with a later cleanup.
  if (Status cleaned = cleanup(); !cleaned) return std::move(cleaned).take_error();
  return summary;
}

Result<ConnectionSummary> ConnectionRegistry::set_color(std::string_view id,
                                                        const std::optional<std::string>& color) {
  if (failed_) return err(ConnectionError::kStorage);
  auto normalized = connections::normalize_connection_color(color);
  if (!normalized) return std::move(normalized).take_error();
  Profiles next = profiles_;
  // The search runs on the copy, so the edit below reaches profiles_ only if the save succeeds.
  auto it = std::find_if(next.connections.begin(), next.connections.end(),
                         [&](const StoredConnection& c) { return c.id == id; });
  if (it == next.connections.end()) return err(ConnectionError::kNotFound);
  it->color = std::move(*normalized);
  ConnectionSummary summary = it->summary();
  if (Status saved = persist(std::move(next)); !saved) return std::move(saved).take_error();
  return summary;
}

Result<bool> ConnectionRegistry::remove(std::string_view id) {
  if (Status cleaned = cleanup(); !cleaned) return std::move(cleaned).take_error();
  Profiles next = profiles_;
  auto it = std::find_if(next.connections.begin(), next.connections.end(),
                         [&](const StoredConnection& c) { return c.id == id; });
  // An unknown id is a success with false, not an error, so removing the same connection twice
  // does no harm.
  if (it == next.connections.end()) return false;
  // Taken before erase, which destroys the string that holds the key.
  next.pending_cleanup.push_back(it->credential_key());
  next.connections.erase(it);
  // After this save the connection is gone, even if the store then refuses to delete the secret;
  // its key stays listed.
  if (Status saved = persist(std::move(next)); !saved) return std::move(saved).take_error();
  if (Status cleaned = cleanup(); !cleaned) return std::move(cleaned).take_error();
  return true;
}

Result<std::optional<std::string>> ConnectionRegistry::matching_uri(std::string_view candidate) {
  if (candidate.size() > kMaxCandidateBytes) return err(ConnectionError::kInvalidUri);
  UriPtr wanted = plain_parse(candidate);
  if (!wanted) return err(ConnectionError::kInvalidUri);
  if (failed_) return err(ConnectionError::kStorage);
  for (const auto* connection : sorted()) {
    // Matching runs without the user asking for a secret, so it must never make
    // the secret store prompt.
    auto stored = store_->get_without_prompt(connection->credential_key());
    // A secret that cannot be read ends the search with an error instead of being skipped: the
    // answer "no match" is given only when each saved secret could be read.
    if (!stored) return std::move(stored).take_error();
    UriPtr saved = plain_parse(*stored);
    // A saved string that no longer parses cannot match, and it must not hide matches further on.
    if (!saved) continue;
    // What is returned is the id of the connection and not its string; with several matches it is
    // the first by name.
    if (equivalent(wanted.get(), saved.get())) return std::optional<std::string>(connection->id);
  }
  return std::optional<std::string>();
}

Result<std::optional<std::string>> ConnectionRegistry::uri_with_current_tls(std::string_view id) {
  if (failed_) return err(ConnectionError::kStorage);
  const StoredConnection* connection = find(id);
  // Empty means that the id is unknown; a secret that cannot be fetched is an error instead.
  if (!connection) return std::optional<std::string>();
  auto uri = store_->get(connection->credential_key());
  if (!uri) return std::move(uri).take_error();
  auto tls = connections::uri_uses_tls(*uri);
  if (!tls) return std::move(tls).take_error();
  // The file is written only when the flag saved with the profile differs from what the string
  // says now, so a normal fetch costs no save.
  if (*tls != connection->uri_info.uses_tls) {
    Profiles next = profiles_;
    for (auto& c : next.connections) {
      if (c.id == id) c.uri_info.uses_tls = *tls;
    }
    // `connection` points into the list that this save replaces, so it is not used again; the
    // string returned below is a separate copy.
    if (Status saved = persist(std::move(next)); !saved) return std::move(saved).take_error();
  }
  return std::optional<std::string>(std::move(*uri));
}

}  // namespace velnor
