#include "db/job_claims.hpp"

#include <algorithm>

namespace velnor {

namespace {

// A path as its components: repeated separators count as one, a trailing
// separator and "." components are dropped, ".." stays as written. Nothing is
// resolved against the file system, so a link is just a name here.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

Components components(std::string_view path) {
  Components out;
  out.absolute = !path.empty() && path.front() == '/';
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // A "." names the folder it stands in: "./dump" and "dump" are the same
    // place, so it never counts, not even first.
    if (!part.empty() && part != ".") out.parts.push_back(part);
    start = end + 1;
  }
  return out;
}

bool paths_overlap(std::string_view a, std::string_view b) {
  const Components left = components(a);
  const Components right = components(b);
  if (left.absolute != right.absolute) return false;
  const std::size_t shared = std::min(left.parts.size(), right.parts.size());
  return std::equal(left.parts.begin(), left.parts.begin() + static_cast<std::ptrdiff_t>(shared),
                    right.parts.begin());
}

bool namespaces_overlap(const Resource::Namespace& a, const Resource::Namespace& b) {
  if (a.connection != b.connection || a.database != b.database) return false;
  return !a.collection || !b.collection || *a.collection == *b.collection;
}

bool any_overlap(const std::vector<Resource>& a, const std::vector<Resource>& b) {
  for (const auto& left : a) {
    for (const auto& right : b) {
      if (left.overlaps(right)) return true;
    }
  }
  return false;
}

}  // namespace

Resource Resource::namespace_(std::string_view connection, std::string_view database,
                              std::optional<std::string_view> collection) {
  Namespace ns{std::string(connection), std::string(database), std::nullopt};
  if (collection) ns.collection.emplace(*collection);
  return Resource{std::move(ns)};
}

Resource Resource::path(std::string_view path) { return Resource{Path{std::string(path)}}; }

bool Resource::overlaps(const Resource& other) const {
  const auto* ns = std::get_if<Namespace>(&target);
  const auto* other_ns = std::get_if<Namespace>(&other.target);
  if (ns != nullptr && other_ns != nullptr) return namespaces_overlap(*ns, *other_ns);
  if (ns != nullptr || other_ns != nullptr) return false;
  return paths_overlap(std::get<Path>(target).path, std::get<Path>(other.target).path);
}

bool Claim::conflicts(const Claim& incoming, const Claim& held) {
  return any_overlap(incoming.writes, held.writes) || any_overlap(incoming.writes, held.reads) ||
         any_overlap(incoming.reads, held.writes);
}

struct JobClaims::State {
  struct Entry {
    std::string job_id;
    Claim claim;
  };
  std::mutex mutex;
  // Set for good once a step failed under the lock: std::mutex has no
  // poisoning, and the list may then be half changed.
  bool damaged = false;
  std::vector<Entry> entries;
  std::function<void()> acquire_hook;
};

JobClaims::JobClaims() : state_(std::make_shared<State>()) {}

Result<Held> JobClaims::acquire(std::string job_id, Claim claim) const {
  std::lock_guard lock(state_->mutex);
  if (state_->damaged) return fail(std::string(job_claims::kUnavailable));
  try {
    if (state_->acquire_hook) state_->acquire_hook();
    // Every id first: a request that repeats an id and also conflicts is
    // told about the id.
    for (const auto& entry : state_->entries) {
      if (entry.job_id == job_id) return fail(std::string(job_claims::kDuplicateId));
    }
    for (const auto& entry : state_->entries) {
      if (Claim::conflicts(claim, entry.claim)) return fail(std::string(job_claims::kConflict));
    }
    state_->entries.push_back({job_id, std::move(claim)});
  } catch (...) {
    state_->damaged = true;
    return fail(std::string(job_claims::kUnavailable));
  }
  return Held(state_, std::move(job_id));
}

std::vector<std::string> JobClaims::job_ids() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& entry : state_->entries) out.push_back(entry.job_id);
  return out;
}

void JobClaims::set_acquire_hook(std::function<void()> hook) const {
  std::lock_guard lock(state_->mutex);
  state_->acquire_hook = std::move(hook);
}

Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    job_id_ = std::move(other.job_id_);
  }
  return *this;
}

Held::~Held() { release(); }

void Held::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // A damaged list is left as it is: its entries stay until the process
    // ends, and every later acquire is refused anyway.
    if (!state_->damaged) {
      auto& entries = state_->entries;
      entries.erase(std::remove_if(entries.begin(), entries.end(),
                                   [&](const auto& entry) { return entry.job_id == job_id_; }),
                    entries.end());
    }
  }
  state_.reset();
}

}  // namespace velnor
