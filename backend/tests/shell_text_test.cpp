// The text work of a MongoDB Shell run: redaction of the run's secrets in
// text and values, the member connection string, the bootstrap, the framing
// of returned documents and the rendered output, and the member list read
// from hello replies built here (the test server has no passive members or
// arbiters).
#include "db/shell_text.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "connections_support.hpp"
#include "db/backups.hpp"
#include "db/native.hpp"
#include "db/shell.hpp"
#include "spellings_support.hpp"

namespace velnor::shell {
namespace {

driver::Document doc(std::string_view json) {
  auto parsed = driver::Document::from_json(json);
  EXPECT_TRUE(parsed) << json;
  return parsed ? std::move(*parsed) : driver::Document();
}

ParsedOptions credential(std::optional<std::string> user, std::optional<std::string> password,
                         std::optional<std::string> source = std::nullopt, bool tls = false) {
  return ParsedOptions{std::move(user), std::move(password), std::move(source), tls, true};
}

TEST(ShellEncode, KeepsUnreservedBytesAndEncodesTheRestInUpperCase) {
  EXPECT_EQ(encode("aZ0-._~"), "aZ0-._~");
  EXPECT_EQ(encode("p@ss:w/rd é"), "p%40ss%3Aw%2Frd%20%C3%A9");
  EXPECT_EQ(encode(""), "");
}

TEST(ShellRedact, EverySecretInEitherFormAndWholeStringsAsOne) {
  const std::string password = "s3cr@t/pw";
  const std::string saved = "mongodb://alice:" + encode(password) + "@db.example:27017/app";
  const std::string effective =
      "mongodb://alice:" + encode(password) +
      "@m1:27017/app?directConnection=true&readPreference=secondaryPreferred";
  const Secrets secrets(saved, effective, credential("alice", password));
  struct Row {
    std::string text;
    std::string expected;
  } rows[] = {
      {"uri " + saved + " end", "uri [redacted] end"},
      {effective, "[redacted]"},
      {"pw=" + password + ";", "pw=[redacted];"},
      {"pw=" + encode(password) + ";", "pw=[redacted];"},
      {"user alice and alice", "user [redacted] and [redacted]"},
      {"", ""},
      {"nothing secret", "nothing secret"},
  };
  for (const auto& row : rows) EXPECT_EQ(secrets.redact(row.text), row.expected) << row.text;

  // A user name without a password is still redacted in both forms; a
  // string without credentials redacts only the two connection strings.
  const Secrets no_password("mongodb://b%20ob@h/", "mongodb://b%20ob@h/",
                            credential("b ob", std::nullopt));
  EXPECT_EQ(no_password.redact("b ob b%20ob mongodb://b%20ob@h/"),
            "[redacted] [redacted] [redacted]");
  const Secrets none("mongodb://h:1/", "mongodb://h:1/", ParsedOptions{});
  EXPECT_EQ(none.entries(), std::vector<std::string>{"mongodb://h:1/"});
  EXPECT_EQ(none.redact("at mongodb://h:1/ h:1"), "at [redacted] h:1");

  // Longest first with equal lengths in their order, repeats dropped; the
  // password as the string writes it is matched as it stands too.
  const Secrets order("mongodb://u:pp@h/", "mongodb://u:pp@h/", credential("u", "pp"));
  EXPECT_EQ(order.entries(), (std::vector<std::string>{"mongodb://u:pp@h/", "pp"}));
}

// Every "%" escape with its hexadecimal digits in lower case, or in upper
// case; those of an escape encoded again ("%253A") too.
std::string escapes_in(std::string text, bool upper) {
  for (std::size_t at = 0; at + 2 < text.size(); ++at) {
    if (text[at] != '%') continue;
    std::size_t digits = at + 1;
    while (text.compare(digits, 2, "25") == 0 && digits + 3 < text.size() &&
           std::isxdigit(static_cast<unsigned char>(text[digits + 2])) &&
           std::isxdigit(static_cast<unsigned char>(text[digits + 3]))) {
      digits += 2;
    }
    for (std::size_t i = digits; i <= digits + 1; ++i) {
      text[i] = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(text[i]))
                                        : std::tolower(static_cast<unsigned char>(text[i])));
    }
  }
  return text;
}

// What the tools' messages keep of one failed line holding `text`.
std::string tool_says(const Secrets& secrets, const std::string& text) {
  backups::ToolOutput said(secrets);
  said.append("2024-05-01T10:00:00.000+0000\tFailed: cannot log in with " + text + " (error)\n");
  return said.messages();
}

