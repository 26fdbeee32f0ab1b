// replica_set: the read-only snapshot of a replica set as the member the
// connection reaches sees it (members, health, lag, heartbeats, hidden
// members), read with hello, replSetGetStatus and replSetGetConfig, and the
// advice texts for the server's failures.
#pragma once

#include <bson/bson.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/driver.hpp"
#include "result.hpp"

namespace velnor {

struct ReplicaMember {
  std::string name;
  bool self_member = false;
  std::optional<bool> health;
  std::optional<std::int32_t> state;
  std::optional<std::string> state_name;
  std::optional<bool> hidden;
  std::optional<std::string> uptime_seconds;
  std::optional<std::string> ping_ms;
  std::optional<std::string> optime_date;
  std::optional<std::uint32_t> lag_seconds;
  std::optional<std::string> last_heartbeat;
  std::optional<std::string> last_heartbeat_received;
  std::optional<std::string> heartbeat_message;
  std::optional<std::string> sync_source;
  std::optional<std::string> election_date;
  // For the lag rule only: the seconds of the last applied operation time,
  // known when present and not 0.
  std::uint32_t optime_seconds = 0;
  bool optime_known = false;
};

struct ReplicaSetStatus {
  std::string set_name;
  std::optional<std::string> server_time;
  std::optional<std::string> term;
  std::vector<ReplicaMember> members;
  std::string to_json() const;
};

namespace replica_set {

inline constexpr const char* kTimedOut =
    "Reading replica set status timed out. Check member availability, then refresh.";
inline constexpr const char* kGeneral =
    "Could not read replica set status. Check the connection and monitoring permissions, then "
    "refresh.";
inline constexpr const char* kRouter =
    "This connection uses mongos. To inspect a shard or config-server replica set, open a "
    "connection directly to that replica set.";
inline constexpr const char* kStandalone =
    "This server is not running as a replica set member. Replica set status is not available for "
    "standalone servers.";

// Reads the snapshot on the client: the body of the replica_set_status
// operation.
boost::asio::awaitable<Result<ReplicaSetStatus>> read(driver::ClientHandle client);

// Accepts a hello reply from a replica-set member; refuses a router or a
// standalone server with their texts.
Status topology(const bson_t& hello);

// The user's text for a failure of one of the three commands.
std::string describe(const driver::Error& error);

// Builds the snapshot from the replSetGetStatus reply and, when it could be
// read, the replSetGetConfig reply.
Result<ReplicaSetStatus> parse(const bson_t& status, const bson_t* config);

// Whether the member is hidden by the configuration; nothing when the
// configuration does not tell for certain.
std::optional<bool> hidden(const bson_t& member, const std::string& set_name, const bson_t* config);

// RFC 3339 text in UTC for a date after the epoch and before the year 10000,
// with the fraction of the second only when it is not zero.
std::optional<std::string> date_text(std::int64_t millis);

}  // namespace replica_set

}  // namespace velnor
