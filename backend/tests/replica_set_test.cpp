// The replica-set snapshot from the server's replies.
// The test server (FerretDB) has no replSetGetStatus, replSetGetConfig or
// sharding, so these are tested on fixtures shaped like the replies of a
// MongoDB 7.0 replica set (canonical Extended JSON, with the BSON
// types those servers use: double health, int32 state, int64 term and
// pingMs, timestamps in optime); the commands themselves are checked on the
// documents we send, in lifecycle_test.cpp.
#include "db/replica_set.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "db/driver.hpp"

namespace velnor {
namespace {

namespace json = boost::json;

// Canonical and relaxed Extended JSON both pass through here, so a fixture can fix a value's BSON
// type with wrappers such as $numberLong. A text that does not parse records a failure and yields
// an empty document instead of ending the test. Callers keep the result in a named local, because
// get() gives a reference into it and some tests pass that reference's address on.
driver::Document doc(const std::string& text) {
  auto parsed = driver::Document::from_json(text);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error()) << "\n" << text;
  return parsed ? std::move(*parsed) : driver::Document();
}

// 2024-08-15T23:06:13.978Z
constexpr const char* kStatus = R"J({
  "set": "rs0",
  "date": {"$date": {"$numberLong": "1723763173978"}},
  "myState": {"$numberInt": "1"},
  "term": {"$numberLong": "3"},
  "syncSourceHost": "",
  "syncSourceId": {"$numberInt": "-1"},
  "heartbeatIntervalMillis": {"$numberLong": "2000"},
  "majorityVoteCount": {"$numberInt": "2"},
  "members": [
    {"_id": {"$numberInt": "0"}, "name": "db0.example.net:27017",
     "health": {"$numberDouble": "1.0"}, "state": {"$numberInt": "1"}, "stateStr": "PRIMARY",
     "uptime": {"$numberInt": "86400"},
     "optime": {"ts": {"$timestamp": {"t": 1723763173, "i": 1}}, "t": {"$numberLong": "3"}},
     "optimeDate": {"$date": {"$numberLong": "1723763173000"}},
     "syncSourceHost": "", "syncSourceId": {"$numberInt": "-1"}, "infoMessage": "",
     "electionTime": {"$timestamp": {"t": 1723700000, "i": 1}},
     "electionDate": {"$date": {"$numberLong": "1723700000000"}},
     "configVersion": {"$numberInt": "5"}, "configTerm": {"$numberInt": "3"},
     "self": true, "lastHeartbeatMessage": ""},
    {"_id": {"$numberInt": "1"}, "name": "db1.example.net:27017",
     "health": {"$numberDouble": "1.0"}, "state": {"$numberInt": "2"}, "stateStr": "SECONDARY",
     "uptime": {"$numberInt": "86390"},
     "optime": {"ts": {"$timestamp": {"t": 1723763170, "i": 1}}, "t": {"$numberLong": "3"}},
     "optimeDurable": {"ts": {"$timestamp": {"t": 1723763170, "i": 1}}, "t": {"$numberLong": "3"}},
     "optimeDate": {"$date": {"$numberLong": "1723763170000"}},
     "lastHeartbeat": {"$date": {"$numberLong": "1723763172250"}},
     "lastHeartbeatRecv": {"$date": {"$numberLong": "1723763172500"}},
     "pingMs": {"$numberLong": "0"}, "lastHeartbeatMessage": "",
     "syncSourceHost": "db0.example.net:27017", "syncSourceId": {"$numberInt": "0"},
     "infoMessage": "", "configVersion": {"$numberInt": "5"}, "configTerm": {"$numberInt": "3"}},
    {"_id": {"$numberInt": "2"}, "name": "db2.example.net:27017",
     "health": {"$numberDouble": "0.0"}, "state": {"$numberInt": "8"},
     "stateStr": "(not reachable/healthy)", "uptime": {"$numberInt": "0"},
     "optime": {"ts": {"$timestamp": {"t": 0, "i": 0}}, "t": {"$numberLong": "-1"}},
     "optimeDate": {"$date": {"$numberLong": "0"}},
     "lastHeartbeat": {"$date": {"$numberLong": "1723763172000"}},
     "lastHeartbeatRecv": {"$date": {"$numberLong": "0"}},
     "pingMs": {"$numberLong": "0"},
     "lastHeartbeatMessage": "Error connecting to db2.example.net:27017 :: caused by :: Connection refused",
     "syncSourceHost": "", "syncSourceId": {"$numberInt": "-1"}, "infoMessage": "",
     "configVersion": {"$numberInt": "-1"}, "configTerm": {"$numberInt": "-1"}},
    {"_id": {"$numberInt": "3"}, "name": "arbiter.example.net:27017",
     "health": {"$numberDouble": "1.0"}, "state": {"$numberInt": "7"}, "stateStr": "ARBITER",
     "uptime": {"$numberInt": "86390"},
     "lastHeartbeat": {"$date": {"$numberLong": "1723763172100"}},
     "lastHeartbeatRecv": {"$date": {"$numberLong": "1723763172200"}},
     "pingMs": {"$numberLong": "1"}, "lastHeartbeatMessage": "", "syncSourceHost": "",
     "syncSourceId": {"$numberInt": "-1"}, "infoMessage": "",
     "configVersion": {"$numberInt": "5"}, "configTerm": {"$numberInt": "3"}}
  ],
  "ok": {"$numberDouble": "1.0"},
  "$clusterTime": {"clusterTime": {"$timestamp": {"t": 1723763173, "i": 1}},
                   "signature": {"hash": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "subType": "00"}},
                                 "keyId": {"$numberLong": "0"}}},
  "operationTime": {"$timestamp": {"t": 1723763173, "i": 1}}
})J";

