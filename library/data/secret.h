#pragma once
// Protection at rest for the saved account record: AES-256-GCM under a data key that belongs to
// the user. The key lives in the desktop's Secret Service (libsecret); without one it is kept in
// a file only the user can read, under $XDG_CONFIG_HOME/tessoruploader/.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessor::data::secret {

inline constexpr size_t kKeySize = 32;

// Where the data key is kept.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored key, or nothing when none was made yet.
  virtual Result<std::optional<std::string>> Load() = 0;
  // Makes a new key and keeps it; when another key got stored meanwhile, that one is returned.
  virtual Result<std::string> Create() = 0;
};

struct UserKeyStoreOptions {
  // The key file; empty: $XDG_CONFIG_HOME/tessoruploader/store.key ($HOME/.config when unset).
  std::string keyFile;
  // Bound on each Secret Service call, so that a bus that does not answer never hangs start-up.
  std::chrono::milliseconds secretServiceTimeout{3000};
  bool useSecretService = true;
};

// The Secret Service first, then the key file (a warning line says so when the key goes there).
std::shared_ptr<KeyStore> NewUserKeyStore(UserKeyStoreOptions options = {});

// The default key file path (see UserKeyStoreOptions::keyFile).
Result<std::string> defaultKeyFile();

// Whether a stored value is in the protected form (a plain record is a MessagePack map and can
// never start like one).
bool isSealed(std::string_view value);
// Encrypts `plain`; `context` (not secret) binds the result to where it is stored.
Result<std::string> seal(std::string_view key, std::string_view plain, std::string_view context);
// The plain bytes, or an error when the key or context differ or the value was altered.
Result<std::string> open(std::string_view key, std::string_view sealed, std::string_view context);

}  // namespace tessor::data::secret