// The password in every spelling a script or a tool can give it, each taken
// from the string as the user saved it: as written there, decoded, and
// percent-encoded in upper, lower or mixed case; from the shell's output
// (text and returned documents) and from the tools' messages alike.
TEST(ShellRedact, ThePasswordInEverySpellingFromShellOutputAndToolMessages) {
  struct Row {
    std::string written;  // in the saved string
    std::string decoded;
    std::string mixed;  // escapes in mixed case
  } rows[] = {
      {"S3cret%40Pass!", "S3cret@Pass!", "S3cret%40Pass%21"},
      {"s3cret%2fword", "s3cret/word", "s3cret%2Fword"},
      {"p%c3%a9%3a%2b%7e", "p\xC3\xA9:+~", "p%C3%a9%3A%2b%7E"},
  };
  for (const auto& row : rows) {
    const std::string saved = "mongodb://appuser:" + row.written + "@db.example:27017/app";
    const std::string member = "mongodb://appuser:" + row.written +
                               "@m1.example:27017/app?directConnection=true&"
                               "readPreference=secondaryPreferred";
    const Secrets secrets = Secrets::of_saved(saved, member);
    const std::string forms[] = {row.written,         row.decoded,
                                 encode(row.decoded), escapes_in(encode(row.decoded), false),
                                 row.mixed,           escapes_in(row.written, true)};
    for (const auto& form : forms) {
      SCOPED_TRACE(row.written + " as " + form);
      // A script printing the string's first part: db.getMongo()._uri.split("@")[0].
      EXPECT_EQ(secrets.redact("mongodb://appuser:" + form), "mongodb://[redacted]:[redacted]");
      EXPECT_EQ(secrets.redact("pw=" + form + ";"), "pw=[redacted];");
      std::vector<RawSegment> raw;
      raw.push_back(RawSegment{false, "password " + form + "\n", {}, false, false});
      std::vector<driver::Document> returned;
      returned.push_back(
          doc(R"({"p": )" + boost::json::serialize(boost::json::string(form)) + "}"));
      raw.push_back(RawSegment{true, {}, std::move(returned), true, false});
      const Rendered rendered = render_output(raw, "at " + form + "\n", secrets);
      EXPECT_EQ(rendered.output,
                "password [redacted]\n{\n  \"p\": \"[redacted]\"\n}\nat [redacted]\n");
      EXPECT_EQ(tool_says(secrets, form), "Failed: cannot log in with [redacted] (error)");
    }
  }
}

using test::characters;
using test::hex;
using test::js_escape;
using test::json_inner;
using test::shell_inner;

// Every character, or only those outside ASCII, as "\u" and four digits (a
// UTF-16 surrogate pair above them); with `below_256`, those below U+0100
// as "\x" and two digits instead.
std::string escaped_inner(std::string_view text, bool every, bool below_256 = false) {
  std::string out;
  for (const auto& [c, bytes] : characters(text)) {
    if (!every && c < 0x80) {
      out += bytes;
    } else if (below_256 && c < 0x100) {
      out += "\\x" + hex(c, 2);
    } else if (c < 0x10000) {
      out += "\\u" + hex(c, 4);
    } else {
      out += "\\u" + hex(0xD800 + ((c - 0x10000) >> 10), 4) + "\\u" +
             hex(0xDC00 + ((c - 0x10000) & 0x3FF), 4);
    }
  }
  return out;
}

// A form's encoding: a space as "+" instead of "%20".
std::string plus_for_space(std::string text) {
  for (std::size_t at = text.find("%20"); at != std::string::npos; at = text.find("%20", at)) {
    text.replace(at, 3, "+");
  }
  return text;
}

std::string slash_escaped(std::string text) {
  for (std::size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2)) {
    text.insert(at, 1, '\\');
  }
  return text;
}

