// Runs against the real Secret Service of the test session (gnome-keyring,
// unlocked); checked from outside with secret-tool.
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

#include "connections_support.hpp"
#include "ids.hpp"

namespace velnor::secret_store {
namespace {

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELNOR_NEEDS(test::has_session_bus(), "no D-Bus session with a secret store");
  }
  // A service of its own, so that tests running at the same time never meet.
  const std::string service_ = "app.velnor.test." + ids::new_uuid_v4();

  test::Finished secret_tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"secret-tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run(argv);
  }
};

TEST_F(SecretStoreTest, StoresReadsReplacesAndDeletes) {
  const std::string account = ids::new_uuid_v4();
  const std::string secret = "mongodb://us%40r:p%C3%A4ss@host.example:27017/?appName=ä b";
  ASSERT_TRUE(store(service_, account, "label", secret).ok());

  auto seen = secret_tool({"lookup", "service", service_, "account", account});
  EXPECT_EQ(seen.status, 0);
  EXPECT_EQ(seen.output, secret);
  Lookup found = lookup(service_, account);
  EXPECT_EQ(found.state, LookupState::kFound);
  EXPECT_EQ(found.secret, secret);

  ASSERT_TRUE(store(service_, account, "label", "mongodb://other/").ok());
  EXPECT_EQ(secret_tool({"lookup", "service", service_, "account", account}).output,
            "mongodb://other/");
  // Replaced, not added beside the old one.
  auto listed = secret_tool({"search", "--all", "service", service_});
  EXPECT_EQ(listed.output.find("mongodb://other/"), listed.output.rfind("mongodb://other/"));
  EXPECT_EQ(listed.output.find(secret), std::string::npos);

  ASSERT_TRUE(remove(service_, account).ok());
  EXPECT_NE(secret_tool({"lookup", "service", service_, "account", account}).status, 0);
  EXPECT_EQ(lookup(service_, account).state, LookupState::kMissing);
  EXPECT_EQ(lookup_without_prompt(service_, account).state, LookupState::kMissing);
  // Deleting what is not there is a success.
  EXPECT_TRUE(remove(service_, account).ok());
}

TEST_F(SecretStoreTest, ReadsEntriesWrittenByOtherTools) {
  const std::string account = ids::new_uuid_v4();
  // secret-tool reads the secret from standard input; give it a file.
  test::ScratchDir dir;
  const auto input = dir.path() / "secret";
  {
    std::FILE* file = std::fopen(input.c_str(), "w");
    std::fputs("mongodb://from-tool/", file);
    std::fclose(file);
  }
  auto stored = test::run(std::vector<std::string>{
      "sh", "-c", "secret-tool store --label=x service \"$1\" account \"$2\" < \"$3\"", "sh",
      service_, account, input.string()});
  ASSERT_EQ(stored.status, 0) << stored.output;

  EXPECT_EQ(lookup(service_, account).secret, "mongodb://from-tool/");
  Lookup quiet = lookup_without_prompt(service_, account);
  EXPECT_EQ(quiet.state, LookupState::kFound);
  EXPECT_EQ(quiet.secret, "mongodb://from-tool/");
  // Accounts are matched exactly.
  EXPECT_EQ(lookup_without_prompt(service_, account.substr(1)).state, LookupState::kMissing);
  ASSERT_TRUE(remove(service_, account).ok());
}

}  // namespace
}  // namespace velnor::secret_store
