/*
 * Builds a snapshot of a replica set's health and serializes it as JSON. read drives the work: it
 * asks the server what it is, stops if topology rejects the answer, then fetches the member status
 * and the configuration side by side and hands both replies to parse. parse fails the whole
 * snapshot on a broken structure, but leaves a single odd or missing detail unset, which to_json
 * shows as null. Lag is computed last, once every member is known. Failed commands are turned into
 * user texts by describe.
 */
#include "db/replica_set.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "db/read_failures.hpp"
#include "runtime.hpp"

namespace velnor {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

constexpr const char* kNoMemberStatus =
    "MongoDB did not return member status. The responding member may be removed or "
    "uninitialized.";
constexpr const char* kNoMembers = "MongoDB returned no replica set members. Try refreshing.";
constexpr const char* kUnauthorized =
    "Permission denied. The connected user needs the replSetGetStatus cluster privilege "
    "(included in the clusterMonitor role on admin).";
constexpr const char* kUnsupported =
    "This server or hosted service does not support replica set status. Connect directly to a "
    "replica set that permits replSetGetStatus; some hosted tiers restrict this command.";
constexpr const char* kInvalidConfig =
    "The replica set configuration is invalid. Check the member configuration with your "
    "database administrator.";
constexpr const char* kNotInitialized =
    "This replica set has not been initialized. No member health snapshot is available yet.";

// Longer than the 1500 ms limit sent with the configuration command, so the server's own limit has
// 500 ms to be reported before this wait gives up.
constexpr std::chrono::milliseconds kConfigWait{2000};

// The first member named `key`, if any.
bool find(const bson_t& doc, const char* key, bson_iter_t* it) {
  return bson_iter_init_find(it, &doc, key);
}

// A 32- or 64-bit integer, or a finite double without fraction whose
// magnitude is at most 2^53 - 1.
std::optional<std::int64_t> integral(const bson_iter_t* it) {
  // Numeric replies may arrive as any of these types, so 1, a 64-bit 1 and 1.0 all read as 1,
  // while 1.5, booleans and strings give nothing.
  switch (bson_iter_type(it)) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(it);
    case BSON_TYPE_INT64:
      return bson_iter_int64(it);
    case BSON_TYPE_DOUBLE: {
      const double d = bson_iter_double(it);
      // Checked before the cast, because converting NaN, infinity or a double outside the 64-bit
      // range to an integer is undefined.
      if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9007199254740991.0) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> integral_member(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!find(doc, key, &it)) return std::nullopt;
  return integral(&it);
}

std::optional<std::string> string_member(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!find(doc, key, &it) || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
  uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  // The stored length is used instead of the terminator, since a BSON string may contain NUL
  // bytes.
  return std::string(text, length);
}

// Treats an empty string like an absent one, so an empty syncSourceHost ends up as null in the
// JSON rather than as "".
std::optional<std::string> nonempty_string_member(const bson_t& doc, const char* key) {
  auto text = string_member(doc, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::optional<std::string> date_member(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!find(doc, key, &it) || !BSON_ITER_HOLDS_DATE_TIME(&it)) return std::nullopt;
  return replica_set::date_text(bson_iter_date_time(&it));
}

// A negative number cannot be a count and is dropped. The result is decimal text, so a large
// 64-bit value reaches the JSON without passing through a floating-point number.
std::optional<std::string> count_member(const bson_t& doc, const char* key) {
  auto n = integral_member(doc, key);
  if (!n || *n < 0) return std::nullopt;
  return std::to_string(*n);
}

// A sub-document as a bson_t view; false when the member is not a document.
bool document_member(const bson_t& doc, const char* key, bson_t* out) {
  bson_iter_t it;
  if (!find(doc, key, &it) || !BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &length, &data);
  // The view borrows the bytes of doc and copies nothing, so it must not be used after doc is gone
  // and needs no bson_destroy.
  return bson_init_static(out, data, length);
}

json::value optional_json(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

template <typename T>
json::value optional_json(const std::optional<T>& v) {
  return v ? json::value(*v) : json::value(nullptr);
}

// Fills in how many seconds each replicating member's last operation is behind the primary's. With
// the primary at 1700000100 and a secondary at 1700000088, the secondary gets 12 and the primary
// itself 0.
void apply_lag(std::vector<ReplicaMember>& members) {
  const ReplicaMember* primary = nullptr;
  int primaries = 0;
  for (const auto& m : members) {
    // health is optional, and an unset one compares unequal to true, so a member of unknown health
    // never serves as the reference.
    if (m.state == 1 && m.health == true) {
      primary = &m;
      ++primaries;
    }
  }
  // Two healthy members both reporting state 1 leave no single reference point, so all lags stay
  // unset, just as with no primary.
  if (primaries != 1) primary = nullptr;
  for (auto& m : members) {
    m.lag_seconds.reset();
    const bool replicating = m.health == true && (m.state == 1 || m.state == 2);
    if (!replicating || primary == nullptr) continue;
    // A member whose optime is newer than the primary's gets no lag instead of a negative one.
    if (primary->optime_known && m.optime_known && primary->optime_seconds >= m.optime_seconds) {
      m.lag_seconds = primary->optime_seconds - m.optime_seconds;
    }
  }
}

Result<driver::Document, driver::Error> run_admin(const driver::ClientHandle& client,
                                                  const bson_t& cmd) {
  // The popped client stays held by this local until the command has returned; a failed pop is
  // passed on as a driver error, just like a failed command.
  auto popped = client->pop();
  if (!popped) return popped.error();
  // The snapshot must be readable while the set has no primary.
  driver::ReadPrefs prefs(MONGOC_READ_PRIMARY_PREFERRED);
  return (*popped)->command("admin", cmd, prefs.get());
}

}  // namespace

std::string ReplicaSetStatus::to_json() const {
  json::array list;
  for (const auto& m : members) {
    json::object o;
    o["name"] = m.name;
    o["selfMember"] = m.self_member;
    o["health"] = optional_json(m.health);
    o["state"] = optional_json(m.state);
    o["stateName"] = optional_json(m.state_name);
    o["hidden"] = optional_json(m.hidden);
    o["uptimeSeconds"] = optional_json(m.uptime_seconds);
    o["pingMs"] = optional_json(m.ping_ms);
    o["optimeDate"] = optional_json(m.optime_date);
    o["lagSeconds"] = optional_json(m.lag_seconds);
    o["lastHeartbeat"] = optional_json(m.last_heartbeat);
    o["lastHeartbeatReceived"] = optional_json(m.last_heartbeat_received);
    o["heartbeatMessage"] = optional_json(m.heartbeat_message);
    o["syncSource"] = optional_json(m.sync_source);
    o["electionDate"] = optional_json(m.election_date);
    list.push_back(std::move(o));
  }
  json::object out;
  out["setName"] = set_name;
  out["serverTime"] = optional_json(server_time);
  out["term"] = optional_json(term);
  out["members"] = std::move(list);
  return json::serialize(out);
}

namespace replica_set {

std::optional<std::string> date_text(std::int64_t millis) {
  // 10000-01-01T00:00:00Z
  constexpr std::int64_t kYear10000 = 253402300800000;
  // Zero and negative times count as no date. The upper bound keeps the year at four digits.
  if (millis <= 0 || millis >= kYear10000) return std::nullopt;
  using namespace std::chrono;
  const sys_time<milliseconds> instant{milliseconds(millis)};
  const auto day = floor<days>(instant);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> time{instant - day};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  std::string out = buffer;
  // Milliseconds are written only when present, without trailing zeros: 1700000000120 becomes
  // 2023-11-14T22:13:20.12Z, and 1700000000000 ends in :20Z. A nonzero fraction guarantees that
  // the trimming stops at a digit.
  const auto fraction = time.subseconds().count();
  if (fraction != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%03lld", static_cast<long long>(fraction));
    std::string part = digits;
    while (part.back() == '0') part.pop_back();
    out += part;
  }
  out += 'Z';
  return out;
}

Status topology(const bson_t& hello) {
  // The router marker is tested first so that a router gets its own message rather than the
  // standalone one.
  if (string_member(hello, "msg") == std::optional<std::string>("isdbgrid")) return fail(kRouter);
  if (string_member(hello, "setName")) return {};
  bson_iter_t it;
  // A server that reports this flag but no set name is let through, so that the status command can
  // then answer with the more precise reason, such as a set not yet initialized.
  if (find(hello, "isreplicaset", &it) && BSON_ITER_HOLDS_BOOL(&it) && bson_iter_bool(&it)) {
    return {};
  }
  return fail(kStandalone);
}

// Codes with a known remedy get a fixed text, and failures that did not come from the server get
// the general one.
std::string describe(const driver::Error& error) {
  if (error.kind != driver::Error::Kind::Server) return kGeneral;
  switch (error.code) {
    case 13:
      return kUnauthorized;
    case 50:
      return kTimedOut;
    case 59:
    case 115:
      return kUnsupported;
    case 76:
      return kStandalone;
    case 93:
      return kInvalidConfig;
    case 94:
      return kNotInitialized;
    default:
      // The time-limit text is left empty, so code 262, unlike 50 above, is shown as a refusal in
      // the server's words. The capital "C" makes that sentence end with a full stop.
      return read_failures::describe(error, {kGeneral, "Could not read replica set status", {}});
  }
}

// Looks up whether a status member is hidden, which is read from the configuration. The answer has
// three values: true, false, or nothing when the two replies cannot be matched with certainty.
std::optional<bool> hidden(const bson_t& member, const std::string& set_name,
                           const bson_t* config_reply) {
  if (config_reply == nullptr) return std::nullopt;
  bson_t config;
  if (!document_member(*config_reply, "config", &config)) return std::nullopt;
  // A configuration for another set name must not lend its flags to this set's members.
  if (string_member(config, "_id") != std::optional<std::string>(set_name)) return std::nullopt;
  const auto member_id = integral_member(member, "_id");
  const auto member_name = string_member(member, "name");
  if (!member_id || !member_name) return std::nullopt;
  bson_iter_t it;
  if (!find(config, "members", &it) || !BSON_ITER_HOLDS_ARRAY(&it)) return std::nullopt;
  bson_iter_t child;
  if (!bson_iter_recurse(&it, &child)) return std::nullopt;
  int matches = 0;
  std::optional<bool> answer;
  while (bson_iter_next(&child)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&child)) continue;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&child, &length, &data);
    bson_t entry;
    if (!bson_init_static(&entry, data, length)) continue;
    // Both the id and the host must agree. The status and configuration are read concurrently, so
    // an id alone could pair a member with an entry whose host differs.
    if (integral_member(entry, "_id") != member_id) continue;
    if (string_member(entry, "host") != member_name) continue;
    ++matches;
    bson_iter_t flag;
    // A matched entry without the flag means not hidden, whereas a flag of another type leaves the
    // answer unknown.
    if (!find(entry, "hidden", &flag)) {
      answer = false;
    } else if (BSON_ITER_HOLDS_BOOL(&flag)) {
      answer = bson_iter_bool(&flag);
    } else {
      answer.reset();
    }
  }
  // No match, or a duplicated entry, makes the answer ambiguous, so whatever the loop last stored
  // is discarded.
  if (matches != 1) return std::nullopt;
  return answer;
}