// Passwords holding a double quote, a backslash, a slash, a space, a letter
// outside ASCII and a character outside the Basic Multilingual Plane, in
// every spelling a script, JSON, a URL or a tool gives them, and the
// connection string that holds them likewise: none of it is shown, and the
// quotes around a string stay. Text that only resembles a secret stays.
TEST(ShellRedact, EverySpellingOfJsonTheShellAndUrlsIsRedacted) {
  const std::string passwords[] = {
      "Qu\"ote\\pw9",
      "Back\\slash1",
      "sl/ash pw 4",
      "Gr\xC3\xBCn \xF0\x9F\x94\x91\"/x",
      // Letters outside ASCII, below U+0100 and above, and an emoji.
      "\xC5\x81\xC3\xB3"
      "d\xC5\xBA \xC3\x9Cn\xC3\xAF"
      "9",
      "Gr\xC3\xBC\xC3\x9F"
      "e1",
      "key\xF0\x9F\x94\x91pw2",
  };
  struct Spelling {
    const char* name;
    std::string quote;  // around the spelling, and around the mark
    std::string (*inner)(std::string_view);
  };
  const std::vector<Spelling> spellings = {
      {"as it is", "", [](std::string_view p) { return std::string(p); }},
      {"JSON.stringify", "\"", json_inner},
      {"the shell's display", "'", shell_inner},
      {"JSON.stringify shown by the shell", "'",
       [](std::string_view p) { return shell_inner(json_inner(p)); }},
      {"JSON.stringify twice", "\"", [](std::string_view p) { return json_inner(json_inner(p)); }},
      {"every character as \\u", "\"", [](std::string_view p) { return escaped_inner(p, true); }},
      {"beyond ASCII as \\u", "\"", [](std::string_view p) { return escaped_inner(p, false); }},
      {"as \\x where it can", "'", [](std::string_view p) { return escaped_inner(p, true, true); }},
      {"slashes escaped", "\"", [](std::string_view p) { return slash_escaped(json_inner(p)); }},
      {"percent-encoded", "", [](std::string_view p) { return encode(p); }},
      {"percent-encoded, lower case", "",
       [](std::string_view p) { return escapes_in(encode(p), false); }},
      {"percent-encoded twice", "", [](std::string_view p) { return encode(encode(p)); }},
      {"percent-encoded twice, lower case", "",
       [](std::string_view p) { return escapes_in(encode(encode(p)), false); }},
      {"a space as +", "", [](std::string_view p) { return plus_for_space(encode(p)); }},
      {"a space as + encoded again", "",
       [](std::string_view p) { return encode(plus_for_space(encode(p))); }},
      {"JSON.stringify percent-encoded", "",
       [](std::string_view p) { return encode(json_inner(p)); }},
      {"escape()", "", js_escape},
      {"escape() twice", "", [](std::string_view p) { return js_escape(js_escape(p)); }},
      {"escape() percent-encoded", "", [](std::string_view p) { return encode(js_escape(p)); }},
      {"percent-encoded, then escape()", "",
       [](std::string_view p) { return js_escape(encode(p)); }},
      {"escape() of JSON.stringify", "",
       [](std::string_view p) { return js_escape(json_inner(p)); }},
      {"escape() shown by the shell", "'",
       [](std::string_view p) { return shell_inner(js_escape(p)); }},
      {"JSON.stringify of escape() of JSON.stringify", "\"",
       [](std::string_view p) { return json_inner(js_escape(json_inner(p))); }},
  };
  for (const auto& password : passwords) {
    const std::string saved =
        "mongodb://walker:" + encode(password) + "@db.example:27017/app?authSource=admin";
    const std::string member = "mongodb://walker:" + encode(password) +
                               "@m1.example:27017/app?authSource=admin&directConnection=true";
    const Secrets secrets = Secrets::of_saved(saved, member);
    for (const auto& spelling : spellings) {
      SCOPED_TRACE(std::string(spelling.name) + ": " + password);
      const std::string form = spelling.quote + spelling.inner(password) + spelling.quote;
      const std::string shown = spelling.quote + std::string(kRedacted) + spelling.quote;
      EXPECT_EQ(secrets.redact("pw=" + form + ";"), "pw=" + shown + ";");
      EXPECT_EQ(tool_says(secrets, form), "Failed: cannot log in with " + shown + " (error)");
    }

    // The connection strings, as saved and decoded, in the same spellings:
    // each one mark as a whole.
    const std::string decoded =
        "mongodb://walker:" + password + "@db.example:27017/app?authSource=admin";
    for (const std::string& uri : {saved, member, decoded}) {
      for (const auto& spelling : spellings) {
        SCOPED_TRACE(std::string(spelling.name) + ": " + uri);
        const std::string form = spelling.quote + spelling.inner(uri) + spelling.quote;
        const std::string shown = spelling.quote + std::string(kRedacted) + spelling.quote;
        EXPECT_EQ(secrets.redact("uri " + form + " end"), "uri " + shown + " end");
        EXPECT_EQ(tool_says(secrets, form), "Failed: cannot log in with " + shown + " (error)");
      }
    }

    // The string as the shell rewrites it (db.getMongo()._uri), passed
    // through encodeURIComponent once and twice: the user name in its place
    // and the password are redacted, the rest stays.
    const std::string head = "mongodb://";
    const std::string tail = "@127.0.0.1:27017/app?directConnection=true&appName=mongosh+2.3.1";
    const std::string rewritten = head + "walker:" + encode(password) + tail;
    for (int times = 1; times <= 2; ++times) {
      SCOPED_TRACE(std::to_string(times) + " times: " + rewritten);
      const auto encoded = [times](const std::string& text) {
        return times == 1 ? encode(text) : encode(encode(text));
      };
      const std::string shown = encoded(head) + std::string(kRedacted) + encoded(":") +
                                std::string(kRedacted) + encoded(tail);
      EXPECT_EQ(secrets.redact(encoded(rewritten)), shown);
      EXPECT_EQ(secrets.redact(escapes_in(encoded(rewritten), false)), escapes_in(shown, false));
    }

    // What is not the secret stays: the password's first part, its letters
    // alone, other escapes, and the user name inside a longer word however
    // it is spelled.
    const std::string kept[] = {
        "pw=" + password.substr(0, password.size() - 1) + ";",
        "\"" + json_inner(password.substr(1)) + "\"",
        encode(password.substr(0, password.size() - 1)),
        R"({"a":"x\"y\\z\/"} 100% done %41 \x41 \u0041 a+b)",
        "nightwalker: walkers sidewalker%3Ax mongodb%3A%2F%2Fnightwalker%3Ax",
        "%2F%2Fwalkers%3Ax %252F%252Fsleepwalker%2540h \\/\\/walker_x:",
        js_escape(password.substr(0, password.size() - 1)),
        js_escape(password.substr(0, password.size() - 1) + "8"),
        // Escapes that read as letters outside ASCII, none of them the
        // password's: a Latin-1 "%XX", "%uXXXX", a surrogate pair, one half
        // of a pair alone, the UTF-8 of a letter.
        "%FC%DF %u0141%u00F3 %uD83D%uDD12 %uD83D %uDD11 %C3%BC%C3%9F %u%FG %uZZZZ",
    };
    for (const auto& text : kept) {
      SCOPED_TRACE(text);
      EXPECT_EQ(secrets.redact(text), text);
    }
  }
}