// Matches kStatus by set name "rs0", and by each member's _id together with host against name. The
// hidden values differ on purpose: false for db0, true for db1, left out for db2 and the text "no"
// for the arbiter. They must come out as false, true, false and null, so a missing field and a
// field of the wrong type stay distinct.
constexpr const char* kConfig = R"({
  "config": {
    "_id": "rs0", "version": {"$numberInt": "5"}, "term": {"$numberInt": "3"},
    "members": [
      {"_id": {"$numberInt": "0"}, "host": "db0.example.net:27017", "arbiterOnly": false,
       "buildIndexes": true, "hidden": false, "priority": {"$numberDouble": "1.0"}, "tags": {},
       "secondaryDelaySecs": {"$numberLong": "0"}, "votes": {"$numberInt": "1"}},
      {"_id": {"$numberInt": "1"}, "host": "db1.example.net:27017", "arbiterOnly": false,
       "buildIndexes": true, "hidden": true, "priority": {"$numberDouble": "0.0"}, "tags": {},
       "secondaryDelaySecs": {"$numberLong": "0"}, "votes": {"$numberInt": "1"}},
      {"_id": {"$numberInt": "2"}, "host": "db2.example.net:27017", "arbiterOnly": false,
       "buildIndexes": true, "priority": {"$numberDouble": "1.0"}, "tags": {},
       "secondaryDelaySecs": {"$numberLong": "0"}, "votes": {"$numberInt": "1"}},
      {"_id": {"$numberInt": "3"}, "host": "arbiter.example.net:27017", "arbiterOnly": true,
       "buildIndexes": true, "hidden": "no", "priority": {"$numberDouble": "0.0"}, "tags": {},
       "secondaryDelaySecs": {"$numberLong": "0"}, "votes": {"$numberInt": "1"}}
    ],
    "protocolVersion": {"$numberLong": "1"}, "writeConcernMajorityJournalDefault": true,
    "settings": {"chainingAllowed": true, "heartbeatIntervalMillis": {"$numberInt": "2000"}}
  },
  "ok": {"$numberDouble": "1.0"}
})";

