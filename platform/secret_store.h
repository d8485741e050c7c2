// Where the till server can keep its cloud tokens: the system's own secret store when one
// is there. Linux backend in secret_store_linux.cc (the Secret Service on the session bus);
// the Windows backend (secret_store_win.cc) answers dpapi. Any thread; called once at start-up.
#pragma once

#include <chrono>

namespace tavoro::platform {

enum class SecretStore {
  dpapi,           // Windows data protection, per user
  secret_service,  // the desktop keyring (org.freedesktop.secrets on the session bus)
  file,            // a file readable by the user alone, in the data folder
};

// The best store this session offers. On Linux: secret_service when a Secret Service that is
// already running answers on the session bus within `time_limit` (none is started for the
// question), otherwise file.
SecretStore available_secret_store(std::chrono::milliseconds time_limit);

}  // namespace tavoro::platform