// What JavaScript's escape() printed of three passwords in the shell, as it
// printed it: each is redacted, in the shell's output and the tools'
// messages.
TEST(ShellRedact, WhatEscapePrintedOfAPasswordOutsideAsciiIsRedacted) {
  const struct {
    std::string password;
    std::string printed;
  } rows[] = {
      {"\xC5\x81\xC3\xB3"
       "d\xC5\xBA \xC3\x9Cn\xC3\xAF"
       "9",
       "%u0141%F3d%u017A%20%DCn%EF9"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e1",
       "Gr%FC%DFe1"},
      {"key\xF0\x9F\x94\x91pw2", "key%uD83D%uDD11pw2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.printed);
    const std::string saved = "mongodb://walker:" + encode(row.password) + "@db.example:27017/app";
    const Secrets secrets = Secrets::of_saved(saved, saved);
    EXPECT_EQ(secrets.redact("pw=" + row.printed + ";"), "pw=[redacted];");
    EXPECT_EQ(tool_says(secrets, row.printed), "Failed: cannot log in with [redacted] (error)");
  }
}

// A password made of an escape character against a mebibyte that spells it
// over and over, in escapes of one kind or of several: the whole run is
// marks, up to a tail too short to hold the password in any spelling. (How
// fast this is, the benchmark tells.)
TEST(ShellRedact, AMebibyteOfEscapesAgainstAPasswordOfThemIsRedactedWhole) {
  const std::string password(30, '\\');
  const std::string saved = "mongodb://walker:" + encode(password) + "@db.example:27017/app";
  const Secrets secrets = Secrets::of_saved(saved, saved);
  const std::string pieces[] = {"%5C", "\\", "%5C\\\\%255C\\u005C%5c%5C%5C"};
  for (const auto& piece : pieces) {
    SCOPED_TRACE(piece);
    std::string run;
    while (run.size() < (1u << 20)) run += piece;
    const std::string shown = secrets.redact("pw=" + run + ";");
    std::string marks = "pw=";
    while (shown.compare(marks.size(), kRedacted.size(), kRedacted) == 0) marks += kRedacted;
    ASSERT_GT(marks.size(), 3u) << shown.substr(0, 200);
    ASSERT_TRUE(shown.ends_with(";"));
    const std::string tail = shown.substr(marks.size(), shown.size() - marks.size() - 1);
    EXPECT_EQ(tail.find(kRedacted), std::string::npos) << tail;
    EXPECT_LT(tail.size(), secrets.longest()) << tail;
    EXPECT_EQ(secrets.redact(tail), tail);
  }
}

// The user name is redacted where it stands as a word of its own, the
// credential's place in a connection string among them, and nowhere inside
// another word, so that the shell's and the tools' own words stay readable.
// A dot or a hyphen between letters joins a word ("admin.system.users").
TEST(ShellRedact, TheUserNameOnlyAsAWholeWord) {
  struct Row {
    std::string user;  // as written in the saved string
    std::string text;
    std::string shown;
  } rows[] = {
      {"e", "error: authentication failed", "error: authentication failed"},
      {"e", "user e failed; mongodb://e:[x]", "user [redacted] failed; mongodb://[redacted]:[x]"},
      {"e", "e-mail, e.g. 'e'", "e-mail, e.g. '[redacted]'"},
      {"admin", "authentication failed on database admin",
       "authentication failed on database [redacted]"},
      {"admin", "administrator readmin admin_x admin.system.users sysadmin",
       "administrator readmin admin_x admin.system.users sysadmin"},
      {"admin", "(admin) 'admin'. admin", "([redacted]) '[redacted]'. [redacted]"},
      {"app.user", "user app.user failed.", "user [redacted] failed."},
      {"app.user", "myapp.user app.users app.user.x", "myapp.user app.users app.user.x"},
      {"app.user", "app%2Euser:app%2euser", "[redacted]:[redacted]"},
      {"a-b", "a-b-c x-a-b (a-b)", "a-b-c x-a-b ([redacted])"},
      {"j%C3%B6rg", "j\xC3\xB6rg j%c3%b6rg j\xC3\xB6rgen", "[redacted] [redacted] j\xC3\xB6rgen"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.user + ": " + row.text);
    const std::string saved = "mongodb://" + row.user + ":pw7%21@h:27017/";
    const Secrets secrets = Secrets::of_saved(saved, saved);
    EXPECT_EQ(secrets.redact(row.text), row.shown);
    EXPECT_EQ(tool_says(secrets, row.text), "Failed: cannot log in with " + row.shown + " (error)");
  }
}

TEST(ShellRedact, ValuesRedactStringsPatternsAndFieldNamesOnly) {
  const Secrets secrets("mongodb://alice:pw@h/", "mongodb://alice:pw@h/",
                        credential("alice", "pw"));
  auto source = doc(R"({"alice": "x alice", "n": 5, "d": {"$date": 0},
      "r": {"$regularExpression": {"pattern": "^pw", "options": "i"}},
      "a": ["pw", {"alice": 1}], "alice": 2})");
  auto converted = native::from_native(source.get());
  ASSERT_TRUE(converted) << converted.error();
  auto redacted = secrets.redact_value(*converted);
  auto expected = native::from_native(doc(R"({"[redacted]": "x [redacted]", "n": 5,
      "d": {"$date": 0}, "r": {"$regularExpression": {"pattern": "^[redacted]", "options": "i"}},
      "a": ["[redacted]", {"[redacted]": 1}], "[redacted]": 2})")
                                          .get());
  ASSERT_TRUE(expected);
  EXPECT_EQ(redacted, *expected);
}

