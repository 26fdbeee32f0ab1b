// The fixture of the document transfer tests: the administration fixture's
// connection through the loopback proxy, plus the claim and transfer
// registries, a folder for files, and the calls of the transfer commands
// through the real dispatcher.
#pragma once

#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <iterator>
#include <thread>

#include "admin_fixture.hpp"
#include "db/transfers.hpp"
#include "ids.hpp"

namespace velnor::test {

// A Database Tools program that scripts/setup.sh built (test-env.sh names
// its folder).
inline std::optional<std::string> database_tool(const std::string& name) {
  const char* folder = std::getenv("VELNOR_TEST_DATABASE_TOOLS");
  if (folder == nullptr) return std::nullopt;
  const std::string path = std::string(folder) + "/" + name;
  if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

// Runs a program without a shell; its standard output, or nothing when it failed.
inline std::optional<std::string> run_program(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& a : argv) {
    std::string quoted = "'";
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += quoted + "' ";
  }
  command += "2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class TransferFixture : public AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    claims_ = std::make_shared<JobClaims>();
    state_.claims = claims_;
    jobs_ = std::make_shared<transfers::TransferJobs>(claims_);
    state_.transfer_jobs = jobs_;
    recorder_->names.insert("insert");
  }

  void TearDown() override {
    // No job may outlive the connection and database it works on.
    if (jobs_) {
      if (proxy_) proxy_->release();
      if (auto all = jobs_->status()) {
        for (const auto& s : *all) {
          (void)jobs_->cancel(s.job_id);
          jobs_->wait_finished(s.job_id, std::chrono::seconds(60));
        }
      }
    }
    AdminFixture::TearDown();
  }

  // A request with every required key; `changes` overrides members.
  boost::json::object request(const std::string& direction, const std::string& format,
                              const std::string& path, const std::string& collection = "items",
                              boost::json::object changes = {}) {
    boost::json::object r{{"jobId", ids::new_uuid_v4()},
                          {"id", id_},
                          {"database", database_},
                          {"collection", collection},
                          {"direction", direction},
                          {"format", format},
                          {"path", path},
                          {"typedCsv", false},
                          {"columns", boost::json::array{}},
                          {"filter", "{}"},
                          {"sort", "{}"},
                          {"projection", "{}"}};
    for (const auto& member : changes) r[member.key()] = member.value();
    return r;
  }

  bridge::Answer start(const boost::json::object& r) {
    return call("start_document_transfer", {{"request", r}});
  }

  // The job's status record as listed now.
  boost::json::object listed(const std::string& job_id) {
    auto answer = call("document_transfer_status", {});
    EXPECT_TRUE(answer.ok) << answer.json;
    const boost::json::value all = boost::json::parse(answer.json);
    for (const auto& s : all.as_array())
      if (s.as_object().at("jobId").as_string() == job_id) return s.as_object();
    return {};
  }

  // Waits until the job is finished and answers its record.
  boost::json::object finished(const std::string& job_id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      auto s = listed(job_id);
      if (!s.empty()) {
        std::string word(s.at("status").as_string());
        if (word != "starting" && word != "running") return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job " << job_id << " did not finish";
    return {};
  }

  // Starts and waits; the finished record.
  boost::json::object transfer(const boost::json::object& r) {
    auto answer = start(r);
    EXPECT_TRUE(answer.ok) << answer.json;
    if (!answer.ok) return {};
    return finished(std::string(r.at("jobId").as_string()));
  }

  std::string file(const std::string& name) const { return (files_.path() / name).string(); }

  // Every entry of the files folder (to see that no temporary is left).
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(files_.path()))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir files_;
  std::shared_ptr<JobClaims> claims_;
  std::shared_ptr<transfers::TransferJobs> jobs_;
};

}  // namespace velnor::test
