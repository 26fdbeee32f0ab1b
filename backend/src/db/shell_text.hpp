// shell_text: the pure text work of a MongoDB Shell run: the secrets a run
// redacts and their redaction in text and in returned values, the connection
// string that sends the shell to one replica-set member, the bootstrap
// script, the cutting of the shell's output at the frames of returned
// documents, and the rendered output of a run.
#pragma once

#include <bson/bson.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/bson_value.hpp"
#include "db/driver.hpp"
#include "result.hpp"

namespace velnor::shell {

inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::string_view kInvalidMember = "Invalid replica-set member.";
inline constexpr std::string_view kInvalidUri = "Invalid connection URI.";
inline constexpr std::string_view kConnectFailedLine =
    "Could not connect mongosh to the selected target. Check authentication, TLS and network "
    "settings.";

// What the driver's parse of the saved connection string tells a run.
struct ParsedOptions {
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> auth_source;
  bool tls = false;
  // Whether the string carries a credential at all.
  bool credential = false;
};

// RFC 3986 percent-encoding of the UTF-8 bytes: unreserved bytes kept, every
// other byte as "%" and two upper-case hexadecimal digits.
std::string encode(std::string_view text);

// The secrets of one run and their redaction: the connection strings as they
// stand and decoded, and the password, in every spelling a URL, JSON, the
// shell's display of a string or a message gives them: percent-encoded (its
// digits in either case), "+" for a space, string-escaped ("\"", "\\", "\/",
// "\uXXXX", "\xXX", "\'", "\n"), as JavaScript's escape() writes them ("%XX"
// of a code point up to U+00FF, "%uXXXX"), and these nested up to three deep.
// The user name, in the same spellings, only where it stands as a whole word
// or in its place in a connection string, so that a short name does not wipe
// the words that hold it.
// Every secret is looked for in every reading at once, as bits side by side,
// so that a redaction's work for each byte of the text is bounded by the
// readings of that place and the secrets' length, never by how long a run of
// escapes it stands in.
class Secrets {
 public:
  Secrets(std::string_view saved_uri, std::string_view effective_uri, const ParsedOptions& options);
  // The credential as the driver's parse of the saved string gives it (no
  // look-ups: the strings themselves are among the secrets).
  static Secrets of_saved(std::string_view saved_uri, std::string_view effective_uri);
  std::string redact(std::string_view text) const;
  // The same, of a text whose first `from` bytes are only there to find the
  // secrets that cross into the rest: only what begins at `from` or later
  // is given, and a secret across `from` as the mark alone.
  std::string redact(std::string_view text, std::size_t from) const;
  // The most bytes one secret can take in a text, in any spelling.
  std::size_t longest() const;
  BsonValue redact_value(const BsonValue& value) const;
  // The connection strings and the password as the saved string writes it,
  // longest first.
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  struct Lanes;
  class Search;

  std::vector<std::string> entries_;
  std::shared_ptr<const Lanes> lanes_;
  std::size_t longest_ = 0;
};

// The connection string of one member: the saved string's user information,
// path and ordinary options, the member in place of the hosts, then a direct
// connection that may read from a secondary.
Result<std::string> direct_uri(std::string_view saved_uri, std::string_view member,
                               const ParsedOptions& options);

// The fixed hook script, before its nonce is put in.
std::string_view hook_script();
// The runner that runs the user's script (backend/shell-runner/runner.js,
// built in as it stands).
std::string_view runner_source();
// The JavaScript parser the runner carries (built in from the runner's
// package).
std::string_view parser_source();
// The bootstrap file's text: the connect line, the hook script (the nonce
// put in), then the runner, called with the user's script, the key of its
// marks and the parser.
std::string bootstrap(std::string_view uri, std::string_view database, std::string_view nonce,
                      std::string_view mark, std::string_view script);

inline constexpr std::string_view kCannotRunWhole =
    "This mongosh cannot run a script as a whole, so none of it ran. Set the executable of a "
    "current MongoDB Shell in Settings.";

// What the runner saw, told by the mark it writes with the run's key and
// a line: none of the script ran (its last statement unfinished, a statement
// the shell refuses, a shell that cannot run a script whole; the line is
// where the statement at fault begins), or the script stopped at an uncaught
// error in the statement that begins on the line.
struct RunnerMark {
  // Why none of the script ran, as the run's message; empty when the script
  // stopped at an uncaught error.
  std::optional<std::string> not_run;
  std::size_t line = 0;
};
// Takes the runner's mark out of the output: the first with the run's key.
// The key is the runner's alone until it writes its one mark; what the
// script may write after it (an exit handler's) is left as text.
std::optional<RunnerMark> take_mark(std::string& output, std::string_view key);
std::string unfinished_message(std::size_t line);
std::string syntax_error_message(std::size_t line);

// One piece of the shell's standard output.
struct RawSegment {
  bool documents = false;
  std::string text;
  std::vector<driver::Document> values;
  bool single = false;
  bool more = false;
};

std::vector<RawSegment> split_output(std::string_view output, std::string_view nonce);
// Each element read as canonical or relaxed Extended JSON; every one must be
// a document.
std::optional<std::vector<driver::Document>> decode_documents(std::string_view array_json);

// A piece of the rendered output as the front end receives it.
struct Segment {
  bool documents = false;
  std::string text;
  std::vector<BsonValue> values;
  bool single = false;
  bool more = false;
};
struct Rendered {
  std::string output;
  std::vector<Segment> segments;
};
Rendered render_output(const std::vector<RawSegment>& raw, std::string_view errors,
                       const Secrets& secrets);

// Relaxed Extended JSON with a two-space indent: one document, or an array
// of them.
std::string pretty_relaxed(const std::vector<driver::Document>& documents, bool single);

// The replica-set members a hello reply advertises: hosts, then passives,
// each once; arbiters are not listed.
struct Member {
  std::string host;
  bool primary = false;
};
struct Targets {
  std::optional<std::string> set_name;
  std::vector<Member> members;
  std::string to_json() const;
};
Targets targets_from_hello(const bson_t& hello);

}  // namespace velnor::shell
