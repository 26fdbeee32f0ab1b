// The connection store on real files in temporary directories, with its secrets
// in the real Secret Service of the test session (gnome-keyring, checked from
// outside with secret-tool), and connection-string analysis with SRV and TXT
// answers from a real DNS server (dnsmasq) on loopback.
#include "db/connections.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <fstream>
#include <sstream>

#include "connections_support.hpp"
#include "ids.hpp"
#include "platform/secret_store.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

std::string text_of(ConnectionError e) { return std::string(connections::error_text(e)); }
const std::string kInvalidUri = text_of(ConnectionError::kInvalidUri);
const std::string kMissingName = text_of(ConnectionError::kMissingName);
const std::string kNameTooLong = "Enter a connection name of at most 200 characters.";
const std::string kInvalidColor = text_of(ConnectionError::kInvalidColor);
const std::string kNotFound = text_of(ConnectionError::kNotFound);
const std::string kStorage = text_of(ConnectionError::kStorage);
const std::string kCorrupt = text_of(ConnectionError::kCorruptStorage);
const std::string kCredentials = text_of(ConnectionError::kCredentials);

// Canonical UUIDs that sort by n. The prefix differs between test processes:
// tests running at the same time share one keyring.
std::string uid(int n) {
  static const std::string prefix = ids::new_uuid_v4().substr(0, 8);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%012d", n);
  return prefix + "-0000-4000-8000-" + digits;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

ino_t inode(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::vector<std::string> temporary_files(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".tmp")) found.push_back(name);
  }
  return found;
}

std::string stored_connection_json(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id +
         R"(","name":"n","uriInfo":{"database":null,"hosts":["h:27017"],"usesTls":false})" + extra +
         "}";
}

std::string file_with(const std::string& connections, const std::string& pending = "",
                      const std::string& version = "2") {
  return R"({"version":)" + version + R"(,"connections":[)" + connections +
         R"(],"pendingCleanup":[)" + pending + "]}";
}

// ------------------------------------------------------------------ pure rules

TEST(ConnectionColors, AcceptOnlySixDigitHexCodes) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;  // nullopt with ok=false: refused
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {"#a0b0c0", "#a0b0c0", true},
      {"#A0B0C0", "#a0b0c0", true},
      {"#AbCdEf", "#abcdef", true},
      {"ABCDEF", std::nullopt, false},
      {"#abc", std::nullopt, false},
      {" #abcdef", std::nullopt, false},
      {"#abcdef ", std::nullopt, false},
      {"#abcdeg", std::nullopt, false},
      {"#abcdef0", std::nullopt, false},
      {"", std::nullopt, false},
      {"#\xef\xbc\xa1"
       "bcdef",
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto result = connections::normalize_connection_color(c.in);
    ASSERT_EQ(result.ok(), c.ok) << c.in.value_or("(none)");
    if (c.ok) {
      EXPECT_EQ(*result, c.out);
    } else {
      EXPECT_EQ(result.error(), kInvalidColor);
    }
  }
}

TEST(ConnectionNames, TrimUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Prod  ", "Prod"},
      {"\t\n\v\f\rProd\r\n", "Prod"},
      {"\u3000\u00a0\u2003Prod\u2029\u0085", "Prod"},
      {"Pro d", "Pro d"},
      {"\u200bProd", "\u200bProd"},  // a zero-width space is not white space
      {"  ", ""},
      {"\u3000\u202f", ""},
      {"\xff Prod \xff", "\xff Prod \xff"},  // stray bytes are kept, never trimmed
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(connections::trim_name(in), out) << in;
}

// ------------------------------------------------------------------ the file format

TEST(ConnectionsFile, RefusesFilesThatBreakTheReadingRulesOrInvariants) {
  const std::string ok = stored_connection_json(uid(1));
  const std::pair<std::string, std::string> cases[] = {
      {"empty file", ""},
      {"white space only", "  \n"},
      {"truncated", file_with(ok).substr(0, 40)},
      {"text after the root", file_with(ok) + "x"},
      {"second root value", file_with(ok) + "{}"},
      {"array root", "[]"},
      {"comment", "/*c*/" + file_with(ok)},
      {"unknown root member", R"({"version":2,"connections":[],"pendingCleanup":[],"x":1})"},
      {"missing pendingCleanup", R"({"version":2,"connections":[]})"},
      {"repeated version", R"({"version":2,"version":2,"connections":[],"pendingCleanup":[]})"},
      {"version 3", file_with(ok, "", "3")},
      {"version 0", file_with(ok, "", "0")},
      {"version as text", file_with(ok, "", "\"2\"")},
      {"version as fraction", file_with(ok, "", "2.0")},
      {"version out of range", file_with(ok, "", "4294967298")},
      {"connections not a list", R"({"version":2,"connections":{},"pendingCleanup":[]})"},
      {"unknown connection member", file_with(stored_connection_json(uid(1), R"(,"uri":"x")"))},
      {"repeated connection member", file_with(stored_connection_json(uid(1), R"(,"name":"m")"))},
      {"missing uriInfo", file_with(R"({"id":")" + uid(1) + R"(","name":"n"})")},
      {"unknown uriInfo member",
       file_with(R"({"id":")" + uid(1) +
                 R"(","name":"n","uriInfo":{"hosts":[],"usesTls":false,"user":"u"}})")},
      {"usesTls as text",
       file_with(R"({"id":")" + uid(1) + R"(","name":"n","uriInfo":{"hosts":[],"usesTls":"no"}})")},
      {"host as number", file_with(R"({"id":")" + uid(1) +
                                   R"(","name":"n","uriInfo":{"hosts":[1],"usesTls":true}})")},
      {"colour as number", file_with(stored_connection_json(uid(1), R"(,"color":1)"))},
      {"invalid UTF-8", file_with(stored_connection_json(uid(1), ",\"color\":\"#a\xff\""))},
      {"version 1 with a credential id",
       file_with(stored_connection_json(uid(1), R"(,"credentialId":")" + uid(2) + "\""), "", "1")},
      {"blank name", file_with(R"({"id":")" + uid(1) +
                               R"(","name":" \u3000","uriInfo":{"hosts":[],"usesTls":false}})")},
      {"three-digit colour", file_with(stored_connection_json(uid(1), R"(,"color":"#abc")"))},
      {"upper-case id", file_with(stored_connection_json("0000000A-0000-4000-8000-000000000001"))},
      {"braced id", file_with(stored_connection_json("{" + uid(1) + "}"))},
      {"same id twice", file_with(ok + "," + ok)},
      {"credential id equal to another connection's id",
       file_with(ok + "," +
                 stored_connection_json(uid(2), R"(,"credentialId":")" + uid(1) + "\""))},
      {"pending key still in use", file_with(ok, "\"" + uid(1) + "\"")},
      {"pending key twice", file_with(ok, "\"" + uid(7) + "\",\"" + uid(7) + "\"")},
      {"pending key not a UUID", file_with(ok, "\"key\"")},
      {"credential id not a UUID",
       file_with(stored_connection_json(uid(1), R"(,"credentialId":"abc")"))},
  };
  for (const auto& [label, text] : cases) {
    auto read = connections::parse_profiles(text);
    ASSERT_FALSE(read.ok()) << label;
    EXPECT_EQ(read.error(), kCorrupt) << label;
  }
}