TEST(ShellDirectUri, MemberStringsKeepUserPathAndOrdinaryOptions) {
  struct Row {
    std::string saved;
    std::string member;
    ParsedOptions options;
    std::string expected;
  } rows[] = {
      {"mongodb+srv://u:p%40@cluster.example/app?appName=x&replicaSet=rs0", "m1.example:27017",
       credential("u", "p@", std::nullopt, true),
       "mongodb://u:p%40@m1.example:27017/app?appName=x&tls=true&directConnection=true&"
       "readPreference=secondaryPreferred"},
      {"mongodb+srv://u:p@cluster.example/app?appName=x&replicaSet=rs0", "m1.example:27017",
       credential("u", "p", "ad min", true),
       "mongodb://u:p@m1.example:27017/app?appName=x&authSource=ad%20min&tls=true&"
       "directConnection=true&readPreference=secondaryPreferred"},
      {"mongodb+srv://cluster.example/?TLS=false&ReadPreference=primary&readPreferenceTags=a:b",
       "m2:1", ParsedOptions{std::nullopt, std::nullopt, std::nullopt, false, false},
       "mongodb://m2:1/?TLS=false&directConnection=true&readPreference=secondaryPreferred"},
      {"mongodb://a:1,b:2", "b:2", ParsedOptions{},
       "mongodb://b:2/?directConnection=true&readPreference=secondaryPreferred"},
      {"mongodb://us%3Aer:pw@a:1,b:2", "a:1", credential("us:er", "pw"),
       "mongodb://us%3Aer:pw@a:1/?directConnection=true&readPreference=secondaryPreferred"},
      {"mongodb://a:1/db?authSource=x&&directConnection=false&loadBalanced=false&srvMaxHosts=2&"
       "srvServiceName=s&maxStalenessSeconds=90&w=1",
       "a:1", credential("u", "p", "other"),
       "mongodb://a:1/db?authSource=x&w=1&directConnection=true&readPreference=secondaryPreferred"},
  };
  for (const auto& row : rows) {
    auto uri = direct_uri(row.saved, row.member, row.options);
    ASSERT_TRUE(uri) << row.saved << ": " << uri.error();
    EXPECT_EQ(*uri, row.expected) << row.saved;
  }
  for (const char* member : {"", "a b:1", "a/b", "a?b", "a#b", "u@a", "a\\b", "a\u00a0b"}) {
    auto refused = direct_uri("mongodb://a:1/", member, {});
    ASSERT_FALSE(refused) << member;
    EXPECT_EQ(refused.error(), "Invalid replica-set member.");
  }
  auto no_scheme = direct_uri("localhost:27017", "a:1", {});
  ASSERT_FALSE(no_scheme);
  EXPECT_EQ(no_scheme.error(), "Invalid connection URI.");
}

