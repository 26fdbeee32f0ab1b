// JobClaims: the one claim list that keeps background jobs and destructive
// commands off each other's namespaces and paths.
#pragma once

#include <memory>
#include <mutex>

namespace velnor {

class JobClaims {
 private:
  std::mutex mutex_;
};

// A job registry: the jobs of one kind, in start order, and the shared claims.
template <typename Tag>
class JobRegistry {
 public:
  explicit JobRegistry(std::shared_ptr<JobClaims> claims) : claims_(std::move(claims)) {}
  const std::shared_ptr<JobClaims>& claims() const { return claims_; }

 private:
  std::mutex mutex_;
  std::shared_ptr<JobClaims> claims_;
};

struct BackupTag;
struct CopyTag;
struct TransferTag;
using BackupJobs = JobRegistry<BackupTag>;
using CopyJobs = JobRegistry<CopyTag>;
using TransferJobs = JobRegistry<TransferTag>;

// The single MongoDB Shell run and the latest cancelled request ids.
class ShellJobs {
 private:
  std::mutex mutex_;
};

// Update state: what a check found, the downloaded package, whether installed.
class PendingUpdate {
 private:
  std::mutex mutex_;
};

}  // namespace velnor