TEST(ConnectionsFile, ReadsOptionalMembersAndWritesTheFixedOrder) {
  // Written in another member order, with a null colour, no database member and a
  // null credential id: all read as absent.
  const std::string text =
      R"({"pendingCleanup":[")" + uid(9) + R"("],"connections":[{"uriInfo":{"usesTls":true,)" +
      R"("hosts":["a:1","b:2"]},"color":null,"credentialId":null,"name":" Ä ","id":")" + uid(1) +
      R"("},{"id":")" + uid(2) + R"(","name":"x","credentialId":")" + uid(3) +
      R"(","uriInfo":{"database":"db","hosts":[],"usesTls":false},"color":"#ABCDEF"}],"version":1)"
      "}";
  // Version 1 allows no credential id; read the same text as version 2.
  std::string v2 = text;
  v2.replace(v2.find("\"version\":1"), 11, "\"version\":2");
  auto read = connections::parse_profiles(v2);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->connections.size(), 2u);
  EXPECT_EQ(read->connections[0].name, " Ä ");
  EXPECT_EQ(read->connections[0].uri_info.database, std::nullopt);
  EXPECT_EQ(read->connections[0].credential_id, std::nullopt);
  EXPECT_EQ(read->connections[0].color, std::nullopt);
  EXPECT_EQ(read->connections[1].credential_key(), uid(3));
  EXPECT_EQ(read->connections[1].color, "#ABCDEF");  // kept as stored

  EXPECT_EQ(connections::serialize_profiles(*read),
            R"({"version":2,"connections":[{"id":")" + uid(1) +
                R"(","name":" Ä ","uriInfo":{"database":null,"hosts":["a:1","b:2"],)"
                R"("usesTls":true}},{"id":")" +
                uid(2) +
                R"(","name":"x","uriInfo":{"database":"db","hosts":[],"usesTls":false},)"
                R"("credentialId":")" +
                uid(3) + R"(","color":"#ABCDEF"}],"pendingCleanup":[")" + uid(9) + R"("]})");
}

TEST(ConnectionsFile, SummariesKeepTheirMemberOrder) {
  ConnectionSummary summary{uid(1), "Prod", {"app", {"h:27017"}, true}, std::nullopt};
  EXPECT_EQ(boost::json::serialize(connections::to_json(summary)),
            R"({"id":")" + uid(1) +
                R"(","name":"Prod","uriInfo":{"database":"app","hosts":["h:27017"],)"
                R"("usesTls":true}})");
  summary.color = "#a0b0c0";
  summary.uri_info.database.reset();
  EXPECT_EQ(boost::json::serialize(connections::to_json(summary)),
            R"({"id":")" + uid(1) +
                R"(","name":"Prod","uriInfo":{"database":null,"hosts":["h:27017"],)"
                R"("usesTls":true},"color":"#a0b0c0"})");
}

// ------------------------------------------------------------------ the registry

// A pass-through to the real secret store that counts the calls made to it.
class CountingStore final : public CredentialStore {
 public:
  Status set(const std::string& key, const std::string& secret) override {
    ++calls;
    return real_.set(key, secret);
  }
  Result<std::string> get(const std::string& key) override {
    ++calls;
    return real_.get(key);
  }
  Result<std::string> get_without_prompt(const std::string& key) override {
    ++calls;
    ++quiet_reads;
    return real_.get_without_prompt(key);
  }
  Status remove(const std::string& key) override {
    ++calls;
    return real_.remove(key);
  }
  int calls = 0;
  int quiet_reads = 0;

 private:
  KeychainStore real_;
};

class ConnectionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELNOR_NEEDS(test::has_session_bus(), "no D-Bus session with a secret store");
  }
  void TearDown() override {
    registry_.reset();
    for (const auto& key : keys_) (void)secret_store::remove(KeychainStore::kService, key);
  }

  fs::path file() const { return dir_.path() / "connections.json"; }

  std::unique_ptr<ConnectionRegistry> open() {
    auto opened = ConnectionRegistry::open(dir_.path());
    EXPECT_TRUE(opened.ok()) << opened.error();
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  ConnectionRegistry& registry() {
    if (!registry_) registry_ = open();
    return *registry_;
  }

  ConnectionSummary insert(const std::string& id, const std::string& name,
                           const std::string& uri = "mongodb://h.example.test/",
                           std::optional<std::string> color = std::nullopt) {
    keys_.push_back(id);
    auto info = connections::validate_connection_uri(uri);
    auto made =
        registry().insert_with_id({name, uri}, info.ok() ? *info : ConnectionUriInfo{}, id, color);
    EXPECT_TRUE(made.ok()) << made.error();
    return made.ok() ? *made : ConnectionSummary{};
  }

  // The secret as secret-tool sees it; nullopt when there is none.
  std::optional<std::string> secret_of(const std::string& key) {
    auto seen = test::run(
        {"secret-tool", "lookup", "service", std::string(KeychainStore::kService), "account", key});
    if (seen.status != 0) return std::nullopt;
    return seen.output;
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto list = registry().list();
    EXPECT_TRUE(list.ok());
    if (list.ok()) {
      for (const auto& s : *list) out.push_back(s.name);
    }
    return out;
  }

  test::ScratchDir dir_;
  std::unique_ptr<ConnectionRegistry> registry_;
  std::vector<std::string> keys_;  // secrets to delete after the test
};

TEST_F(ConnectionStoreTest, OpensEmptyAndWritesOnlyOnTheFirstChange) {
  const fs::path nested = dir_.path() / "a" / "b";
  auto opened = ConnectionRegistry::open(nested);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto& store = **opened;
  EXPECT_TRUE(store.list()->empty());
  EXPECT_TRUE(fs::exists(nested / "connections.lock"));
  EXPECT_FALSE(fs::exists(nested / "connections.json"));

  const std::string id = uid(1);
  keys_.push_back(id);
  const std::string uri = "mongodb://admin:s3cr%40t@db.example.test:27018/app";
  auto made = store.insert_with_id({"  Prod  ", uri}, {"app", {"db.example.test:27018"}, false}, id,
                                   "#A0B0C0");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made,
            (ConnectionSummary{id, "Prod", {"app", {"db.example.test:27018"}, false}, "#a0b0c0"}));

  const std::string saved = read_file(nested / "connections.json");
  EXPECT_EQ(saved, file_with(R"({"id":")" + id +
                             R"(","name":"Prod","uriInfo":{"database":"app","hosts":)"
                             R"(["db.example.test:27018"],"usesTls":false},"color":"#a0b0c0"})"));
  // The password lives only in the secret store.
  EXPECT_EQ(saved.find("s3cr"), std::string::npos);
  EXPECT_EQ(secret_of(id), uri);
  struct stat info {};
  ASSERT_EQ(::stat((nested / "connections.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(temporary_files(nested).empty());
}

TEST_F(ConnectionStoreTest, NeverOverwritesAFileItCannotReadOrValidate) {
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"version 3", file_with("", "", "3")},
      {"upper-case id", file_with(stored_connection_json("0000000A-0000-4000-8000-000000000001"))},
      {"trailing text", file_with("") + " !"},
      {"unknown member", file_with(stored_connection_json(uid(1), R"(,"password":"x")"))},
  };
  for (const auto& [label, text] : cases) {
    write_file(file(), text);
    const ino_t before = inode(file());
    auto opened = ConnectionRegistry::open(dir_.path());
    ASSERT_FALSE(opened.ok()) << label;
    EXPECT_EQ(opened.error(), kCorrupt) << label;
    EXPECT_EQ(read_file(file()), text) << label;
    EXPECT_EQ(inode(file()), before) << label;
  }
  // A file that cannot be read at all.
  fs::remove(file());
  fs::create_directory(file());
  auto opened = ConnectionRegistry::open(dir_.path());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), kStorage);
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_TRUE(temporary_files(dir_.path()).empty());
}

TEST_F(ConnectionStoreTest, ReadsStoredTextsUnchangedAndUpgradesVersion1) {
  write_file(file(), file_with(R"({"id":")" + uid(1) +
                                   R"(","name":" spaced ","uriInfo":{"hosts":["h:27017"],)"
                                   R"("usesTls":false},"color":"#ABCDEF"})",
                               "", "1"));
  auto& store = registry();
  auto list = store.list();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, " spaced ");
  EXPECT_EQ((*list)[0].color, "#ABCDEF");
  // Rewritten at once as version 2 with the same connection.
  EXPECT_EQ(read_file(file()), file_with(R"({"id":")" + uid(1) +
                                         R"(","name":" spaced ","uriInfo":{"database":null,)"
                                         R"("hosts":["h:27017"],"usesTls":false},)"
                                         R"("color":"#ABCDEF"})"));
}

TEST_F(ConnectionStoreTest, HoldsTheLockForItsWholeLife) {
  auto first = open();
  ASSERT_TRUE(first);
  // A second store on the same directory, in this process or another one.
  auto second = ConnectionRegistry::open(dir_.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kStorage);
  first.reset();

  const fs::path lock = dir_.path() / "connections.lock";
  test::Child holder({"flock", "--exclusive", lock.string(), "sh", "-c", "echo held; sleep 30"});
  char buffer[8] = {};
  ASSERT_GT(::read(holder.output_fd(), buffer, sizeof buffer - 1), 0);  // "held"
  const std::string before = fs::exists(file()) ? read_file(file()) : "";
  auto refused = ConnectionRegistry::open(dir_.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kStorage);
  EXPECT_FALSE(fs::exists(file()));
  holder.kill_group();
  holder.wait();
  EXPECT_TRUE(ConnectionRegistry::open(dir_.path()).ok());
}

