// The managed objects every command may take: one of each type, created at
// start-up and alive until the process ends.
#pragma once

#include <memory>

#include "db/backups.hpp"
#include "db/collection_copy.hpp"
#include "db/job_claims.hpp"
#include "db/lifecycle.hpp"
#include "db/transfers.hpp"
#include "diagnostics.hpp"
#include "platform/updater.hpp"

namespace velnor {

class ShellJobs;
namespace bridge {
class KeptOutcomes;
}

// `diagnostics` is empty when crash reporting is off.
struct ManagedState {
  std::shared_ptr<PendingUpdate> pending;
  std::shared_ptr<Diagnostics> diagnostics;
  std::shared_ptr<ConnectionLifecycle> registry;
  std::shared_ptr<JobClaims> claims;
  std::shared_ptr<BackupJobs> backup_jobs;
  std::shared_ptr<CopyJobs> copy_jobs;
  std::shared_ptr<transfers::TransferJobs> transfer_jobs;
  std::shared_ptr<ShellJobs> shell_jobs;
  std::shared_ptr<bridge::KeptOutcomes> kept_outcomes;
};

}  // namespace velnor
