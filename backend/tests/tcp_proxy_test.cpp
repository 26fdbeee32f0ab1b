// The test proxy itself, through the real driver against the test server:
// fixture replies in the server's own shape are read by the driver as a real
// server's, a command's reply can be rewritten or held back while the command
// itself reaches the server, and a cut then loses only the answer.
#include "tcp_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "db/driver.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;

class TcpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto uri = test::mongodb_uri();
    VELNOR_NEEDS(uri, "VELNOR_TEST_MONGODB_URI is not set");
    server_uri_ = *uri;
    proxy_ = std::make_unique<testing::TcpProxy>(
        static_cast<std::uint16_t>(std::atoi(uri->c_str() + uri->rfind(':') + 1)));
    database_ = "proxy_test_" + std::to_string(::getpid());
  }
  void TearDown() override {
    if (!proxy_) return;
    auto client = driver::Client::create(server_uri_, {});
    ASSERT_TRUE(client);
    auto popped = (*client)->pop();
    ASSERT_TRUE(popped);
    mongoc_database_t* db = mongoc_client_get_database(popped.value()->get(), database_.c_str());
    mongoc_database_drop(db, nullptr);
    mongoc_database_destroy(db);
  }

  std::shared_ptr<driver::Client> client(const std::string& uri) {
    auto made = driver::Client::create(uri, {});
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return *made;
  }

  std::string server_uri_;
  std::unique_ptr<testing::TcpProxy> proxy_;
  std::string database_;
};

TEST_F(TcpProxyTest, FixtureRepliesAreReadAsTheServersOwn) {
  auto through = client(proxy_->uri());
  auto popped = through->pop();
  ASSERT_TRUE(popped);
  mongoc_collection_t* coll =
      mongoc_client_get_collection(popped.value()->get(), database_.c_str(), "c");
  bson_t* selector = BCON_NEW("_id", BCON_INT32(1));
  bson_t* replacement = BCON_NEW("_id", BCON_INT32(1), "v", BCON_INT32(2));
  bson_t reply;
  bson_error_t error;

  // A replace that the server never sees, matched as MongoDB 7.0 answers it.
  proxy_->answer_command("update", R"({"n": 1, "nModified": 1, "ok": 1.0})");
  ASSERT_TRUE(mongoc_collection_replace_one(coll, selector, replacement, nullptr, &reply, &error))
      << error.message;
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, &reply, "matchedCount"));
  EXPECT_EQ(bson_iter_as_int64(&it), 1);
  bson_destroy(&reply);

  struct Case {
    const char* fixture;
    std::uint32_t domain, code;
  };
  const Case cases[] = {
      {R"({"n": 0, "writeErrors": [{"index": 0, "code": 121, "errInfo": {"failingDocumentId": 1},
          "errmsg": "Document failed validation"}], "ok": 1.0})",
       MONGOC_ERROR_SERVER, 121},
      {R"({"ok": 0.0, "errmsg": "not authorized on db to execute command", "code": 13,
          "codeName": "Unauthorized"})",
       MONGOC_ERROR_SERVER, 13},
      {R"({"n": 1, "writeConcernError": {"code": 64, "codeName": "WriteConcernFailed",
          "errmsg": "waiting for replication timed out", "errInfo": {"wtimeout": true,
          "writeConcern": {"w": "majority", "wtimeout": 5000, "provenance": "clientSupplied"}}},
          "ok": 1.0})",
       MONGOC_ERROR_WRITE_CONCERN, 64},
  };
  for (const auto& c : cases) {
    proxy_->answer_command("insert", c.fixture);
    EXPECT_FALSE(mongoc_collection_insert_one(coll, selector, nullptr, &reply, &error));
    EXPECT_EQ(error.domain, c.domain) << c.fixture;
    EXPECT_EQ(error.code, c.code) << c.fixture;
    bson_destroy(&reply);
  }
  EXPECT_EQ(proxy_->answered(), (std::vector<std::string>{"update", "insert", "insert", "insert"}));
  for (const auto& name : proxy_->forwarded()) EXPECT_NE(name, "insert");

  // Cleared, the next insert reaches the server.
  proxy_->clear_answers();
  EXPECT_TRUE(mongoc_collection_insert_one(coll, selector, nullptr, nullptr, &error))
      << error.message;
  bson_destroy(selector);
  bson_destroy(replacement);
  mongoc_collection_destroy(coll);
}