TEST_F(ConnectionStoreTest, AFailedSaveRefusesEveryLaterOperation) {
  auto a = insert(uid(1), "A", "mongodb://a.example.test/");
  const std::string saved = read_file(file());
  // The target replaced by a non-empty directory: the rename of the next save fails.
  fs::rename(file(), dir_.path() / "saved.json");
  fs::create_directory(file());
  write_file(file() / "keep", "x");

  keys_.push_back(uid(2));
  auto b = registry().insert_with_id({"B", "mongodb://b.example.test/"}, {}, uid(2), std::nullopt);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), kStorage);
  EXPECT_TRUE(registry().failed());
  EXPECT_TRUE(temporary_files(dir_.path()).empty());
  EXPECT_EQ(secret_of(uid(2)), std::nullopt);  // nothing reached the secret store

  auto& store = registry();
  EXPECT_EQ(store.list().error(), kStorage);
  EXPECT_EQ(store.set_color(a.id, "#000000").error(), kStorage);
  EXPECT_EQ(store.set_color(a.id, "bad").error(), kStorage);
  EXPECT_EQ(store.update_with_color(a.id, "A2", std::nullopt, ColorChange::keep()).error(),
            kStorage);
  EXPECT_EQ(store.remove(a.id).error(), kStorage);
  EXPECT_EQ(store.cleanup().error(), kStorage);
  EXPECT_EQ(store.matching_uri("mongodb://a.example.test/").error(), kStorage);
  EXPECT_EQ(store.uri_with_current_tls(a.id).error(), kStorage);
  EXPECT_EQ(store.insert_with_id({"C", "mongodb://c/"}, {}, uid(3), std::nullopt).error(),
            kStorage);
  // Argument checks still come first.
  EXPECT_EQ(store.insert_with_id({"C", "mongodb://c/"}, {}, uid(3), "red").error(), kInvalidColor);
  EXPECT_EQ(store.update_with_color(a.id, "A2", std::nullopt, ColorChange::set("red")).error(),
            kInvalidColor);
  EXPECT_EQ(store.matching_uri("http://a").error(), kInvalidUri);
  EXPECT_TRUE(fs::is_directory(file()));

  // A restart reads what is on disk.
  registry_.reset();
  fs::remove_all(file());
  fs::rename(dir_.path() / "saved.json", file());
  EXPECT_EQ(names(), std::vector<std::string>{"A"});
  EXPECT_EQ(read_file(file()), saved);
}

TEST_F(ConnectionStoreTest, ALeftoverTemporaryFileDoesNotDisturbTheStore) {
  insert(uid(1), "A");
  registry_.reset();
  // What a crash between creating and renaming the temporary file leaves behind.
  write_file(dir_.path() / ".tmpQx81Zb", R"({"version":2,"connec)");
  insert(uid(2), "B");
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(read_file(dir_.path() / ".tmpQx81Zb"), R"({"version":2,"connec)");
}

TEST_F(ConnectionStoreTest, ListsByNameBytesThenId) {
  insert(uid(4), "b");
  insert(uid(3), "same");
  insert(uid(1), "B");
  insert(uid(2), "same");
  insert(uid(5), "a");
  insert(uid(6), "ab");
  auto list = registry().list();
  ASSERT_TRUE(list.ok());
  std::vector<std::string> order;
  for (const auto& s : *list) order.push_back(s.name + "/" + s.id.substr(30));
  EXPECT_EQ(order, (std::vector<std::string>{"B/000001", "a/000005", "ab/000006", "b/000004",
                                             "same/000002", "same/000003"}));
}

TEST_F(ConnectionStoreTest, InsertChecksItsArgumentsBeforeTouchingAnything) {
  auto& store = registry();
  const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
      {"  ", std::nullopt, kMissingName},
      {"\t\u3000", std::nullopt, kMissingName},
      {"ok", "ABCDEF", kInvalidColor},
      {"  ", "#abc", kInvalidColor},  // the colour is checked first
      {std::string(201, 'n'), std::nullopt, kNameTooLong},
      // Characters, not bytes: 201 three-byte characters.
      {[] {
         std::string s;
         for (int i = 0; i < 201; ++i) s += "\u3042";
         return s;
       }(),
       std::nullopt, kNameTooLong},
  };
  for (const auto& [name, color, expected] : cases) {
    keys_.push_back(uid(1));
    auto made = store.insert_with_id({name, "mongodb://h/"}, {}, uid(1), color);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), expected);
  }
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(secret_of(uid(1)), std::nullopt);
  // The longest name is kept whole, spaces around it trimmed; a rename is
  // bounded alike.
  std::string longest;
  for (int i = 0; i < 200; ++i) longest += "\u3042";
  insert(uid(2), "  " + longest + "  ");
  EXPECT_EQ(store.profiles().connections[0].name, longest);
  EXPECT_EQ(
      store.update_with_color(uid(2), longest + "x", std::nullopt, ColorChange::keep()).error(),
      kNameTooLong);
}