// Runs both fixtures through one parse and compares the complete output. The four members are a
// primary that answers for itself, a healthy secondary, an unreachable member and an arbiter, so
// the optional fields are seen both filled and null.
TEST(ReplicaSetParse, FullSnapshotOfAThreeMemberSetWithAnArbiter) {
  auto status = doc(kStatus);
  auto config = doc(kConfig);
  auto parsed = replica_set::parse(status.get(), &config.get());
  ASSERT_TRUE(parsed) << parsed.error();
  // The whole text is compared, which also fixes key order and number form: term, uptimeSeconds
  // and pingMs are quoted, while state and lagSeconds are plain numbers. Empty strings and epoch
  // dates turn into null. For db1 the lag is 1723763173 - 1723763170 = 3; db2 has optime seconds 0
  // and the arbiter has no optime, so both get null. One piece needs the J delimiter because its
  // state name contains a parenthesis followed by a quote, which would end a plain raw string.
  EXPECT_EQ(
      parsed->to_json(),
      R"({"setName":"rs0","serverTime":"2024-08-15T23:06:13.978Z","term":"3","members":[)"
      R"({"name":"db0.example.net:27017","selfMember":true,"health":true,"state":1,)"
      R"("stateName":"PRIMARY","hidden":false,"uptimeSeconds":"86400","pingMs":null,)"
      R"("optimeDate":"2024-08-15T23:06:13Z","lagSeconds":0,"lastHeartbeat":null,)"
      R"("lastHeartbeatReceived":null,"heartbeatMessage":null,"syncSource":null,)"
      R"("electionDate":"2024-08-15T05:33:20Z"},)"
      R"({"name":"db1.example.net:27017","selfMember":false,"health":true,"state":2,)"
      R"("stateName":"SECONDARY","hidden":true,"uptimeSeconds":"86390","pingMs":"0",)"
      R"("optimeDate":"2024-08-15T23:06:10Z","lagSeconds":3,)"
      R"("lastHeartbeat":"2024-08-15T23:06:12.25Z","lastHeartbeatReceived":"2024-08-15T23:06:12.5Z",)"
      R"("heartbeatMessage":null,"syncSource":"db0.example.net:27017","electionDate":null},)"
      R"({"name":"db2.example.net:27017","selfMember":false,"health":false,"state":8,)"
      R"J("stateName":"(not reachable/healthy)","hidden":false,"uptimeSeconds":"0","pingMs":"0",)J"
      R"("optimeDate":null,"lagSeconds":null,"lastHeartbeat":"2024-08-15T23:06:12Z",)"
      R"("lastHeartbeatReceived":null,"heartbeatMessage":"Error connecting to db2.example.net:27017 :: caused by :: Connection refused",)"
      R"("syncSource":null,"electionDate":null},)"
      R"({"name":"arbiter.example.net:27017","selfMember":false,"health":true,"state":7,)"
      R"("stateName":"ARBITER","hidden":null,"uptimeSeconds":"86390","pingMs":"1",)"
      R"("optimeDate":null,"lagSeconds":null,"lastHeartbeat":"2024-08-15T23:06:12.1Z",)"
      R"("lastHeartbeatReceived":"2024-08-15T23:06:12.2Z","heartbeatMessage":null,)"
      R"("syncSource":null,"electionDate":null}]})");
}

// The configuration is optional: a null pointer still gives a full snapshot, and only the hidden
// flags become unknown. They must not fall back to false, which would claim the members are
// visible.
TEST(ReplicaSetParse, WithoutConfigurationEveryHiddenIsNull) {
  auto status = doc(kStatus);
  auto parsed = replica_set::parse(status.get(), nullptr);
  ASSERT_TRUE(parsed);
  for (const auto& m : parsed->members) EXPECT_FALSE(m.hidden.has_value()) << m.name;
  // Lag needs nothing but the status reply, so it survives the missing configuration. Index 1 is
  // db1 because members keep the order of the reply.
  EXPECT_EQ(parsed->members[1].lag_seconds, 3u);
}

// A one- or two-member status document from member JSON fragments.
std::string status_with(const std::string& members, const std::string& extra = "") {
  // Both arguments are pasted in as raw JSON. Several members must already be joined with commas,
  // and extra lands after the closing bracket of the array, so it has to bring its own leading
  // comma.
  return R"({"set": "rs0", "members": [)" + members + "]" + extra + "}";
}

