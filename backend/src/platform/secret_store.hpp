// Our thin layer over the desktop's secret store: the freedesktop Secret Service
// reached through libsecret. One entry per (service, account) pair. Every call
// blocks on D-Bus; callers run them on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace velnor::secret_store {

enum class LookupState {
  kFound,
  kMissing,      // no entry for the pair
  kLocked,       // an entry exists but cannot be read without unlocking the keyring
  kUnavailable,  // the secret store could not be reached or refused the call
};

struct Lookup {
  LookupState state = LookupState::kUnavailable;
  std::string secret;  // set only when found
};

// Stores the secret, replacing any earlier one of the pair. A locked keyring may
// ask the user to unlock it.
Status store(std::string_view service, std::string_view account, std::string_view label,
             std::string_view secret);

// Reads the secret; a locked keyring may ask the user to unlock it.
Lookup lookup(std::string_view service, std::string_view account);

// Reads the secret without ever making the secret store prompt the user: an entry
// behind a locked keyring is reported as kLocked and left alone.
Lookup lookup_without_prompt(std::string_view service, std::string_view account);

// Deletes every entry of the pair. An absent entry counts as deleted.
Status remove(std::string_view service, std::string_view account);

}  // namespace velnor::secret_store
