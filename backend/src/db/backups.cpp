// The pure parts of the Database Tools jobs (request, checks, claim, tool
// connection string, argument lists) and the files a job creates.
#include "db/backups.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <set>

#include "db/namespaces.hpp"
#include "json_strict.hpp"
#include "platform/files.hpp"

namespace velnor {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace backups {

namespace {

constexpr std::string_view kBadDatabase =
    "Use a valid literal database name, without namespace pattern characters.";
constexpr std::string_view kBadCollection =
    "Use a non-system collection name without namespace pattern characters.";
constexpr std::string_view kMultipleOnlyExport =
    "Multiple collections can only be selected for an export.";
constexpr std::string_view kTooManySelected = "Too many collections selected.";
constexpr std::string_view kSelectedTwice = "Each collection can only be selected once.";
constexpr std::string_view kNoExecutable = "Set the MongoDB Database Tools executable in Settings.";
constexpr std::string_view kNotAbsolute = "Enter an absolute backup path.";
constexpr std::string_view kChooseDestination = "Choose a destination database.";
constexpr std::string_view kInternalDestination =
    "Restoring into MongoDB internal databases is not supported.";
constexpr std::string_view kChooseExistingOrNew = "Choose an existing or new database.";
constexpr std::string_view kCollectionPair =
    "A collection restore needs both source and destination collection names.";
constexpr std::string_view kConfirmDrop =
    "Type the exact destination to confirm dropping collections.";
constexpr std::string_view kExportRestoreOptions = "Export cannot include restore options.";
constexpr std::string_view kInvalidUri = "Invalid connection URI.";

constexpr std::string_view kUnreadable = "Backup path cannot be read.";
constexpr std::string_view kWrongFormat = "Backup path does not match the selected format.";
constexpr std::string_view kNoDatabaseFolder =
    "Choose the dump root folder containing the source database folder.";
constexpr std::string_view kNoCollectionFile =
    "Source collection BSON file was not found in the backup folder.";
constexpr std::string_view kNewArchive =
    "Choose a new archive file with an existing writable parent.";
constexpr std::string_view kNewFolder =
    "Choose a new output folder with an existing writable parent.";
constexpr std::string_view kNoPrivateConfig =
    "Could not create a private Database Tools configuration.";

// Both name limits are compared with size(), so they count bytes and not characters: 32 two-byte
// letters make 64 bytes and are refused as a database name.
constexpr std::size_t kMaxDatabaseBytes = 63;
constexpr std::size_t kMaxCollectionBytes = 170;
constexpr std::size_t kMaxSelected = 10'000;
constexpr std::size_t kMaxExecutableBytes = 4096;

// The file name of a configuration file: this prefix, six letters and
// digits, this suffix.
constexpr std::string_view kConfigPrefix = "quorbel-tools-";
constexpr std::string_view kConfigSuffix = ".yaml";

Error text(std::string_view t) { return fail(std::string(t)); }

// Every character passes `allowed`, the text being UTF-8.
template <typename Allowed>
bool all_characters(std::string_view name, Allowed allowed) {
  // Only next_code_point moves this index. An empty name passes without a single test, so
  // database() and collection() check for emptiness first.
  std::size_t at = 0;
  while (at < name.size()) {
    auto cp = namespaces::next_code_point(name, at);
    if (!cp || namespaces::is_control(*cp) || !allowed(*cp)) return false;
  }
  return true;
}

// The comparison ignores ASCII case, so "Admin" counts as internal too. validate() asks this only
// about a restore's destination; an export may still name one of these databases as its source.
bool internal_database(std::string_view name) {
  for (std::string_view reserved : {"admin", "local", "config"}) {
    if (namespaces::equals_ascii_folded(name, reserved)) return true;
  }
  return false;
}

// Without a collection the pattern covers the whole database: "shop" gives "shop.*", and "shop"
// with "orders" gives "shop.orders". Names are not escaped here, so this relies on validate()
// having refused pattern characters.
std::string selected_pattern(std::string_view database, const std::optional<std::string>& coll) {
  return std::string(database) + "." + (coll ? *coll : std::string("*"));
}

// A request member read by its JSON type.
using Reader = Status (*)(const json::value&, Request&);

// The list of expected words grows while the search runs and is used only when nothing matched.
// Matching is case-sensitive: for the direction member, "Export" fails with "unknown variant
// `Export`, expected `export` or `import`".
template <typename E>
Result<E> read_word(const json::value& value,
                    std::initializer_list<std::pair<std::string_view, E>> words) {
  if (!value.is_string()) return fail(json_strict::type_mismatch(value, "a string"));
  const std::string_view word = value.get_string();
  std::string expected;
  for (const auto& [name, choice] : words) {
    if (name == word) return choice;
    if (!expected.empty()) expected += words.size() == 2 ? " or " : ", ";
    expected += "`" + std::string(name) + "`";
  }
  return fail("unknown variant `" + std::string(word) + "`, expected " + expected);
}

// On a failed read the target keeps its old value and the reader's error is passed on unchanged;
// the other assign functions do the same.
Status assign_text(const json::value& value, std::string& into) {
  auto read = json_strict::read_text(value);
  if (!read) return read.take_error();
  into = std::move(*read);
  return {};
}
Status assign_optional_text(const json::value& value, std::optional<std::string>& into) {
  auto read = json_strict::read_optional_text(value);
  if (!read) return read.take_error();
  into = std::move(*read);
  return {};
}
Status assign_bool(const json::value& value, bool& into) {
  if (!value.is_bool()) return fail(json_strict::type_mismatch(value, "a boolean"));
  into = value.get_bool();
  return {};
}

// The reader is a plain function pointer, so the lambdas in the table cannot capture anything and
// must work from their two parameters alone.
struct Member {
  std::string_view name;
  bool required;
  Reader read;
};

// The table drives both passes of read_request: the lookup by name and the search for missing
// members. A name added here must also go into the list passed to unknown_field there, which is
// written out separately.
const Member kMembers[] = {
    {"id", true, [](const json::value& v, Request& r) { return assign_text(v, r.id); }},
    {"direction", true,
     [](const json::value& v, Request& r) -> Status {
       auto d =
           read_word<Direction>(v, {{"export", Direction::Export}, {"import", Direction::Import}});
       if (!d) return d.take_error();
       r.direction = *d;
       return {};
     }},
    {"format", true,
     [](const json::value& v, Request& r) -> Status {
       auto f =
           read_word<Format>(v, {{"directory", Format::Directory}, {"archive", Format::Archive}});
       if (!f) return f.take_error();
       r.format = *f;
       return {};
     }},
    {"path", true, [](const json::value& v, Request& r) { return assign_text(v, r.path); }},
    {"database", true, [](const json::value& v, Request& r) { return assign_text(v, r.database); }},
    {"collection", false,
     [](const json::value& v, Request& r) { return assign_optional_text(v, r.collection); }},
    {"collections", false,
     [](const json::value& v, Request& r) -> Status {
       auto list = json_strict::read_text_list(v);
       if (!list) return list.take_error();
       r.collections = std::move(*list);
       return {};
     }},
    {"destinationDatabase", false,
     [](const json::value& v, Request& r) {
       return assign_optional_text(v, r.destination_database);
     }},
    {"destinationCollection", false,
     [](const json::value& v, Request& r) {
       return assign_optional_text(v, r.destination_collection);
     }},
    {"destination", false,
     [](const json::value& v, Request& r) -> Status {
       // Null means the same as leaving the member out. It has to be handled before read_word,
       // which refuses whatever is not a string.
       if (v.is_null()) {
         r.destination.reset();
         return {};
       }
       auto d = read_word<Destination>(
           v, {{"existing", Destination::Existing}, {"new", Destination::New}});
       if (!d) return d.take_error();
       r.destination = *d;
       return {};
     }},
    {"drop", true, [](const json::value& v, Request& r) { return assign_bool(v, r.drop); }},
    {"confirmation", true,
     [](const json::value& v, Request& r) { return assign_text(v, r.confirmation); }},
    {"gzip", true, [](const json::value& v, Request& r) { return assign_bool(v, r.gzip); }},
    {"executable", true,
     [](const json::value& v, Request& r) { return assign_text(v, r.executable); }},
};

// Code points of the separators and pattern characters refused in names.
bool pattern_free_database(char32_t cp) {
  // A dot is refused because a namespace is written as database, dot, collection, and a dot in the
  // first part would make the split ambiguous. The others would be read as patterns or path
  // separators in the tool arguments and dump folders built from the name.
  switch (cp) {
    case U'/':
    case U'\\':
    case U'.':
    case U'"':
    case U'$':
    case U'*':
    case U'<':
    case U'>':
    case U':':
    case U'|':
    case U'?':
    case U'[':
    case U']':
      return false;
    default:
      return !namespaces::is_white_space(cp);
  }
}

// Unlike a database name, a collection name may hold dots, spaces and colons: "orders.2024"
// passes. Control characters are still refused, by all_characters.
bool pattern_free_collection(char32_t cp) {
  switch (cp) {
    case U'*':
    case U'$':
    case U'?':
    case U'[':
    case U']':
    case U'\\':
    case U'/':
      return false;
    default:
      return true;
  }
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Result<Request> read_request(const json::value& value) {
  if (!value.is_object()) return fail(json_strict::type_mismatch(value, "struct BackupRequest"));
  const json::object& object = value.get_object();
  Request request;
  // The set keeps views of the names in the static table, not of the keys in the JSON value.
  std::set<std::string_view> seen;
  for (const auto& entry : object) {
    const std::string_view key = entry.key();
    const auto* member = std::find_if(std::begin(kMembers), std::end(kMembers),
                                      [&](const Member& m) { return m.name == key; });
    if (member == std::end(kMembers)) {
      return fail(json_strict::unknown_field(
          key, {"id", "direction", "format", "path", "database", "collection", "collections",
                "destinationDatabase", "destinationCollection", "destination", "drop",
                "confirmation", "gzip", "executable"}));
    }
    // Readers run in the order of the JSON object's entries and the first failure ends the read. A
    // wrong type or unknown name is therefore reported before any missing member.
    if (Status read = member->read(entry.value(), request); !read) return read.take_error();
    seen.insert(member->name);
  }
  // Absent optional members keep the defaults of Request. If several required ones are missing,
  // the first in table order is named.
  for (const auto& member : kMembers) {
    if (member.required && seen.count(member.name) == 0) {
      return fail(json_strict::missing_field(member.name));
    }
  }
  return request;
}

Status database(std::string_view name) {
  if (name.empty() || name.size() > kMaxDatabaseBytes ||
      !all_characters(name, pattern_free_database)) {
    return text(kBadDatabase);
  }
  return {};
}

Status collection(std::string_view name) {
  // The prefix test includes the dot and is case-sensitive, so "system.views" is refused while
  // "system" and "systematic" pass.
  if (name.empty() || name.size() > kMaxCollectionBytes || name.starts_with("system.") ||
      !all_characters(name, pattern_free_collection)) {
    return text(kBadCollection);
  }
  return {};
}

Status validate(const Request& r) {
  if (Status s = database(r.database); !s) return s;
  if (r.collection) {
    if (Status s = collection(*r.collection); !s) return s;
  }
  // A single collection and a list exclude each other, and a restore takes no list. An empty list
  // counts as no list at all. Later code relies on this and looks at only one of the two.
  if (!r.collections.empty()) {
    if (r.collection || r.direction == Direction::Import) return text(kMultipleOnlyExport);
    if (r.collections.size() > kMaxSelected) return text(kTooManySelected);
    // The views point into the request's own strings, which stay unchanged during the loop.
    // Duplicates are found by exact bytes, so "Orders" and "orders" are two collections.
    std::set<std::string_view> earlier;
    for (const auto& name : r.collections) {
      if (Status s = collection(name); !s) return s;
      if (!earlier.insert(name).second) return text(kSelectedTwice);
    }
  }
  // A NUL is refused here and in the path because both end up as C strings, which stop at the
  // first NUL: the system would then act on a shorter path than the one that was checked.
  if (r.executable.empty() || r.executable.find('\0') != std::string::npos ||
      r.executable.size() > kMaxExecutableBytes) {
    return text(kNoExecutable);
  }
  if (!r.path.starts_with('/') || r.path.find('\0') != std::string::npos) {
    return text(kNotAbsolute);
  }
  if (r.direction == Direction::Import) {
    if (!r.destination_database) return text(kChooseDestination);
    if (Status s = database(*r.destination_database); !s) return s;
    if (internal_database(*r.destination_database)) return text(kInternalDestination);
    if (!r.destination) return text(kChooseExistingOrNew);
    // Either both names or neither. arguments() turns the two into --nsFrom and --nsTo, and a pair
    // such as "shop.orders" and "copy.*" would have a wildcard on one side only.
    if (r.collection.has_value() != r.destination_collection.has_value()) {
      return text(kCollectionPair);
    }
    if (r.destination_collection) {
      if (Status s = collection(*r.destination_collection); !s) return s;
    }
    // destination_namespace has a value here because this branch handles imports only. The typed
    // text must match byte for byte, for instance "copy.orders", or just "copy" when the whole
    // database is restored. Without drop the confirmation is ignored.
    if (r.drop && r.confirmation != *destination_namespace(r)) return text(kConfirmDrop);
  } else if (r.drop || r.destination_database || r.destination_collection || r.destination) {
    // For an export these members must be absent, not just unused, so a request with mixed-up
    // directions is refused instead of half obeyed.
    return text(kExportRestoreOptions);
  }
  return {};
}

// The text is for display and is shortened for long selections: a, b and c in "shop" give "shop (3
// collections: a, b, c)", while a fourth gives "shop (4 collections: a, b, c, …)". A list of one
// reads like a single collection, "shop.a".
std::string source_namespace(const Request& r) {
  if (r.collection) return r.database + "." + *r.collection;
  if (r.collections.empty()) return r.database;
  if (r.collections.size() == 1) return r.database + "." + r.collections.front();
  std::string first;
  for (std::size_t i = 0; i < std::min<std::size_t>(3, r.collections.size()); ++i) {
    if (i > 0) first += ", ";
    first += r.collections[i];
  }
  return fmt::format("{} ({} collections: {}{})", r.database, r.collections.size(), first,
                     r.collections.size() >= 4 ? ", …" : "");
}

std::optional<std::string> destination_namespace(const Request& r) {
  if (r.direction != Direction::Import) return std::nullopt;
  // A validated import has a destination database, so the fallback to the source name matters only
  // for a request that did not pass validate().
  std::string out = r.destination_database.value_or(r.database);
  if (r.destination_collection) out += "." + *r.destination_collection;
  return out;
}

std::string claim_path(const Request& r) {
  std::error_code ec;
  const fs::path typed = fs::path(r.path).lexically_normal();
  if (r.direction == Direction::Import) {
    // weakly_canonical resolves the part of the path that exists and appends the rest, so a
    // missing backup is no error at this point; prepare_files reports it later. If resolving
    // fails, the normalised text is claimed instead.
    fs::path resolved = fs::weakly_canonical(typed, ec);
    return ec ? typed.string() : resolved.string();
  }
  // "/a/b/" names b; "/a/b/.." names a.
  fs::path named = typed;
  // Normalising keeps a trailing slash, which leaves the file name empty; parent_path then strips
  // only that slash and "/a/b/" becomes "/a/b". The root is left out because it has no shorter
  // form.
  if (!named.has_filename() && named.has_parent_path() && named != named.root_path()) {
    named = named.parent_path();
  }
  const fs::path name = named.filename();
  // Without a usable last name, as with "/", there is nothing to keep apart from the parent, so
  // the whole path is resolved.
  if (name.empty() || name == "." || name == "..") {
    fs::path resolved = fs::weakly_canonical(named, ec);
    return ec ? named.string() : resolved.string();
  }
  // Only the parent is resolved because the output is created by its own name: neither mkdir nor
  // an exclusive open follows a link in the last component. If /data links to /mnt/d, "/data/out"
  // is claimed as "/mnt/d/out".
  fs::path parent = fs::weakly_canonical(named.parent_path(), ec);
  if (ec) return named.string();
  return (parent / name).string();
}

// A restore reads the path and writes a namespace; an export does the reverse. The path is a
// parameter of its own so that the resolved form from claim_path can be claimed instead of the
// text the user typed. Without a collection the namespace stands for the whole database.
Claim claim(const Request& r, std::string_view path) {
  Claim out;
  if (r.direction == Direction::Import) {
    out.reads.push_back(Resource::path(path));
    const std::string& target = r.destination_database ? *r.destination_database : r.database;
    out.writes.push_back(Resource::namespace_(
        r.id, target,
        r.destination_collection ? std::optional<std::string_view>(*r.destination_collection)
                                 : std::nullopt));
    return out;
  }
  // One read per selected collection, so the claim names just these and not the whole database,
  // although the tool may be started on the database with exclusions.
  if (!r.collections.empty()) {
    for (const auto& name : r.collections) {
      out.reads.push_back(Resource::namespace_(r.id, r.database, name));
    }
  } else {
    out.reads.push_back(Resource::namespace_(
        r.id, r.database,
        r.collection ? std::optional<std::string_view>(*r.collection) : std::nullopt));
  }
  out.writes.push_back(Resource::path(path));
  return out;
}

// All selected names are checked before anything is excluded, so the error can list every missing
// one. With a, b, c and system.views present and b selected, the result is a and c.
Result<std::vector<std::string>> excluded_collections(const std::vector<std::string>& current,
                                                      const std::vector<std::string>& selected) {
  std::string missing;
  for (const auto& name : selected) {
    if (contains(current, name)) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (!missing.empty()) {
    return fail(fmt::format(
        "Selected collections no longer exist or are not visible: {}. Reload the collection list.",
        missing));
  }
  std::vector<std::string> out;
  for (const auto& name : current) {
    if (!contains(selected, name) && !name.starts_with("system.")) out.push_back(name);
  }
  return out;
}

Result<std::string> tool_uri(std::string_view uri, const std::optional<std::string>& source) {
  const std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return text(kInvalidUri);
  // The search starts behind "://" so that the scheme's own slashes do not end the host part. A
  // question mark also ends it, since the slash before the options may be absent.
  std::size_t host_end = uri.find_first_of("/?", scheme_end + 3);
  if (host_end == std::string_view::npos) host_end = uri.size();
  const std::size_t question = uri.find('?');
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : uri.substr(question + 1);
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t amp = query.find('&');
    // Without a further ampersand the count is npos and substr takes the whole rest. Empty pieces,
    // as in "a=1&&b=2", disappear.
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::string_view key = piece.substr(0, piece.find('='));
      // The key is compared without regard to ASCII case, and the option is dropped even when no
      // source is given. A caller that wants an authentication database must pass it as the
      // source.
      if (!namespaces::equals_ascii_folded(key, "authsource")) pieces.emplace_back(piece);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (source) {
    std::string encoded = "authSource=";
    // The loop runs over unsigned bytes: isalnum is undefined for negative values, and the hex
    // form needs 00 to FF. The 0x80 test keeps a locale from letting other bytes through.
    // "$external" becomes "%24external".
    for (unsigned char c : *source) {
      if (std::isalnum(c) != 0 && c < 0x80) {
        encoded += static_cast<char>(c);
      } else if (c == '-' || c == '.' || c == '_' || c == '~') {
        encoded += static_cast<char>(c);
      } else {
        encoded += fmt::format("%{:02X}", c);
      }
    }
    pieces.push_back(std::move(encoded));
  }
  std::string out(uri.substr(0, host_end));
  out += "/";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    out += i == 0 ? "?" : "&";
    out += pieces[i];
  }
  return out;
}

// ------------------------------------------------------------------ files

Result<ConfigFile> prepare_files(const Request& r, std::string_view uri) {
  const fs::path path(r.path);
  std::error_code ec;
  if (r.direction == Direction::Import) {
    // status follows links, so a link to a dump folder or archive is accepted as what it points
    // to.
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return text(kUnreadable);
    const bool directory = r.format == Format::Directory;
    if (directory ? !fs::is_directory(status) : !fs::is_regular_file(status)) {
      return text(kWrongFormat);
    }
    if (directory) {
      // A directory dump holds one folder per database below its root. This catches the user
      // choosing the database's folder itself rather than the folder above it.
      const fs::path folder = path / r.database;
      if (!fs::is_directory(folder, ec)) return text(kNoDatabaseFolder);
      if (r.collection) {
        // The expected suffix follows the gzip option: "orders" is looked for as "orders.bson.gz"
        // with it and as "orders.bson" without, so a wrong gzip setting is found before the tool
        // starts.
        const std::string file = *r.collection + (r.gzip ? ".bson.gz" : ".bson");
        if (!fs::is_regular_file(folder / file, ec)) return text(kNoCollectionFile);
      }
    }
  } else if (r.format == Format::Archive) {
    // O_EXCL makes the check and the creation one step: an existing file, or even a dangling link,
    // makes the open fail, so no earlier backup is overwritten. The empty file stays in place for
    // the tool to fill.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return text(kNewArchive);
    ::close(fd);
  } else if (::mkdir(path.c_str(), 0777) != 0) {
    // mkdir fails both for an existing folder and for a missing parent, as only the last level is
    // created. Hence one text for both cases.
    return text(kNewFolder);
  }

  // The tools read YAML, and a JSON object is accepted as such. Serialising it takes care of
  // quotes and backslashes in the connection string.
  json::object content;
  content["uri"] = uri;
  auto sealed = platform::SealedText::create("velnor-tools", json::serialize(content));
  if (!sealed) return text(kNoPrivateConfig);
  return ConfigFile(std::move(*sealed));
}

void sweep_configs(const fs::path& temp_dir) {
  std::error_code ec;
  fs::directory_iterator it(temp_dir, ec);
  if (ec) return;
  const auto stale_after = std::chrono::minutes(1);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    // The length test leaves room for exactly six characters between prefix and suffix: 14 + 6 + 5
    // = 25 in all. Which characters they are is not checked.
    if (!name.starts_with(kConfigPrefix) || !name.ends_with(kConfigSuffix) ||
        name.size() != kConfigPrefix.size() + 6 + kConfigSuffix.size()) {
      continue;
    }
    // O_NOFOLLOW refuses a link planted under a matching name, and O_NONBLOCK keeps the open from
    // hanging on a FIFO. What was really opened is judged afterwards from the descriptor.
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    struct stat named {};
    // A live job holds its file locked from before its first byte is
    // written: an unlocked file that holds bytes is a dead job's. An empty
    // one may be a job's between creation and lock; it holds no secret and
    // goes once it is old.
    const bool ours = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                      opened.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    // The name is looked up again once the lock is held. Only if it still leads to the same device
    // and inode is it the file that was examined; otherwise another file may have taken the name,
    // and unlink would delete that one.
    if (ours && ::lstat(it->path().c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      // A modification time in the future gives a negative age, so an empty file with such a time
      // is kept.
      const auto age = std::chrono::system_clock::now() -
                       std::chrono::system_clock::from_time_t(opened.st_mtim.tv_sec);
      if (opened.st_size > 0 || age > stale_after) ::unlink(it->path().c_str());
    }
    ::close(fd);
  }
}

// The list of selected collections is not read here: a selection takes effect only through the
// exclusions, or through tool_runs setting a single collection. Values are joined to their option
// with "=", so a name beginning with a dash is not taken for an option.
std::vector<std::string> arguments(const Request& r, std::string_view config_path,
                                   const std::vector<std::string>& exclusions) {
  std::vector<std::string> out;
  out.push_back("--config=" + std::string(config_path));
  if (r.gzip) out.emplace_back("--gzip");
  const bool archive = r.format == Format::Archive;
  if (r.direction == Direction::Import) {
    // Include and rename start from the same pattern. Restoring "shop" into "copy" gives
    // --nsInclude=shop.*, --nsFrom=shop.* and --nsTo=copy.*, and the exclusion keeps shop.system.*
    // out of that wildcard.
    const std::string source = selected_pattern(r.database, r.collection);
    const std::string target =
        selected_pattern(r.destination_database.value_or(r.database), r.destination_collection);
    out.push_back("--nsInclude=" + source);
    out.push_back("--nsExclude=" + r.database + ".system.*");
    out.push_back("--nsFrom=" + source);
    out.push_back("--nsTo=" + target);
    out.emplace_back("--stopOnError");
    out.emplace_back(R"(--writeConcern={"w":"majority"})");
    if (r.drop) out.emplace_back("--drop");
    out.push_back((archive ? "--archive=" : "--dir=") + r.path);
    return out;
  }
  out.push_back("--db=" + r.database);
  if (r.collection) out.push_back("--collection=" + *r.collection);
  // mongodump does not accept exclusions together with --collection, so callers must pass an empty
  // list when the request names a single collection.
  for (const auto& name : exclusions) out.push_back("--excludeCollection=" + name);
  out.push_back((archive ? "--archive=" : "--out=") + r.path);
  return out;
}

Result<std::vector<std::vector<std::string>>> tool_runs(const Request& r,
                                                        std::string_view config_path,
                                                        const std::vector<std::string>& exclusions,
                                                        std::size_t limit) {
  std::vector<std::string> args = arguments(r, config_path, exclusions);
  // Without a selection there is nothing to split, so the limit is not applied.
  if (r.collections.empty()) return std::vector<std::vector<std::string>>{std::move(args)};
  // The estimate adds a small overhead per argument and counts the configuration path as at least
  // 1024 bytes. A 20-byte executable, three arguments of 30 bytes and a 9-byte path give 22 + 99 +
  // 1015 = 1136.
  std::size_t estimate = r.executable.size() + 2;
  for (const auto& arg : args) estimate += 3 + arg.size();
  // The real path may be longer than the one estimated before it existed.
  if (config_path.size() < 1024) estimate += 1024 - config_path.size();
  if (estimate <= limit) return std::vector<std::vector<std::string>>{std::move(args)};
  // An archive is one file written by one run, so it cannot be split over several as a dump folder
  // can.
  if (r.format == Format::Archive) {
    return fail(fmt::format(
        "This database has too many other collections ({}) to exclude from a single archive "
        "export on this system. Choose the MongoDB dump folder format, which exports each "
        "selected collection separately, or export the whole database.",
        exclusions.size()));
  }
  std::vector<std::vector<std::string>> runs;
  for (const auto& name : r.collections) {
    // Each run works on a copy with one collection set and the list cleared, which keeps the two
    // exclusive as validate() demands. All runs share the same output folder, and only together do
    // they make up the export.
    Request single = r;
    single.collection = name;
    single.collections.clear();
    runs.push_back(arguments(single, config_path, {}));
  }
  return runs;
}

namespace {

// The tools start each line with an RFC 3339 time stamp and a tab.
std::string_view without_stamp(std::string_view line) {
  const std::size_t tab = line.find('\t');
  // The shortest stamp is ten characters of date, a T and eight of time, which puts the tab at
  // index 19 or later. That bound is tested first and also keeps the accesses at 4 and 10 inside
  // the line.
  if (tab != std::string_view::npos && tab >= 19 && tab <= 40 && line[4] == '-' && line[10] == 'T')
    return line.substr(tab + 1);
  return line;
}

// Only the line is lowered, so the word passed in must already be in lower case.
bool contains_lower(std::string_view line, std::string_view word) {
  std::string lower(line);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(word) != std::string::npos;
}

std::string cut(std::string_view line) {
  constexpr std::size_t kLineLimit = 300;
  if (line.size() <= kLineLimit) return std::string(line);
  // The byte at this index is the first one dropped. If it continues a UTF-8 character, the cut
  // moves back to that character's start: a two-byte letter at 299 and 300 is left out whole. The
  // ellipsis comes on top of the limit.
  std::size_t end = kLineLimit;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return std::string(line.substr(0, end)) + "…";
}

}  // namespace

std::string tool_messages(std::string_view errors) {
  std::vector<std::string> failures;
  std::vector<std::string> counts;
  std::size_t at = 0;
  while (at < errors.size()) {
    std::size_t end = errors.find('\n', at);
    if (end == std::string_view::npos) end = errors.size();
    std::string_view line = errors.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    line = without_stamp(line);
    if (line.empty()) continue;
    // Counts are tested before failures because a summary such as "0 document(s) failed to
    // restore" also contains "failed" and would otherwise pass for an error.
    if (contains_lower(line, "document(s)") || contains_lower(line, " documents)") ||
        contains_lower(line, " documents, ")) {
      counts.push_back(cut(line));
    } else if (contains_lower(line, "error") || contains_lower(line, "failed")) {
      failures.push_back(cut(line));
    }
  }
  std::string out;
  auto add_last = [&out](const std::vector<std::string>& lines, std::size_t most) {
    // Only the last lines are taken, in their original order: with five failures and a maximum of
    // three, the start is index 2. Failures come before counts in the result, wherever they stood
    // in the output.
    const std::size_t from = lines.size() > most ? lines.size() - most : 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (!out.empty()) out += " | ";
      out += lines[i];
    }
  };
  add_last(failures, 3);
  add_last(counts, 2);
  return out;
}

void ToolOutput::append(std::string_view bytes) {
  kept_.append(bytes);
  // With a longest secret of 20 bytes, up to 65,556 bytes are kept. Trimming after each append
  // bounds the memory however much a tool writes.
  const std::size_t keep = kToolOutputKept + secrets_->longest();
  if (kept_.size() > keep) {
    kept_.erase(0, kept_.size() - keep);
    cut_ = true;
  }
}

std::string ToolOutput::messages() const {
  // What lies before the last kToolOutputKept bytes only serves to see a
  // secret across that point whole.
  const std::size_t from = cut_ ? kept_.size() - kToolOutputKept : 0;
  return tool_messages(secrets_->redact(kept_, from));
}

}  // namespace backups

// ------------------------------------------------------------------ statuses

json::object BackupStatus::to_json_object() const {
  json::object out;
  out["jobId"] = job_id;
  out["connectionId"] = connection_id;
  out["direction"] = direction == backups::Direction::Export ? "export" : "import";
  out["sourceNamespace"] = source_namespace;
  // Missing values are written as null instead of being left out, so every status has the same set
  // of keys; the exit code is treated likewise.
  out["destinationNamespace"] =
      destination_namespace ? json::value(*destination_namespace) : json::value(nullptr);
  out["path"] = path;
  out["status"] = status;
  out["message"] = message;
  out["elapsedSeconds"] = elapsed_seconds;
  out["exitCode"] = exit_code ? json::value(*exit_code) : json::value(nullptr);
  return out;
}

std::string BackupStatus::to_json() const { return json::serialize(to_json_object()); }

std::string to_json(const std::vector<BackupStatus>& statuses) {
  json::array out;
  for (const auto& status : statuses) out.push_back(status.to_json_object());
  return json::serialize(out);
}

}  // namespace velnor