Result<ReplicaSetStatus> parse(const bson_t& status, const bson_t* config) {
  ReplicaSetStatus out;
  // Read before the members, because hidden compares this name with the configuration's for each
  // of them.
  auto set_name = nonempty_string_member(status, "set");
  if (!set_name) return fail(kGeneral);
  out.set_name = *set_name;
  bson_iter_t it;
  if (!find(status, "members", &it) || !BSON_ITER_HOLDS_ARRAY(&it)) return fail(kNoMemberStatus);
  bson_iter_t child;
  if (!bson_iter_recurse(&it, &child)) return fail(kNoMemberStatus);
  while (bson_iter_next(&child)) {
    // One malformed or nameless member fails the whole snapshot rather than silently shortening
    // the list.
    if (!BSON_ITER_HOLDS_DOCUMENT(&child)) return fail(kGeneral);
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&child, &length, &data);
    bson_t doc;
    if (!bson_init_static(&doc, data, length)) return fail(kGeneral);
    ReplicaMember m;
    auto name = nonempty_string_member(doc, "name");
    if (!name) return fail(kGeneral);
    m.name = *name;
    bson_iter_t field;
    m.self_member =
        find(doc, "self", &field) && BSON_ITER_HOLDS_BOOL(&field) && bson_iter_bool(&field);
    // Any value other than 0 or 1 leaves health unset, which also keeps the member out of the lag
    // calculation.
    if (auto health = integral_member(doc, "health")) {
      if (*health == 1) m.health = true;
      if (*health == 0) m.health = false;
    }
    if (auto state = integral_member(doc, "state")) {
      // The range is checked before narrowing, so an oversized state becomes unknown instead of
      // turning into a different, plausible one.
      if (*state >= std::numeric_limits<std::int32_t>::min() &&
          *state <= std::numeric_limits<std::int32_t>::max()) {
        m.state = static_cast<std::int32_t>(*state);
      }
    }
    m.state_name = nonempty_string_member(doc, "stateStr");
    m.hidden = hidden(doc, out.set_name, config);
    m.uptime_seconds = count_member(doc, "uptime");
    m.ping_ms = count_member(doc, "pingMs");
    m.optime_date = date_member(doc, "optimeDate");
    m.last_heartbeat = date_member(doc, "lastHeartbeat");
    m.last_heartbeat_received = date_member(doc, "lastHeartbeatRecv");
    m.heartbeat_message = nonempty_string_member(doc, "lastHeartbeatMessage");
    m.sync_source = nonempty_string_member(doc, "syncSourceHost");
    m.election_date = date_member(doc, "electionDate");
    bson_t optime;
    if (document_member(doc, "optime", &optime)) {
      bson_iter_t ts;
      if (find(optime, "ts", &ts) && BSON_ITER_HOLDS_TIMESTAMP(&ts)) {
        uint32_t seconds = 0;
        uint32_t increment = 0;
        bson_iter_timestamp(&ts, &seconds, &increment);
        m.optime_seconds = seconds;
        // Zero seconds counts as no optime; otherwise such a member would appear to lag by the
        // primary's entire timestamp.
        m.optime_known = seconds != 0;
      }
    }
    out.members.push_back(std::move(m));
  }
  if (out.members.empty()) return fail(kNoMembers);
  // Has to wait until the loop is done, since the primary may be listed after the members measured
  // against it.
  apply_lag(out.members);
  out.server_time = date_member(status, "date");
  // Unlike the counts, a negative term is kept as it is.
  if (auto term = integral_member(status, "term")) out.term = std::to_string(*term);
  return out;
}