TEST_F(ConnectionStoreTest, UpdatesNameAndColourOrSwitchesToANewSecret) {
  const std::string id = uid(1);
  insert(id, "Old", "mongodb://old.example.test/", "#111111");
  auto& store = registry();

  auto renamed = store.update_with_color(id, "  New ", std::nullopt, ColorChange::keep());
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_EQ(renamed->name, "New");
  EXPECT_EQ(renamed->color, "#111111");
  EXPECT_EQ(store.update_with_color(id, "New", std::nullopt, ColorChange::set("#ABCDEF"))->color,
            "#abcdef");
  EXPECT_EQ(store.update_with_color(id, "New", std::nullopt, ColorChange::clear())->color,
            std::nullopt);
  EXPECT_EQ(store.profiles().connections[0].credential_id, std::nullopt);
  EXPECT_EQ(secret_of(id), "mongodb://old.example.test/");

  // A new connection string goes under a fresh key; the old secret is deleted.
  const ConnectionUriInfo info{"db", {"new.example.test:27017"}, true};
  auto changed = store.update_with_color(
      id, "Newer", CredentialChange{"mongodb://new.example.test/db?tls=true", info},
      ColorChange::set("#222222"));
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(*changed, (ConnectionSummary{id, "Newer", info, "#222222"}));
  const auto first_key = store.profiles().connections[0].credential_id;
  ASSERT_TRUE(first_key);
  keys_.push_back(*first_key);
  EXPECT_NE(*first_key, id);
  EXPECT_EQ(first_key->at(14), '4');
  EXPECT_TRUE(store.profiles().pending_cleanup.empty());
  EXPECT_EQ(secret_of(id), std::nullopt);
  EXPECT_EQ(secret_of(*first_key), "mongodb://new.example.test/db?tls=true");

  auto again = store.update_with_color(
      id, "Newer", CredentialChange{"mongodb://third.example.test/", {}}, ColorChange::keep());
  ASSERT_TRUE(again.ok()) << again.error();
  const auto second_key = store.profiles().connections[0].credential_id;
  keys_.push_back(*second_key);
  EXPECT_EQ(secret_of(*first_key), std::nullopt);
  EXPECT_EQ(secret_of(*second_key), "mongodb://third.example.test/");
  EXPECT_EQ(again->color, "#222222");

  // The file on disk says the same as memory.
  registry_.reset();
  EXPECT_EQ(read_file(file()), connections::serialize_profiles(registry().profiles()));
  EXPECT_EQ(registry().profiles().connections[0].credential_id, second_key);

  EXPECT_EQ(registry().update_with_color(uid(9), "x", std::nullopt, ColorChange::keep()).error(),
            kNotFound);
  EXPECT_EQ(registry().update_with_color(id, " ", std::nullopt, ColorChange::keep()).error(),
            kMissingName);
  EXPECT_EQ(
      registry().update_with_color(uid(9), " ", std::nullopt, ColorChange::set("#12")).error(),
      kInvalidColor);
}

TEST_F(ConnectionStoreTest, SetsColoursAndRemovesConnectionsWithTheirSecrets) {
  insert(uid(1), "A", "mongodb://a.example.test/");
  insert(uid(2), "B", "mongodb://b.example.test/");
  auto& store = registry();
  EXPECT_EQ(store.set_color(uid(1), "#ABC123")->color, "#abc123");
  EXPECT_EQ(store.set_color(uid(1), std::nullopt)->color, std::nullopt);
  EXPECT_EQ(store.set_color(uid(1), "#ABC").error(), kInvalidColor);
  EXPECT_EQ(store.set_color(uid(9), "#abcdef").error(), kNotFound);

  const ino_t before = inode(file());
  auto missing = store.remove(uid(9));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  EXPECT_EQ(inode(file()), before);  // nothing written

  auto removed = store.remove(uid(1));
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(secret_of(uid(1)), std::nullopt);
  EXPECT_EQ(secret_of(uid(2)), "mongodb://b.example.test/");
  auto reread = connections::parse_profiles(read_file(file()));
  ASSERT_TRUE(reread.ok());
  ASSERT_EQ(reread->connections.size(), 1u);
  EXPECT_EQ(reread->connections[0].id, uid(2));
  EXPECT_TRUE(reread->pending_cleanup.empty());
}

TEST_F(ConnectionStoreTest, DeletesTheSecretsOfPendingKeysAtOpen) {
  const std::string kept = uid(1);
  const std::string orphan_a = uid(7);
  const std::string orphan_b = uid(8);
  for (const auto& key : {kept, orphan_a, orphan_b}) {
    keys_.push_back(key);
    ASSERT_TRUE(secret_store::store(KeychainStore::kService, key, "t", "mongodb://" + key).ok());
  }
  write_file(file(),
             file_with(stored_connection_json(kept), "\"" + orphan_a + "\",\"" + orphan_b + "\""));
  auto& store = registry();
  EXPECT_TRUE(store.profiles().pending_cleanup.empty());
  EXPECT_EQ(read_file(file()), file_with(stored_connection_json(kept)));
  EXPECT_EQ(secret_of(orphan_a), std::nullopt);
  EXPECT_EQ(secret_of(orphan_b), std::nullopt);
  EXPECT_EQ(secret_of(kept), "mongodb://" + kept);
}

TEST_F(ConnectionStoreTest, ReadsTheSavedStringAndKeepsItsTlsFlagInStep) {
  const std::string uri = "mongodb://u:p%40w@t.example.test/?appName=x";
  keys_.push_back(uid(1));
  ASSERT_TRUE(
      registry().insert_with_id({"T", uri}, {std::nullopt, {"t:27017"}, true}, uid(1), {}).ok());
  const ino_t before = inode(file());

  auto read = registry().uri_with_current_tls(uid(1));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, uri);
  EXPECT_NE(inode(file()), before);  // rewritten once, with the flag corrected
  EXPECT_FALSE(connections::parse_profiles(read_file(file()))->connections[0].uri_info.uses_tls);
  const ino_t after = inode(file());
  EXPECT_EQ(*registry().uri_with_current_tls(uid(1)), uri);
  EXPECT_EQ(inode(file()), after);  // already right: nothing written

  EXPECT_EQ(*registry().uri_with_current_tls(uid(9)), std::nullopt);
  // A saved string that no longer parses, and a missing secret.
  ASSERT_TRUE(secret_store::store(KeychainStore::kService, uid(1), "t", "mongodb://h:99999").ok());
  EXPECT_EQ(registry().uri_with_current_tls(uid(1)).error(), kInvalidUri);
  ASSERT_TRUE(secret_store::remove(KeychainStore::kService, uid(1)).ok());
  EXPECT_EQ(registry().uri_with_current_tls(uid(1)).error(), kCredentials);
}

