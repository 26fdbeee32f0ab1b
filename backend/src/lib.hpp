// Start-up, the managed objects every command uses, and orderly exit.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "db/job_claims.hpp"
#include "db/lifecycle.hpp"
#include "diagnostics.hpp"

namespace velnor {

// The managed objects: one of each type, created at start-up and alive until
// the process ends. `diagnostics` is empty when crash reporting is off.
struct ManagedState {
  std::shared_ptr<PendingUpdate> pending;
  std::shared_ptr<Diagnostics> diagnostics;
  std::shared_ptr<ConnectionLifecycle> registry;
  std::shared_ptr<JobClaims> claims;
  std::shared_ptr<BackupJobs> backup_jobs;
  std::shared_ptr<CopyJobs> copy_jobs;
  std::shared_ptr<TransferJobs> transfer_jobs;
  std::shared_ptr<ShellJobs> shell_jobs;
};

// The per-user data directory: the XDG data home joined with the identifier;
// nothing when no data home can be determined.
std::optional<std::filesystem::path> application_data_directory(const std::string& identifier);

// Starts the task that purges idle query sessions every `period` while the
// store exists; it holds the store only for the length of one purge.
void spawn_purge_task(std::weak_ptr<QuerySessions> sessions,
                      std::chrono::steady_clock::duration period = std::chrono::seconds(5));

// The program: returns the process's exit status.
int run(int argc, char** argv);

}  // namespace velnor
