// Windows: libgcrypt initialisation.
#include "manifest/gcrypt_setup.h"

#include <gcrypt.h>

namespace tavoro::manifest {

bool gcrypt_ready() {
  // The local static runs the initialisation once, thread-safely under C++ rules, and every later
  // call returns that cached result, false included.
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

}  // namespace tavoro::manifest