TEST_F(TcpProxyTest, RepliesCanBeRewritten) {
  proxy_->rewrite_replies({"hello", "isMaster", "ismaster"}, [](const driver::Document& reply) {
    driver::Document out;
    bson_copy_to_excluding_noinit(&reply.get(), out.mut(), "maxWireVersion", nullptr);
    BSON_APPEND_INT32(out.mut(), "maxWireVersion", 12);
    return out;
  });
  auto through = client(proxy_->uri());
  auto popped = through->pop();
  ASSERT_TRUE(popped);
  bson_error_t error;
  mongoc_server_description_t* server =
      mongoc_client_select_server(popped.value()->get(), true, nullptr, &error);
  ASSERT_NE(server, nullptr) << error.message;
  bson_iter_t it;
  ASSERT_TRUE(
      bson_iter_init_find(&it, mongoc_server_description_hello_response(server), "maxWireVersion"));
  EXPECT_EQ(bson_iter_as_int64(&it), 12);
  mongoc_server_description_destroy(server);
}

TEST_F(TcpProxyTest, HeldReplyLostByACutAfterTheServerActed) {
  auto through = client(proxy_->uri() + "?socketTimeoutMS=20000");
  proxy_->hold_reply("insert");
  auto inserted = std::async(std::launch::async, [&] {
    auto popped = through->pop();
    mongoc_collection_t* coll =
        mongoc_client_get_collection(popped.value()->get(), database_.c_str(), "held");
    bson_t* doc = BCON_NEW("_id", BCON_UTF8("once"));
    bson_error_t error;
    const bool ok = mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &error);
    bson_destroy(doc);
    mongoc_collection_destroy(coll);
    return ok ? 0u : error.domain;
  });
  ASSERT_TRUE(proxy_->wait_for_held_replies(1));
  proxy_->cut();
  EXPECT_EQ(inserted.get(), static_cast<std::uint32_t>(MONGOC_ERROR_STREAM));

  std::size_t sent = 0;
  for (const auto& name : proxy_->forwarded()) sent += name == "insert";
  EXPECT_EQ(sent, 1u);
  auto direct = client(server_uri_);
  auto popped = direct->pop();
  mongoc_collection_t* coll =
      mongoc_client_get_collection(popped.value()->get(), database_.c_str(), "held");
  bson_t* filter = BCON_NEW("_id", BCON_UTF8("once"));
  bson_error_t error;
  EXPECT_EQ(mongoc_collection_count_documents(coll, filter, nullptr, nullptr, nullptr, &error), 1);
  bson_destroy(filter);
  mongoc_collection_destroy(coll);
}

// A loopback listener that never accepts: the kernel completes each
// handshake, so the proxy's connections to it open and stay silent.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 1024) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "listener: " << std::strerror(errno);
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A driver reconnects as soon as it is cut off (its monitor at once, a
// retried read right after), so clients keep arriving while the proxy is
// destroyed. A connection accepted after the final cut was never closed and
// its reader waited for the client for ever, and with it the destructor.
TEST(TcpProxyDestroyTest, EndsConnectionsArrivingWhileItIsDestroyed) {
  SilentListener target;
  for (int round = 0; round < 10; ++round) {
    auto proxy = std::make_unique<testing::TcpProxy>(target.port());
    const std::uint16_t port = proxy->port();
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    // Dials every millisecond and keeps every connection open, sending nothing.
    std::thread dialer([&] {
      std::vector<int> open;
      while (!stop) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // Bounds the connect once nobody accepts and the backlog is full.
        const timeval limit{0, 100000};
        if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          open.push_back(fd);
          ++opened;
        } else if (fd >= 0) {
          ::close(fd);
        }
        std::this_thread::sleep_for(1ms);
      }
      for (int fd : open) ::close(fd);
    });
    for (int waited = 0; opened < 3 && waited < 5000; ++waited) std::this_thread::sleep_for(1ms);
    EXPECT_GE(opened, 3);
    auto destroyed = std::async(std::launch::async, [&] { proxy.reset(); });
    const bool ended = destroyed.wait_for(10s) == std::future_status::ready;
    // Closing the clients also frees a destructor that waits for them.
    stop = true;
    dialer.join();
    destroyed.wait();
    ASSERT_TRUE(ended) << "the proxy waited for a client in round " << round;
  }
}

}  // namespace
}  // namespace velnor
