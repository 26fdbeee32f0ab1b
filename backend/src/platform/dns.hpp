// DNS SRV and TXT look-ups through the C library's resolver (libresolv). Blocking;
// callers run them off the user-interface thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"

namespace velnor::dns {

// Which name server to ask. By default the system's resolver configuration
// (/etc/resolv.conf); a given IPv4 server and port replace its server list.
struct Resolver {
  struct Server {
    std::string address;  // IPv4 literal
    std::uint16_t port = 53;
  };
  std::optional<Server> server;
};

struct SrvRecord {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;  // without the trailing dot
  bool operator==(const SrvRecord&) const = default;
};

// The SRV records of the name, in answer order; an empty list when the name or its
// SRV records do not exist.
Result<std::vector<SrvRecord>> lookup_srv(const std::string& name, const Resolver& resolver = {});

// The TXT records of the name, each record's character strings joined; an empty list
// when the name or its TXT records do not exist.
Result<std::vector<std::string>> lookup_txt(const std::string& name, const Resolver& resolver = {});

// The SRV or TXT records in the answer section of a whole DNS response message.
Result<std::vector<SrvRecord>> parse_srv_answer(std::span<const unsigned char> message);
Result<std::vector<std::string>> parse_txt_answer(std::span<const unsigned char> message);

}  // namespace velnor::dns
