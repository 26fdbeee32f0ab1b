/*
 * Turns a DNS name into SRV or TXT records through the C library's resolver. A look-up sends one
 * blocking query and hands the raw response to the parser for its type, which walks the answer
 * section through a shared visitor. An absent name or record type travels between those steps as
 * an empty byte vector, so the look-up returns an empty list before parsing. The parsers need no
 * network or resolver state and can be run on a stored message.
 */
#include "platform/dns.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>
#include <memory>

namespace velnor::dns {
namespace {

// A DNS message over TCP has a 16-bit length, at most 65535 bytes, so one buffer of this size
// holds a whole response.
constexpr std::size_t kMaxMessage = 65536;

// Runs one query of the given type on a private resolver state, so concurrent
// look-ups never share configuration. An absent name or record type is an empty
// answer, not an error.
Result<std::vector<unsigned char>> query(const std::string& name, int type,
                                         const Resolver& resolver) {
  auto state = std::make_unique<struct __res_state>();
  std::memset(state.get(), 0, sizeof(struct __res_state));
  if (res_ninit(state.get()) != 0) {
    res_nclose(state.get());
    return fail("DNS resolver could not be initialised");
  }
  if (resolver.server) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(resolver.server->port);
    if (inet_pton(AF_INET, resolver.server->address.c_str(), &address.sin_addr) != 1) {
      res_nclose(state.get());
      return fail("DNS server address is not an IPv4 address");
    }
    // With the count at 1, only this first slot of the server list is used, whatever resolv.conf
    // put in the others.
    state->nsaddr_list[0] = address;
    state->nscount = 1;
    // IPv6 servers read from resolv.conf live in the extension slots and take
    // precedence over nsaddr_list; drop them.
    for (auto& slot : state->_u._ext.nsaddrs) {
      if (slot) {
        free(slot);
        slot = nullptr;
      }
    }
  }
  std::vector<unsigned char> answer(kMaxMessage);
  const int length = res_nquery(state.get(), name.c_str(), ns_c_in, type, answer.data(),
                                static_cast<int>(answer.size()));
  // Read before res_nclose, because the state must not be relied on once it is closed.
  const int herror = state->res_h_errno;
  res_nclose(state.get());
  if (length < 0) {
    if (herror == HOST_NOT_FOUND || herror == NO_DATA) return std::vector<unsigned char>{};
    return fail("DNS look-up failed");
  }
  // The resolver may report a length larger than the buffer; the cap keeps resize from adding zero
  // bytes that were never received.
  answer.resize(std::min<std::size_t>(static_cast<std::size_t>(length), answer.size()));
  return answer;
}

// Calls visit(rr) for each answer record of the given type and class IN.
template <typename Visit>
Status each_answer(std::span<const unsigned char> message, int type, Visit visit) {
  // The handle and the records parsed from it point into the message, so the message must outlive
  // the visits.
  ns_msg handle;
  if (ns_initparse(message.data(), static_cast<int>(message.size()), &handle) != 0) {
    return fail("DNS answer is malformed");
  }
  const int count = ns_msg_count(handle, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr record;
    if (ns_parserr(&handle, ns_s_an, i, &record) != 0) return fail("DNS answer is malformed");
    // Answers may mix types, for example a CNAME ahead of the SRV records it leads to; the others
    // are skipped, not treated as errors.
    if (ns_rr_type(record) != type || ns_rr_class(record) != ns_c_in) continue;
    Status status = visit(handle, record);
    if (!status) return status;
  }
  return {};
}

}  // namespace

Result<std::vector<SrvRecord>> parse_srv_answer(std::span<const unsigned char> message) {
  std::vector<SrvRecord> records;
  Status status = each_answer(message, ns_t_srv, [&](const ns_msg& handle, const ns_rr& rr) {
    const unsigned char* data = ns_rr_rdata(rr);
    const int length = ns_rr_rdlen(rr);
    // Priority, weight and port take 6 bytes and the shortest target name 1 more. Bytes 00 0A 00
    // 05 1F 90 give priority 10, weight 5 and port 8080.
    if (length < 7) return Status(fail("DNS SRV record is malformed"));
    SrvRecord record;
    record.priority = ns_get16(data);
    record.weight = ns_get16(data + 2);
    record.port = ns_get16(data + 4);
    char target[NS_MAXDNAME];
    // The target may be compressed against any part of the message.
    if (dn_expand(ns_msg_base(handle), ns_msg_end(handle), data + 6, target, sizeof target) < 0) {
      return Status(fail("DNS SRV record is malformed"));
    }
    record.target = target;
    if (!record.target.empty() && record.target.back() == '.') record.target.pop_back();
    records.push_back(std::move(record));
    return Status();
  });
  if (!status) return std::move(status).take_error();
  return records;
}

Result<std::vector<std::string>> parse_txt_answer(std::span<const unsigned char> message) {
  std::vector<std::string> records;
  Status status = each_answer(message, ns_t_txt, [&](const ns_msg&, const ns_rr& rr) {
    const unsigned char* data = ns_rr_rdata(rr);
    const std::size_t length = ns_rr_rdlen(rr);
    std::string text;
    std::size_t at = 0;
    // Record data is a run of strings, each after its length byte: 3 "abc" 2 "de" becomes "abcde".
    // Once the length byte is consumed, `at` is at most `length`, so the subtraction in the check
    // cannot wrap.
    while (at < length) {
      const std::size_t part = data[at++];
      if (part > length - at) return Status(fail("DNS TXT record is malformed"));
      text.append(reinterpret_cast<const char*>(data + at), part);
      at += part;
    }
    records.push_back(std::move(text));
    return Status();
  });
  if (!status) return std::move(status).take_error();
  return records;
}

Result<std::vector<SrvRecord>> lookup_srv(const std::string& name, const Resolver& resolver) {
  auto answer = query(name, ns_t_srv, resolver);
  if (!answer) return std::move(answer).take_error();
  // An empty vector stands for "no such record"; passed to the parser, it would fail as a message
  // without a header.
  if (answer->empty()) return std::vector<SrvRecord>{};
  return parse_srv_answer(*answer);
}

Result<std::vector<std::string>> lookup_txt(const std::string& name, const Resolver& resolver) {
  auto answer = query(name, ns_t_txt, resolver);
  if (!answer) return std::move(answer).take_error();
  if (answer->empty()) return std::vector<std::string>{};
  return parse_txt_answer(*answer);
}

}  // namespace velnor::dns