// Health and state are JSON fragments rather than C++ values, which lets a case choose the BSON
// type as well as the number. Only the seconds of the optime vary; the increment stays 1, so two
// members with equal seconds have equal timestamps.
std::string member(int id, const std::string& health, const std::string& state,
                   std::uint32_t optime_seconds, const std::string& more = "") {
  // With id 1 and optime_seconds 97 this gives a member named "h1:27017" whose optime.ts is {"t":
  // 97, "i": 1}.
  return R"({"_id": {"$numberInt": ")" + std::to_string(id) + R"("}, "name": "h)" +
         std::to_string(id) + R"(:27017", "health": )" + health + R"(, "state": )" + state +
         R"(, "optime": {"ts": {"$timestamp": {"t": )" + std::to_string(optime_seconds) +
         R"(, "i": 1}}})" + more + "}";
}

// Parses the members without a configuration and returns one lag per member, in reply order. If
// the parse fails the list stays empty, which cannot equal a case's expected two entries, so the
// case is reported and the next ones still run.
std::vector<std::optional<std::uint32_t>> lags(const std::string& members) {
  auto status = doc(status_with(members));
  auto parsed = replica_set::parse(status.get(), nullptr);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns a vector.
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  std::vector<std::optional<std::uint32_t>> out;
  if (parsed) {
    for (const auto& m : parsed->members) out.push_back(m.lag_seconds);
  }
  return out;
}

// Lag is the primary's optime seconds minus the member's, and it needs exactly one healthy primary
// to measure from. Where the two cannot be compared the result is null, never a guessed number.
TEST(ReplicaSetParse, LagRule) {
  // The healthy value is a double and the unhealthy one an int32, so health has to be read by its
  // numeric value and not by one fixed BSON type.
  const std::string one = R"({"$numberDouble": "1.0"})";
  const std::string zero = R"({"$numberInt": "0"})";
  const std::string primary = R"({"$numberInt": "1"})";
  const std::string secondary = R"({"$numberInt": "2"})";
  const std::string arbiter = R"({"$numberInt": "7"})";
  using Lags = std::vector<std::optional<std::uint32_t>>;
  // An empty optional means the lag is unknown. It must stay distinct from 0, which is what the
  // primary itself gets.
  const std::optional<std::uint32_t> none;
  struct Case {
    const char* name;
    std::string members;
    Lags expected;
  };
  // The first case is 100 - 97 = 3. At 101 the secondary is ahead, and an unsigned 100 - 101 would
  // wrap to 4294967295, hence null. Without a single healthy primary even the primary's own entry
  // is null. The arbiter carries an optime of 97 here, so its state alone rules it out. Optime
  // seconds of 0 count as no optime, not as a lag of 100. The last member is written by hand
  // because member() always adds a ts.
  const Case cases[] = {
      {"secondary 3 s behind", member(0, one, primary, 100) + "," + member(1, one, secondary, 97),
       Lags{0u, 3u}},
      {"secondary ahead of the primary",
       member(0, one, primary, 100) + "," + member(1, one, secondary, 101), Lags{0u, none}},
      {"two primaries", member(0, one, primary, 100) + "," + member(1, one, primary, 99),
       Lags{none, none}},
      {"unhealthy primary", member(0, zero, primary, 100) + "," + member(1, one, secondary, 97),
       Lags{none, none}},
      {"arbiter", member(0, one, primary, 100) + "," + member(1, one, arbiter, 97), Lags{0u, none}},
      {"zero optime seconds", member(0, one, primary, 100) + "," + member(1, one, secondary, 0),
       Lags{0u, none}},
      {"no ts in optime",
       member(0, one, primary, 100) + "," +
           R"({"name": "h1:27017", "health": 1, "state": 2, "optime": {"t": 3}})",
       Lags{0u, none}},
  };
  for (const auto& c : cases) EXPECT_EQ(lags(c.members), c.expected) << c.name;
}

