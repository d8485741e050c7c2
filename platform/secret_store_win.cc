// Where cloud tokens are kept on Windows: the per-user data protection (DPAPI), which every
// Windows session has.
#include "platform/secret_store.h"

namespace tavoro::platform {

SecretStore available_secret_store(std::chrono::milliseconds) { return SecretStore::dpapi; }

}  // namespace tavoro::platform
