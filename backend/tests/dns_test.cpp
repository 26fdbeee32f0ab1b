/*
 * Checks the DNS answer parsers and the live lookups. The parser tests feed parse_srv_answer and
 * parse_txt_answer two captured messages, and copies of them cut short or patched at fixed
 * offsets, so those offsets hold only while the captured bytes stay as they are. The last test
 * sends real queries through lookup_srv and lookup_txt to a dnsmasq process it starts itself.
 * Throughout, a malformed message must be an error, while an answer without matching records is a
 * success with an empty list.
 */
#include "platform/dns.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "connections_support.hpp"

namespace velnor::dns {
namespace {

// Answers captured from dnsmasq 2.90 for
//   SRV _mongodb._tcp.cluster0.example.test (node-b:27018 prio 1, node-a:27017 prio 0)
//   TXT multi.example.test (one record of two character strings)
const std::vector<unsigned char> kSrvAnswer = {
    0x6a, 0x75, 0x85, 0x80, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x08, 0x5f, 0x6d,
    0x6f, 0x6e, 0x67, 0x6f, 0x64, 0x62, 0x04, 0x5f, 0x74, 0x63, 0x70, 0x08, 0x63, 0x6c, 0x75,
    0x73, 0x74, 0x65, 0x72, 0x30, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x04, 0x74,
    0x65, 0x73, 0x74, 0x00, 0x00, 0x21, 0x00, 0x01, 0xc0, 0x0c, 0x00, 0x21, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x1b, 0x00, 0x01, 0x00, 0x05, 0x69, 0x8a, 0x06, 0x6e, 0x6f, 0x64,
    0x65, 0x2d, 0x62, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x04, 0x74, 0x65, 0x73,
    0x74, 0x00, 0xc0, 0x0c, 0x00, 0x21, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1b, 0x00,
    0x00, 0x00, 0x0a, 0x69, 0x89, 0x06, 0x6e, 0x6f, 0x64, 0x65, 0x2d, 0x61, 0x07, 0x65, 0x78,
    0x61, 0x6d, 0x70, 0x6c, 0x65, 0x04, 0x74, 0x65, 0x73, 0x74, 0x00};

const std::vector<unsigned char> kTxtAnswer = {
    0x65, 0x6a, 0x85, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05, 0x6d, 0x75, 0x6c,
    0x74, 0x69, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x04, 0x74, 0x65, 0x73, 0x74, 0x00,
    0x00, 0x10, 0x00, 0x01, 0xc0, 0x0c, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1d,
    0x0d, 0x72, 0x65, 0x70, 0x6c, 0x69, 0x63, 0x61, 0x53, 0x65, 0x74, 0x3d, 0x72, 0x73, 0x0e, 0x30,
    0x26, 0x61, 0x75, 0x74, 0x68, 0x53, 0x6f, 0x75, 0x72, 0x63, 0x65, 0x3d, 0x78};

TEST(DnsAnswers, ReadsSrvRecordsOfACapturedAnswer) {
  auto records = parse_srv_answer(kSrvAnswer);
  ASSERT_TRUE(records.ok()) << records.error();
  // A record lists priority, weight, port and target. The records keep the order of the message
  // and are not sorted: priority 1 stands before priority 0.
  EXPECT_EQ(*records, (std::vector<SrvRecord>{{1, 5, 27018, "node-b.example.test"},
                                              {0, 10, 27017, "node-a.example.test"}}));
}

TEST(DnsAnswers, ExpandsACompressedSrvTarget) {
  // The captured answer with the first target rewritten as "node-b" + a pointer to
  // "example.test" in the question (offset 35), as other servers send it.
  std::vector<unsigned char> message(kSrvAnswer.begin(), kSrvAnswer.begin() + 65);
  // 6 bytes of priority, weight and port, then 9 of name: one length byte, the six letters of
  // "node-b" and a two-byte pointer.
  message[64] = 6 + 9;  // rdlength
  const unsigned char rdata[] = {0x00, 0x01, 0x00, 0x05, 0x69, 0x8a, 0x06, 'n',
                                 'o',  'd',  'e',  '-',  'b',  0xc0, 35};
  message.insert(message.end(), std::begin(rdata), std::end(rdata));
  // The second record was cut away with the tail, so the low byte of the header's answer count has
  // to drop from two to one.
  message[7] = 1;  // one answer
  auto records = parse_srv_answer(message);
  ASSERT_TRUE(records.ok()) << records.error();
  EXPECT_EQ(*records, (std::vector<SrvRecord>{{1, 5, 27018, "node-b.example.test"}}));
}

TEST(DnsAnswers, JoinsTheCharacterStringsOfATxtRecord) {
  auto records = parse_txt_answer(kTxtAnswer);
  ASSERT_TRUE(records.ok()) << records.error();
  EXPECT_EQ(*records, (std::vector<std::string>{"replicaSet=rs0&authSource=x"}));
  // An SRV answer holds no TXT records, and the other way round.
  EXPECT_TRUE(parse_txt_answer(kSrvAnswer)->empty());
  EXPECT_TRUE(parse_srv_answer(kTxtAnswer)->empty());
}

TEST(DnsAnswers, RefusesTruncatedMessages) {
  // 5 ends inside the 12-byte header, and 60 before the first record's data, which starts at 65.
  // The last cut loses only the end of the second record: the intact first one must not be
  // returned alone.
  for (std::size_t cut : {std::size_t{5}, std::size_t{60}, kSrvAnswer.size() - 3}) {
    std::vector<unsigned char> message(kSrvAnswer.begin(), kSrvAnswer.begin() + cut);
    EXPECT_FALSE(parse_srv_answer(message).ok()) << "cut at " << cut;
  }
  // A character string that claims more bytes than the record holds.
  std::vector<unsigned char> message = kTxtAnswer;
  // Byte 48 is the length of the first character string. 32 is more than the 27 characters both
  // strings hold together.
  message[48] = 0x20;
  EXPECT_FALSE(parse_txt_answer(message).ok());
}

TEST(DnsLookups, AskTheGivenServer) {
  VELNOR_NEEDS(test::DnsServer::program(), "dnsmasq is not installed");
  test::ScratchDir work;
  test::DnsServer server(
      work.path(), {"--srv-host=_mongodb._tcp.c0.example.test,node-a.example.test,27017,0,10",
                    "--txt-record=c0.example.test,authSource=admin",
                    "--txt-record=two.example.test,a=1", "--txt-record=two.example.test,b=2"});
  ASSERT_TRUE(server.ready());

  auto srv = lookup_srv("_mongodb._tcp.c0.example.test", server.resolver());
  ASSERT_TRUE(srv.ok()) << srv.error();
  // dnsmasq takes target, port, priority, weight, so its "27017,0,10" comes back here as 0, 10,
  // 27017.
  EXPECT_EQ(*srv, (std::vector<SrvRecord>{{0, 10, 27017, "node-a.example.test"}}));

  auto txt = lookup_txt("c0.example.test", server.resolver());
  ASSERT_TRUE(txt.ok()) << txt.error();
  EXPECT_EQ(*txt, (std::vector<std::string>{"authSource=admin"}));
  // Two records on one name stay two strings, unlike two parts of one record. Only the count is
  // checked, since DNS promises no order among them.
  EXPECT_EQ(lookup_txt("two.example.test", server.resolver())->size(), 2u);

  // Absent names and absent record types are empty answers, not failures.
  auto none = lookup_srv("_mongodb._tcp.missing.example.test", server.resolver());
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());
  // This name exists, but only with an SRV record.
  auto no_txt = lookup_txt("_mongodb._tcp.c0.example.test", server.resolver());
  ASSERT_TRUE(no_txt.ok()) << no_txt.error();
  EXPECT_TRUE(no_txt->empty());
}

}  // namespace
}  // namespace velnor::dns