TEST(ShellBootstrap, ConnectLineThenTheHookThenTheRunnerWithTheScript) {
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  const std::string key = "fedcba9876543210fedcba9876543210";
  const std::string script = "print(\"NONCE SCRIPT PARSER\")\n  .x\\y";
  const std::string text = bootstrap("mongodb://u:p\"q@h:1/", "my\"db", nonce, key, script);
  const std::string first = text.substr(0, text.find('\n') + 1);
  EXPECT_EQ(
      first,
      "try { globalThis.db = connect(\"mongodb://u:p\\\"q@h:1/\").getSiblingDB(\"my\\\"db\"); "
      "} catch (_) { print('Could not connect mongosh to the selected target. Check "
      "authentication, TLS and network settings.'); quit(1); }\n");
  const std::string rest = text.substr(first.size());
  const std::size_t runner = rest.find("((module) => {\n");
  ASSERT_NE(runner, std::string::npos);
  const std::string hook = rest.substr(0, runner);
  EXPECT_EQ(hook.find("NONCE"), std::string::npos);
  EXPECT_NE(hook.find("'\\u0002' + \"" + nonce + "\" + ':'"), std::string::npos);
  EXPECT_TRUE(hook.starts_with("(() => { try {\n"));
  EXPECT_TRUE(hook.ends_with("} catch (_) {} })();\n"));
  EXPECT_EQ(std::count(hook.begin(), hook.end(), '\n'),
            std::count(hook_script().begin(), hook_script().end(), '\n'));
  // The runner's file as it stands, then its call with one JSON object: the
  // script as a string literal (the words of the code inside it left alone),
  // the key of its marks (not the frames' nonce, which the output shows) and
  // the parser.
  const std::string call =
      "((module) => {\n" + std::string(runner_source()) +
      "\nreturn module.exports;\n})({ exports: {} }).start(globalThis, { \"source\": "
      "\"print(\\\"NONCE SCRIPT PARSER\\\")\\n  .x\\\\y\", \"mark\": \"" +
      key + "\", \"parser\": ";
  const std::string tail = rest.substr(runner);
  ASSERT_TRUE(tail.starts_with(call));
  ASSERT_TRUE(tail.ends_with(" });\n"));
  const std::string parser = tail.substr(call.size(), tail.size() - call.size() - 5);
  EXPECT_EQ(boost::json::parse(parser).as_string(), parser_source());
  EXPECT_EQ(tail.find(nonce), std::string::npos);
  EXPECT_EQ(hook.find(key), std::string::npos);
  EXPECT_NE(runner_source().find("module.exports = { start"), std::string::npos);
  EXPECT_TRUE(parser_source().starts_with("(function (global, factory) {"));
}

// The mark the runner writes when none of the script ran, or when it stopped
// at an uncaught error: taken out of the output, its kind and line give the
// run's message. Anything else that looks like it stays in the output, a
// second mark with the key too (the runner writes one; the key is its own
// until then).
TEST(ShellRunnerMark, TheMarkIsTakenOutAndGivesTheMessage) {
  const std::string n = "00000000000000000000000000000001";
  const std::string mark = "\x02" + n + "#";
  const std::string unfinished2 =
      "The script ends inside an unfinished statement that begins on line 2; none of the "
      "script ran. Look for a missing closing bracket, parenthesis or quote.";
  const std::string syntax12 =
      "The script has a syntax error in the statement that begins on line 12; none of the "
      "script ran. Look there for a misspelt word or a missing or extra bracket, comma or "
      "quote.";
  const std::string cannot =
      "This mongosh cannot run a script as a whole, so none of it ran. Set the executable of a "
      "current MongoDB Shell in Settings.";
  const std::string uncaught = "(uncaught)";
  struct Row {
    std::string output;
    std::optional<std::string> message;
    std::string left;
    std::size_t line = 0;
  } rows[] = {
      {"SyntaxError: Unexpected token (3:0)\n" + mark + "u2\x03", unfinished2,
       "SyntaxError: Unexpected token (3:0)\n", 2},
      {mark + "s12\x03", syntax12, "", 12},
      {mark + "x0\x03", cannot, ""},
      {"a\nUncaught Error: stop\n" + mark + "e7\x03", uncaught, "a\nUncaught Error: stop\n", 7},
      {"plain\n", std::nullopt, "plain\n"},
      {mark + "q1\x03", std::nullopt, mark + "q1\x03"},
      {mark + "u\x03", std::nullopt, mark + "u\x03"},
      {mark + "ux\x03", std::nullopt, mark + "ux\x03"},
      {mark + "u1", std::nullopt, mark + "u1"},
      {"a\n" + mark + "e2\x03" + mark + "s9\x03", uncaught, "a\n" + mark + "s9\x03", 2},
      {"\x02" + std::string(32, '2') + "#u1\x03", std::nullopt,
       "\x02" + std::string(32, '2') + "#u1\x03"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.output);
    std::string output = row.output;
    const auto taken = take_mark(output, n);
    EXPECT_EQ(taken.has_value(), row.message.has_value());
    if (taken) {
      EXPECT_EQ(taken->not_run.value_or(uncaught), *row.message);
      EXPECT_EQ(taken->line, row.line);
    }
    EXPECT_EQ(output, row.left);
  }
}