// Each case puts a single field beside the name of an otherwise bare member. A value of the wrong
// type or range costs only that field and not the snapshot: it reads as null, except self, which
// falls back to false.
TEST(ReplicaSetParse, MemberValueRules) {
  struct Case {
    const char* name;
    std::string fields;
    std::string expect_member;  // a substring of the member's JSON
  };
  // Health takes only the numbers 0 and 1. The state 4294967296 is 2^32, which would become 0 if
  // cut to 32 bits, so it must be rejected before narrowing. Uptime must be whole and not
  // negative. The date 1000250 ms is 1000 s and 250 ms, that is 16 min 40.25 s after the epoch,
  // and the fraction loses its trailing zero.
  const Case cases[] = {
      {"health 1.0", R"("health": 1.0)", R"("health":true)"},
      {"health 0", R"("health": 0)", R"("health":false)"},
      {"health 2", R"("health": 2)", R"("health":null)"},
      {"health text", R"("health": "1")", R"("health":null)"},
      {"state beyond int32", R"("state": {"$numberLong": "4294967296"})", R"("state":null)"},
      {"uptime negative", R"("uptime": -5)", R"("uptimeSeconds":null)"},
      {"uptime fraction", R"("uptime": 1.5)", R"("uptimeSeconds":null)"},
      {"uptime one day", R"("uptime": 86400)", R"("uptimeSeconds":"86400")"},
      {"empty state name", R"("stateStr": "")", R"("stateName":null)"},
      {"self not boolean", R"("self": 1)", R"("selfMember":false)"},
      {"date at the epoch", R"("optimeDate": {"$date": {"$numberLong": "0"}})",
       R"("optimeDate":null)"},
      {"date 250 ms past", R"("optimeDate": {"$date": {"$numberLong": "1000250"}})",
       R"("optimeDate":"1970-01-01T00:16:40.25Z")"},
      {"date as text", R"("optimeDate": "2024-01-01T00:00:00Z")", R"("optimeDate":null)"},
  };
  for (const auto& c : cases) {
    // The tail closes the member, the array and the document in that order, so a case's fields
    // must be complete pairs with no comma at the end.
    auto status = doc(R"({"set": "rs0", "members": [{"name": "h0:27017", )" + c.fields + "}]}");
    auto parsed = replica_set::parse(status.get(), nullptr);
    ASSERT_TRUE(parsed) << c.name;
    // A substring is enough because the reply holds one member, and the quoted key in the expected
    // text ties the value to its field.
    EXPECT_NE(parsed->to_json().find(c.expect_member), std::string::npos)
        << c.name << ": " << parsed->to_json();
  }
}

// A term may come in any numeric type as long as it is whole: the double 3.0 prints as "3" while
// 3.5 gives null. Unlike uptime, a negative term is kept, so -1 prints as "-1". The text "3" is
// not converted.
TEST(ReplicaSetParse, TermRule) {
  struct Case {
    const char* term;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"$numberDouble": "3.0"})", R"("term":"3")"},
      {R"({"$numberDouble": "3.5"})", R"("term":null)"},
      {R"({"$numberLong": "-1"})", R"("term":"-1")"},
      {R"("3")", R"("term":null)"},
  };
  for (const auto& c : cases) {
    // The explicit std::string is needed because two character pointers cannot be added. The
    // fragment starts with a comma, as status_with requires of its second argument.
    auto status =
        doc(status_with(R"({"name": "h0:27017"})", std::string(R"(, "term": )") + c.term));
    auto parsed = replica_set::parse(status.get(), nullptr);
    ASSERT_TRUE(parsed);
    EXPECT_NE(parsed->to_json().find(c.expected), std::string::npos) << parsed->to_json();
  }
}

// In contrast to a bad optional field, a missing set name, an unusable members list or a member
// without a name rejects the whole reply. A partial list would look like a smaller set than the
// one that exists.
TEST(ReplicaSetParse, UnusableRepliesFailWholly) {
  const std::string general =
      "Could not read replica set status. Check the connection and monitoring permissions, then "
      "refresh.";
  struct Case {
    const char* name;
    std::string reply;
    std::string expected;
  };
  // BSON stores an array like a document with the keys "0", "1" and so on, so the case with
  // members as a document shows that the type is checked and not the layout. A missing list and an
  // empty list have different texts. In the last two cases the first member is good, and the bad
  // second one still fails the reply.
  const Case cases[] = {
      {"no set", R"({"members": [{"name": "h0:27017"}]})", general},
      {"empty set", R"({"set": "", "members": [{"name": "h0:27017"}]})", general},
      {"members as a document", R"({"set": "rs0", "members": {"0": {"name": "h0:27017"}}})",
       "MongoDB did not return member status. The responding member may be removed or "
       "uninitialized."},
      {"no members", R"({"set": "rs0"})",
       "MongoDB did not return member status. The responding member may be removed or "
       "uninitialized."},
      {"empty members", R"({"set": "rs0", "members": []})",
       "MongoDB returned no replica set members. Try refreshing."},
      {"member without name", R"({"set": "rs0", "members": [{"name": "h0:27017"}, {"state": 1}]})",
       general},
      {"member not a document", R"({"set": "rs0", "members": [{"name": "h0:27017"}, 5]})", general},
  };
  for (const auto& c : cases) {
    auto status = doc(c.reply);
    auto parsed = replica_set::parse(status.get(), nullptr);
    // Fatal, because error() on the next line has a meaning only when the parse failed.
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), c.expected) << c.name;
  }
}