TEST_F(ConnectionStoreTest, MatchesEquivalentConnectionStrings) {
  insert(uid(1), "hosts", "mongodb://user:pa%40ss@db.example.test:27017/app");
  insert(uid(2), "two", "mongodb://h1.example.test:27017,h2.example.test:27018/");
  insert(uid(3), "plain", "mongodb://t.example.test/");
  insert(uid(4), "srv", "mongodb+srv://cluster0.example.test/");
  insert(uid(5), "options", "mongodb://o.example.test/?replicaSet=rs0&appName=App&w=majority");
  insert(uid(6), "ipv6", "mongodb://[::1]:27017/");
  insert(uid(7), "socket", "mongodb://%2Ftmp%2Fmongodb-27017.sock/");
  insert(uid(9), "dup-b", "mongodb://dup.example.test/");
  insert(uid(8), "dup-a", "mongodb://dup.example.test/");
  insert(uid(11), "same", "mongodb://same.example.test/");
  insert(uid(10), "same", "mongodb://same.example.test/");

  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"mongodb://user:pa%40ss@DB.Example.TEST/app", uid(1)},
      {"mongodb://user:p%61%40ss@db.example.test:27017/app", uid(1)},  // other percent encoding
      {"mongodb://user:other@db.example.test/app", std::nullopt},      // other password
      {"mongodb://user:pa%40ss@db.example.test/other", std::nullopt},  // other database
      {"mongodb://user:pa%40ss@db.example.test/app?tls=false", std::nullopt},
      {"mongodb://h1.example.test,h2.example.test:27018", uid(2)},
      {"mongodb://h2.example.test:27018,h1.example.test:27017/", std::nullopt},  // order
      {"mongodb://t.example.test/?tls=false", std::nullopt},  // TLS off is not TLS absent
      {"mongodb://t.example.test/?appName=x", std::nullopt},  // present on one side only
      {"mongodb+srv://cluster0.example.test/", uid(4)},
      {"mongodb+srv://cluster0.example.test/?tls=false", std::nullopt},
      {"mongodb+srv://cluster1.example.test/", std::nullopt},
      {"mongodb://o.example.test/?W=majority&appname=App&REPLICASET=rs0", uid(5)},
      {"mongodb://o.example.test/?replicaSet=rs0&appName=app&w=majority", std::nullopt},
      {"mongodb://[0:0:0:0:0:0:0:1]/", uid(6)},
      {"mongodb://%2Ftmp%2F%2Fmongodb-27017.sock", uid(7)},
      {"mongodb://%2Ftmp%2Fmongodb-27018.sock", std::nullopt},
      {"mongodb://dup.example.test", uid(8)},    // the first by name bytes
      {"mongodb://same.example.test", uid(10)},  // equal names: the smaller id
  };
  for (const auto& [candidate, expected] : cases) {
    auto found = registry().matching_uri(candidate);
    ASSERT_TRUE(found.ok()) << candidate << ": " << found.error();
    EXPECT_EQ(*found, expected) << candidate;
  }
  EXPECT_EQ(registry().matching_uri("http://db.example.test").error(), kInvalidUri);
  EXPECT_EQ(registry().matching_uri(" mongodb://t.example.test/").error(), kInvalidUri);
}

TEST_F(ConnectionStoreTest, MatchingCapsTheCandidateBeforeAnySecretIsRead) {
  auto counting = std::make_unique<CountingStore>();
  CountingStore* store = counting.get();
  auto opened = ConnectionRegistry::with_store(dir_.path(), std::move(counting));
  ASSERT_TRUE(opened.ok());
  registry_ = std::move(*opened);
  insert(uid(1), "A", "mongodb://a.example.test/");
  store->calls = 0;

  const std::string head = "mongodb://";
  const std::string tail = "@h.example.test/";
  const std::string at_limit =
      head + std::string(ConnectionRegistry::kMaxCandidateBytes - head.size() - tail.size(), 'u') +
      tail;
  ASSERT_EQ(at_limit.size(), 65536u);
  EXPECT_EQ(registry().matching_uri(at_limit + "x").error(), kInvalidUri);
  EXPECT_EQ(store->calls, 0);
  auto parsed = registry().matching_uri(at_limit);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(*parsed, std::nullopt);
  EXPECT_EQ(store->calls, 1);
  EXPECT_EQ(store->quiet_reads, 1);  // matching never reads with a prompt
  store->calls = 0;
  EXPECT_EQ(registry().matching_uri("mongodb://a.example.test:99999/").error(), kInvalidUri);
  EXPECT_EQ(store->calls, 0);
}

TEST_F(ConnectionStoreTest, MatchingSkipsBrokenStringsAndStopsAtMissingSecrets) {
  insert(uid(1), "a-broken", "not a connection string");
  insert(uid(2), "b-missing", "mongodb://m.example.test/");
  insert(uid(3), "c-target", "mongodb://m.example.test/");
  insert(uid(4), "0-first", "mongodb://first.example.test/");
  // A saved string that no longer parses is passed over.
  EXPECT_EQ(*registry().matching_uri("mongodb://m.example.test"), uid(2));
  ASSERT_TRUE(secret_store::remove(KeychainStore::kService, uid(2)).ok());
  // A missing secret before any match ends the search with the credential error.
  EXPECT_EQ(registry().matching_uri("mongodb://m.example.test").error(), kCredentials);
  EXPECT_EQ(registry().matching_uri("mongodb://nowhere.example.test").error(), kCredentials);
  // A match that comes first in list order is still found.
  EXPECT_EQ(*registry().matching_uri("mongodb://first.example.test"), uid(4));
}