std::string frame(const std::string& nonce, const std::string& content) {
  return "\x02" + nonce + ":" + content + "\x03";
}

TEST(ShellSplitOutput, FramesBecomeDocumentsAndEverythingElseStaysText) {
  const std::string n = "00000000000000000000000000000001";
  const std::string good = R"({"single":false,"more":true,"documents":[{"a":{"$numberInt":"1"}}]})";
  struct Row {
    std::string output;
    std::vector<std::string> expected;  // "T:" text or "D:" count/single/more
  } rows[] = {
      {"plain\n", {"T:plain\n"}},
      {"", {}},
      {"a" + frame(n, good) + "\nb", {"T:a", "D:1/0/1", "T:\nb"}},
      {frame(n, good) + frame(n, good), {"D:1/0/1", "D:1/0/1"}},
      // Not JSON, a non-document element, a missing flag: content stays as text.
      {"x" + frame(n, "{oops") + "y", {"T:x{oopsy"}},
      {frame(n,
             R"({"single":true,"more":false,"documents":[{"$oid":"0123456789abcdef01234567"}]})"),
       {R"(T:{"single":true,"more":false,"documents":[{"$oid":"0123456789abcdef01234567"}]})"}},
      {frame(n, R"({"single":1,"more":false,"documents":[]})"),
       {R"(T:{"single":1,"more":false,"documents":[]})"}},
      // A start without an end loses only the start.
      {"a\x02" + n + ":rest", {"T:arest"}},
      // Another run's nonce is not a frame.
      {frame("ffffffffffffffffffffffffffffffff", good),
       {frame("ffffffffffffffffffffffffffffffff", good).insert(0, "T:")}},
  };
  for (const auto& row : rows) {
    std::vector<std::string> got;
    for (const auto& segment : split_output(row.output, n)) {
      if (segment.documents) {
        got.push_back("D:" + std::to_string(segment.values.size()) + "/" +
                      std::to_string(segment.single) + "/" + std::to_string(segment.more));
      } else {
        got.push_back("T:" + segment.text);
      }
    }
    EXPECT_EQ(got, row.expected) << row.output;
  }
}

TEST(ShellRenderOutput, TypedDocumentsPrettyTextAndErrorsLast) {
  const Secrets secrets("mongodb://usr:pw@h/", "mongodb://usr:pw@h/", credential("usr", "pw"));
  std::vector<RawSegment> raw;
  raw.push_back(RawSegment{false, "test> pw\n", {}, false, false});
  std::vector<driver::Document> cursor;
  cursor.push_back(doc(R"({"_id": {"$oid": "0123456789abcdef01234567"}, "n": {"$numberLong": "5"},
      "d": {"$date": "2024-01-02T03:04:05.678Z"}, "x": 1.5, "e": {}, "l": []})"));
  cursor.push_back(doc(R"({"s": "pw"})"));
  raw.push_back(RawSegment{true, {}, std::move(cursor), false, true});
  std::vector<driver::Document> one;
  one.push_back(doc(R"({"ok": 1})"));
  raw.push_back(RawSegment{true, {}, std::move(one), true, false});
  std::vector<driver::Document> code;
  code.push_back(doc(R"({"f": {"$code": "function () { return 'pw'; }"}})"));
  raw.push_back(RawSegment{true, {}, std::move(code), true, false});
  raw.push_back(RawSegment{false, "tail\n", {}, false, false});

  const Rendered rendered = render_output(raw, "warn pw\n", secrets);
  EXPECT_EQ(rendered.output,
            "test> [redacted]\n"
            "[\n"
            "  {\n"
            "    \"_id\": {\n"
            "      \"$oid\": \"0123456789abcdef01234567\"\n"
            "    },\n"
            "    \"n\": 5,\n"
            "    \"d\": {\n"
            "      \"$date\": \"2024-01-02T03:04:05.678Z\"\n"
            "    },\n"
            "    \"x\": 1.5,\n"
            "    \"e\": {},\n"
            "    \"l\": []\n"
            "  },\n"
            "  {\n"
            "    \"s\": \"[redacted]\"\n"
            "  }\n"
            "]\n"
            "{\n"
            "  \"ok\": 1\n"
            "}\n"
            "{\n"
            "  \"f\": {\n"
            "    \"$code\": \"function () { return '[redacted]'; }\"\n"
            "  }\n"
            "}\n"
            "tail\n"
            "warn [redacted]\n");
  ASSERT_EQ(rendered.segments.size(), 4u);
  EXPECT_EQ(rendered.segments[0].text, "test> [redacted]\n");
  ASSERT_TRUE(rendered.segments[1].documents);
  EXPECT_FALSE(rendered.segments[1].single);
  EXPECT_TRUE(rendered.segments[1].more);
  ASSERT_EQ(rendered.segments[1].values.size(), 2u);
  EXPECT_EQ(
      bson_value::to_json(rendered.segments[1].values[1]),
      R"({"type":"object","fields":[{"name":"s","value":{"type":"string","value":"[redacted]"}}]})");
  EXPECT_TRUE(rendered.segments[2].documents);
  EXPECT_TRUE(rendered.segments[2].single);
  // The unconvertible document and the text after it join one text segment;
  // standard error comes last.
  EXPECT_FALSE(rendered.segments[3].documents);
  EXPECT_TRUE(rendered.segments[3].text.ends_with("}\ntail\nwarn [redacted]\n"));
}