// A configuration entry counts only if the set name, the _id and the host all agree with the
// member. If no entry or more than one does, the answer is unknown rather than a guess from a near
// match.
TEST(ReplicaSetHidden, ConfigurationMatching) {
  // This local hides the helper function member() for the rest of the test. Its name field is what
  // gets compared with host in the configuration.
  auto member = doc(R"({"_id": 1, "name": "db1:27017"})");
  struct Case {
    const char* name;
    std::string config;
    std::optional<bool> expected;
  };
  // A matching entry with no hidden field means false, but a hidden of 1 is not a boolean and
  // gives null. In the case with two entries, _id 1 and 1.0 are equal as numbers, so both match
  // and the result is null; if the types had to agree, the first entry alone would match and give
  // false.
  const Case cases[] = {
      {"hidden",
       R"({"config": {"_id": "rs0", "members": [{"_id": 1, "host": "db1:27017", "hidden": true}]}})",
       true},
      {"no hidden member gives false",
       R"({"config": {"_id": "rs0", "members": [{"_id": 1, "host": "db1:27017"}]}})", false},
      {"hidden of another type",
       R"({"config": {"_id": "rs0", "members": [{"_id": 1, "host": "db1:27017", "hidden": 1}]}})",
       std::nullopt},
      {"another set's configuration",
       R"({"config": {"_id": "other", "members": [{"_id": 1, "host": "db1:27017", "hidden": true}]}})",
       std::nullopt},
      {"two matching entries",
       R"({"config": {"_id": "rs0", "members": [{"_id": 1, "host": "db1:27017"}, {"_id": 1.0, "host": "db1:27017"}]}})",
       std::nullopt},
      {"same id, other host",
       R"({"config": {"_id": "rs0", "members": [{"_id": 1, "host": "db9:27017", "hidden": true}]}})",
       std::nullopt},
      {"members not an array", R"({"config": {"_id": "rs0", "members": {}}})", std::nullopt},
      {"config not a document", R"({"config": "rs0"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = doc(c.config);
    EXPECT_EQ(replica_set::hidden(member.get(), "rs0", &config.get()), c.expected) << c.name;
  }
  EXPECT_EQ(replica_set::hidden(member.get(), "rs0", nullptr), std::nullopt);
  auto no_id = doc(R"({"name": "db1:27017"})");
  // The first case's configuration gives true for a member that has an _id, so the null expected
  // here can come only from the missing _id.
  auto config = doc(cases[0].config);
  EXPECT_EQ(replica_set::hidden(no_id.get(), "rs0", &config.get()), std::nullopt);
}

// Sorts servers by their hello reply before any status is read: a router and a standalone server
// are each refused with their own text, and a replica set member is accepted.
TEST(ReplicaSetTopology, RouterStandaloneAndMembers) {
  const std::string router =
      "This connection uses mongos. To inspect a shard or config-server replica set, open a "
      "connection directly to that replica set.";
  const std::string standalone =
      "This server is not running as a replica set member. Replica set status is not available "
      "for standalone servers.";
  struct Case {
    const char* hello;
    std::string expected;  // empty: accepted
  };
  // The router case also carries a setName, so the msg check has to come first or it would pass as
  // a member. A setName is enough to be accepted, and so is isreplicaset when it is the boolean
  // true; the number 1 is not. The msg must match exactly: with a trailing space it is no router,
  // and without the other marks the server counts as standalone.
  const Case cases[] = {
      {R"({"isWritablePrimary": true, "msg": "isdbgrid", "setName": "rs0", "ok": 1.0})", router},
      {R"({"isWritablePrimary": true, "setName": "rs0", "ok": 1.0})", ""},
      {R"({"isWritablePrimary": false, "isreplicaset": true, "ok": 1.0})", ""},
      {R"({"isWritablePrimary": true, "isreplicaset": 1, "ok": 1.0})", standalone},
      {R"({"isWritablePrimary": true, "msg": "isdbgrid ", "ok": 1.0})", standalone},
      {R"({"isWritablePrimary": true, "ok": 1.0})", standalone},
  };
  for (const auto& c : cases) {
    auto hello = doc(c.hello);
    Status accepted = replica_set::topology(hello.get());
    // An empty expected text stands for acceptance, so error() is read only on the branch where a
    // refusal is required.
    if (c.expected.empty()) {
      EXPECT_TRUE(accepted) << c.hello;
    } else {
      ASSERT_FALSE(accepted) << c.hello;
      EXPECT_EQ(accepted.error(), c.expected) << c.hello;
    }
  }
}

// The text depends on the kind of error and its code together. The numbers have these meanings
// only when the server sent them.
TEST(ReplicaSetDescribe, ServerCodesChooseTheText) {
  // Sets only the kind and the code and leaves the message at its default, which is why the case
  // with code 11600 expects the words "no message".
  auto server = [](std::uint32_t code) {
    driver::Error e;
    e.kind = driver::Error::Kind::Server;
    e.code = code;
    return e;
  };
  // Shares code 13 with the permission case but must get the general text. Choosing by code alone
  // would blame missing privileges for a broken connection.
  driver::Error network;
  network.kind = driver::Error::Kind::Network;
  network.code = 13;  // a driver code, not the server's
  const std::string general =
      "Could not read replica set status. Check the connection and monitoring permissions, then "
      "refresh.";
  struct Case {
    driver::Error error;
    std::string expected;
  };
  // Codes 59 and 115 lead to the same advice, so they share a text. A server code outside the
  // known ones keeps its number in the message, so the user still has something to look up.
  const Case cases[] = {
      {server(13),
       "Permission denied. The connected user needs the replSetGetStatus cluster privilege "
       "(included in the clusterMonitor role on admin)."},
      {server(50),
       "Reading replica set status timed out. Check member availability, then refresh."},
      {server(59),
       "This server or hosted service does not support replica set status. Connect directly to a "
       "replica set that permits replSetGetStatus; some hosted tiers restrict this command."},
      {server(115),
       "This server or hosted service does not support replica set status. Connect directly to a "
       "replica set that permits replSetGetStatus; some hosted tiers restrict this command."},
      {server(76),
       "This server is not running as a replica set member. Replica set status is not available "
       "for standalone servers."},
      {server(93),
       "The replica set configuration is invalid. Check the member configuration with your "
       "database administrator."},
      {server(94),
       "This replica set has not been initialized. No member health snapshot is available yet."},
      // Any other refusal in the server's words (this one has none).
      {server(11600), "Could not read replica set status: no message (code 11600)."},
      {network, general},
  };
  for (const auto& c : cases) EXPECT_EQ(replica_set::describe(c.error), c.expected) << c.error.code;
}

// Milliseconds since the epoch become text only from 1 up to the end of year 9999. Zero counts as
// no date, which is how db2's unset optimeDate and lastHeartbeatRecv in kStatus come out as null.
TEST(ReplicaSetDates, Rfc3339InUtc) {
  struct Case {
    std::int64_t millis;
    std::optional<std::string> expected;
  };
  // The fraction is as short as it can be: 978 ms gives .978, 100 ms gives .1, 0 ms gives none,
  // while 1 ms keeps its leading zeros as .001. The value 253402300799999 is the last millisecond
  // of year 9999; one more would need a five-digit year, which RFC 3339 cannot write, so it gives
  // null.
  const Case cases[] = {
      {0, std::nullopt},
      {-1, std::nullopt},
      {1, "1970-01-01T00:00:00.001Z"},
      {1723763173978, "2024-08-15T23:06:13.978Z"},
      {1723763173000, "2024-08-15T23:06:13Z"},
      {1723763173100, "2024-08-15T23:06:13.1Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(replica_set::date_text(c.millis), c.expected) << c.millis;
}

}  // namespace
}  // namespace velnor