// ------------------------------------------------------------------ validation

TEST(ConnectionUriValidation, SummarisesStandardStrings) {
  struct Case {
    std::string uri;
    ConnectionUriInfo info;
  };
  const Case cases[] = {
      {"mongodb://Host.Example.COM,h2:27018/myDb?tls=true",
       {"myDb", {"host.example.com:27017", "h2:27018"}, true}},
      {"mongodb://Host.Example.COM,h2:27018",
       {std::nullopt, {"host.example.com:27017", "h2:27018"}, false}},
      {"mongodb://admin:p%40ss@127.0.0.1:27019/?authSource=admin&directConnection=true",
       {std::nullopt, {"127.0.0.1:27019"}, false}},
      {"mongodb://[::1],[0:0:0:0:0:0:0:2]:27018,[FE80::A]/",
       {std::nullopt, {"[::1]:27017", "[::2]:27018", "[fe80::a]:27017"}, false}},
      {"mongodb://%2Ftmp%2Fmongodb-27017.sock/admin",
       {"admin", {"/tmp/mongodb-27017.sock"}, false}},
      {"mongodb://h/?ssl=true", {std::nullopt, {"h:27017"}, true}},
      {"mongodb://h/?tlsCAFile=/etc/ca.pem", {std::nullopt, {"h:27017"}, true}},
      {"mongodb://h/?tls=false", {std::nullopt, {"h:27017"}, false}},
      {"mongodb://h/?TLS=TRUE&replicaSet=rs0", {std::nullopt, {"h:27017"}, true}},
  };
  for (const auto& c : cases) {
    auto info = connections::validate_connection_uri(c.uri);
    ASSERT_TRUE(info.ok()) << c.uri;
    EXPECT_EQ(*info, c.info) << c.uri;
  }
  // Nothing of the credential or the options reaches the summary.
  auto info = connections::validate_connection_uri(
      "mongodb://admin:hunter2@h/app?authSource=other&appName=Secretive");
  const std::string json = boost::json::serialize(connections::to_json(*info));
  EXPECT_EQ(json, R"({"database":"app","hosts":["h:27017"],"usesTls":false})");
}

TEST(ConnectionUriValidation, RefusesBadStringsWithOneText) {
  const std::string cases[] = {
      "",
      " mongodb://h/",
      "mongodb://h/ ",
      "http://h/",
      "mongodb://",
      "mongodb://h:99999/",
      "mongodb://h:0x10/",
      "mongodb://h/?connectTimeoutMS=abc",
      "mongodb://h/?readPreference=bogus",
      "mongodb://a,b/?directConnection=true",
      "mongodb://a,b/?loadBalanced=true",
      "mongodb://:pw@h/",
      "mongodb://h/d%2Fb",
      std::string("mongodb://h/\0x", 14),
      "mongodb+srv://example.test/",
      "mongodb+srv://a.example.test:27017/",
      "mongodb+srv://a.example.test,b.example.test/",
      "mongodb+srv://a.example.test/?directConnection=true",
  };
  for (const auto& uri : cases) {
    auto info = connections::validate_connection_uri(uri);
    ASSERT_FALSE(info.ok()) << uri;
    EXPECT_EQ(info.error(), kInvalidUri) << uri;
  }
}