TEST(ShellTargets, HostsThenPassivesWithoutArbitersOrRepeats) {
  struct Row {
    std::string hello;
    std::string expected;
  } rows[] = {
      {R"({"ismaster": true})", R"({"setName":null,"members":[]})"},
      {R"({"setName": 5, "hosts": ["a:1"]})", R"({"setName":null,"members":[]})"},
      {R"({"setName": "rs", "primary": "b:2", "hosts": ["a:1", "b:2", 7, "a:1"],
          "passives": ["p:3", "b:2"], "arbiters": ["x:9"]})",
       R"({"setName":"rs","members":[{"host":"a:1","role":"secondary"},)"
       R"({"host":"b:2","role":"primary"},{"host":"p:3","role":"secondary"}]})"},
      {R"({"setName": "rs", "hosts": ["a:1", "b:2"]})",
       R"({"setName":"rs","members":[{"host":"a:1","role":"secondary"},)"
       R"({"host":"b:2","role":"secondary"}]})"},
      {R"({"setName": "rs", "hosts": "a:1"})", R"({"setName":"rs","members":[]})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(targets_from_hello(doc(row.hello).get()).to_json(), row.expected) << row.hello;
  }
}

// A member's own string must log in where the saved one does: the driver keeps
// authSource among the credentials (not the options), and a "mongodb+srv://"
// string can take it from its TXT record, where the member string cannot.
TEST(ShellMemberUri, CarriesTheAuthenticationSourceOfTheFullParse) {
  VELNOR_NEEDS(test::DnsServer::program(), "dnsmasq is not installed");
  test::ScratchDir work;
  test::DnsServer dns(work.path(),
                      {"--srv-host=_mongodb._tcp.c0.example.test,node-a.example.test,27017",
                       "--txt-record=c0.example.test,authSource=admin&replicaSet=rs0",
                       "--srv-host=_mongodb._tcp.notxt.example.test,node-a.example.test,27017"});
  ASSERT_TRUE(dns.ready());
  struct Row {
    std::string saved;
    std::optional<std::string> source;
    std::string member_uri;
  };
  const Row rows[] = {
      {"mongodb+srv://u:p@c0.example.test/appdb", "admin",
       "mongodb://u:p@m:1/appdb?authSource=admin&tls=true&directConnection=true&"
       "readPreference=secondaryPreferred"},
      {"mongodb+srv://u:p@c0.example.test/appdb?authSource=other&tls=false", "other",
       "mongodb://u:p@m:1/appdb?authSource=other&tls=false&directConnection=true&"
       "readPreference=secondaryPreferred"},
      {"mongodb+srv://u:p@notxt.example.test/appdb", "appdb",
       "mongodb://u:p@m:1/appdb?authSource=appdb&tls=true&directConnection=true&"
       "readPreference=secondaryPreferred"},
      {"mongodb://u:p@h:1/?authSource=admin", "admin",
       "mongodb://u:p@m:1/?authSource=admin&directConnection=true&"
       "readPreference=secondaryPreferred"},
      {"mongodb://u:p@h:1/", std::nullopt,
       "mongodb://u:p@m:1/?directConnection=true&readPreference=secondaryPreferred"},
      {"mongodb+srv://c0.example.test/appdb", std::nullopt,
       "mongodb://m:1/appdb?tls=true&directConnection=true&readPreference=secondaryPreferred"},
  };
  for (const auto& row : rows) {
    auto options = parse_options(row.saved, dns.resolver());
    ASSERT_TRUE(options) << row.saved;
    EXPECT_EQ(options->auth_source, row.source) << row.saved;
    auto member = direct_uri(row.saved, "m:1", *options);
    ASSERT_TRUE(member) << row.saved;
    EXPECT_EQ(*member, row.member_uri) << row.saved;
  }
  auto unresolved = parse_options("mongodb+srv://u:p@missing.example.test/", dns.resolver());
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), "Could not resolve the saved connection.");
}

}  // namespace
}  // namespace velnor::shell