// One admin command as a blocking job that owns the client it runs on.
auto admin_job(driver::ClientHandle client, const char* name, std::optional<int> max_time_ms) {
  // The job keeps its own client handle, so it does not depend on the caller's copy. The name is
  // captured as a bare pointer and must outlive the job, as the string literals passed by read do.
  return [client = std::move(client), name, max_time_ms] {
    bson_t cmd = BSON_INITIALIZER;
    // Must be appended first: the server takes the first element of a command document as the
    // command's name.
    BSON_APPEND_INT32(&cmd, name, 1);
    if (max_time_ms) BSON_APPEND_INT32(&cmd, "maxTimeMS", *max_time_ms);
    auto reply = run_admin(client, cmd);
    bson_destroy(&cmd);
    return reply;
  };
}

asio::awaitable<Result<ReplicaSetStatus>> read(driver::ClientHandle client) {
  using namespace asio::experimental::awaitable_operators;
  // Jobs are bound to names before they are awaited: GCC 12 destroys lambda
  // temporaries of a co_await expression twice.
  auto hello_job = admin_job(client, "hello", std::nullopt);
  // Runs before the other commands, so a router or standalone server is turned away without being
  // asked for a status it cannot give.
  auto hello = co_await runtime::on_driver(std::move(hello_job));
  if (!hello) co_return fail(describe(hello.error()));
  if (auto accepted = topology(hello->get()); !accepted) co_return fail(accepted.error());

  auto status_read = runtime::on_driver(admin_job(client, "replSetGetStatus", 5000));
  // The configuration only adds the hidden flags: a slow or refused read
  // costs at most its own two seconds and never fails the snapshot.
  auto config_read = runtime::race_deadline(
      runtime::on_driver(admin_job(client, "replSetGetConfig", 1500)), kConfigWait);
  // Both reads run at the same time and both results are in hand before either is judged; only a
  // failed status ends the read.
  auto [status, config] = co_await (std::move(status_read) && std::move(config_read));
  if (!status) co_return fail(describe(status.error()));
  // A null document makes every hidden flag unknown. The pointer refers into config, which lives
  // until parse has returned.
  const bson_t* config_doc = config && config->ok() ? &config->value().get() : nullptr;
  co_return parse(status->get(), config_doc);
}

}  // namespace replica_set

}  // namespace velnor