TEST(ConnectionSummaryJson, ANameOverTheBoundIsSentCutAndMarked) {
  struct Case {
    std::string name;
    std::string sent;
    bool cut;
  };
  std::string accents;
  for (int n = 0; n < 200; ++n) accents += "\u00e9";
  const std::vector<Case> cases = {
      {std::string(200, 'a'), std::string(200, 'a'), false},
      {std::string(201, 'a'), std::string(200, 'a') + "\u2026", true},
      // Characters, not bytes: a name of 200 two-byte characters is whole.
      {accents, accents, false},
      {accents + "x", accents + "\u2026", true},
      // A name of 10 MiB, as an earlier version could save.
      {std::string(10 << 20, 'n'), std::string(200, 'n') + "\u2026", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    ConnectionSummary summary{"00000000-0000-4000-8000-000000000001",
                              c.name,
                              {std::nullopt, {"h:27017"}, false},
                              std::nullopt};
    const boost::json::object json = connections::to_json(summary);
    EXPECT_EQ(json.at("name").as_string(), c.sent);
    EXPECT_EQ(json.contains("nameCut"), c.cut);
    if (c.cut) {
      EXPECT_EQ(json.at("nameCut"), true);
    }
  }
}

// "mongodb://" and `hosts` short host names, then `rest`.
std::string with_hosts(std::size_t hosts, const std::string& rest = "/") {
  std::string uri = "mongodb://";
  for (std::size_t n = 0; n < hosts; ++n) uri += (n ? ",h" : "h") + std::to_string(n % 10);
  return uri + rest;
}

TEST(ConnectionUriValidation, BoundsLengthAndHostsBeforeTheParser) {
  const std::string too_long = "Connection string exceeds 64 KiB.";
  const std::string too_many = "Connection string lists more than 1,000 hosts.";
  const std::string padded = "mongodb://u:" + std::string(65536 - 15, 'p') + "@h/";
  ASSERT_EQ(padded.size(), 65536u);
  struct Case {
    std::string what;
    std::string uri;
    std::string expected;  // "ok" when within the bounds
  };
  const std::vector<Case> cases = {
      {"64 KiB", padded, "ok"},
      {"64 KiB and a byte", padded + "d", too_long},
      {"1,000 hosts", with_hosts(1000), "ok"},
      {"1,001 hosts", with_hosts(1001), too_many},
      {"1,001 hosts, no path", with_hosts(1001, ""), too_many},
      {"1,001 hosts after a user", "mongodb://u:p@" + with_hosts(1001).substr(10), too_many},
      {"1,001 hosts before options", with_hosts(1001, "?replicaSet=rs"), too_many},
      {"100,000 hosts", with_hosts(100000), too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto info = connections::validate_connection_uri(c.uri);
    EXPECT_EQ(info ? "ok" : info.error(), c.expected);
    auto tls = connections::uri_uses_tls(c.uri);
    EXPECT_EQ(tls ? "ok" : tls.error(), c.expected);
  }
  // Commas after the path are options, not hosts; commas of a user count,
  // which only ever counts more.
  EXPECT_EQ(connections::listed_hosts("mongodb://a,b,c/x?w=1,2"), 3u);
  EXPECT_EQ(connections::listed_hosts("mongodb://a,b?w=1,2"), 2u);
  EXPECT_EQ(connections::listed_hosts("mongodb://u:p,q@a,b?w=1,2"), 3u);
  EXPECT_EQ(connections::listed_hosts("mongodb+srv://c0.example.test/"), 1u);
}

TEST(ConnectionUriValidation, ResolvesSrvStringsThroughDns) {
  VELNOR_NEEDS(test::DnsServer::program(), "dnsmasq is not installed");
  test::ScratchDir work;
  test::DnsServer dns(work.path(),
                      {
                          "--srv-host=_mongodb._tcp.c0.example.test,node-b.example.test,27018,0,5",
                          "--srv-host=_mongodb._tcp.c0.example.test,Node-A.example.test,27017,0,10",
                          "--txt-record=c0.example.test,authSource=admin&replicaSet=rs0",
                          "--srv-host=_custom._tcp.c0.example.test,node-c.example.test,27020",
                          "--srv-host=_mongodb._tcp.lb.example.test,lb-1.example.test,27017",
                          "--txt-record=lb.example.test,loadBalanced=true",
                          "--srv-host=_mongodb._tcp.lb2.example.test,lb-1.example.test,27017",
                          "--srv-host=_mongodb._tcp.lb2.example.test,lb-2.example.test,27017",
                          "--txt-record=lb2.example.test,loadBalanced=true",
                          "--srv-host=_mongodb._tcp.evil.example.test,node.attacker.test,27017",
                          "--srv-host=_mongodb._tcp.bare.example.test,example.test,27017",
                          "--srv-host=_mongodb._tcp.twotxt.example.test,n.example.test,27017",
                          "--txt-record=twotxt.example.test,authSource=a",
                          "--txt-record=twotxt.example.test,replicaSet=b",
                          "--srv-host=_mongodb._tcp.badtxt.example.test,n.example.test,27017",
                          "--txt-record=badtxt.example.test,tls=false",
                          "--srv-host=_mongodb._tcp.notxt.example.test,n.example.test,27017",
                      });
  ASSERT_TRUE(dns.ready());
  const auto resolver = dns.resolver();

  struct Case {
    std::string uri;
    std::optional<ConnectionUriInfo> info;  // nullopt: refused
  };
  const std::vector<std::string> both = {"node-a.example.test:27017", "node-b.example.test:27018"};
  const Case cases[] = {
      {"mongodb+srv://c0.example.test/app", ConnectionUriInfo{"app", both, true}},
      {"mongodb+srv://user:pw@C0.Example.TEST/?tls=false",
       ConnectionUriInfo{std::nullopt, both, false}},
      {"mongodb+srv://c0.example.test/?srvServiceName=custom",
       ConnectionUriInfo{std::nullopt, {"node-c.example.test:27020"}, true}},
      {"mongodb+srv://notxt.example.test/",
       ConnectionUriInfo{std::nullopt, {"n.example.test:27017"}, true}},
      {"mongodb+srv://lb.example.test/",
       ConnectionUriInfo{std::nullopt, {"lb-1.example.test:27017"}, true}},
      {"mongodb+srv://missing.example.test/", std::nullopt},  // no such name
      {"mongodb+srv://lb2.example.test/", std::nullopt},      // load balanced, two hosts
      {"mongodb+srv://evil.example.test/", std::nullopt},     // target outside the domain
      {"mongodb+srv://bare.example.test/", std::nullopt},     // target is the domain itself
      {"mongodb+srv://twotxt.example.test/", std::nullopt},   // two TXT records
      {"mongodb+srv://badtxt.example.test/", std::nullopt},   // option not allowed in TXT
      {"mongodb+srv://c0.example.test/?srvMaxHosts=1", std::nullopt},  // TXT replicaSet
  };
  for (const auto& c : cases) {
    auto info = connections::validate_connection_uri(c.uri, resolver);
    if (c.info) {
      ASSERT_TRUE(info.ok()) << c.uri;
      EXPECT_EQ(*info, *c.info) << c.uri;
    } else {
      ASSERT_FALSE(info.ok()) << c.uri;
      EXPECT_EQ(info.error(), kInvalidUri) << c.uri;
    }
  }
  // srvMaxHosts picks that many of the answer's servers.
  auto some = connections::validate_connection_uri(
      "mongodb+srv://notxt.example.test/?srvMaxHosts=1", resolver);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->hosts.size(), 1u);
}

TEST(ConnectionUriValidation, ADnsServerThatDoesNotAnswerIsAFailedLookup) {
  // Nothing listens on this port: the lookup times out and the string is refused.
  dns::Resolver silent{dns::Resolver::Server{"127.0.0.1", test::free_udp_port()}};
  auto info = connections::validate_connection_uri("mongodb+srv://c0.example.test/", silent);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), kInvalidUri);
}

}  // namespace
}  // namespace velnor
