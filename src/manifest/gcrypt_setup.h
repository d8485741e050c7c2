// Windows: libgcrypt's one-time initialisation and S-expression ownership, shared by the
// signature check and signing. Any thread.
#pragma once

#include <gcrypt.h>

#include <memory>

namespace tavoro::manifest {

// Initialises libgcrypt once (without secure memory: only public keys and test keys pass
// through it); false when the DLL is older than the headers the program was built with.
bool gcrypt_ready();

struct SexpFree {
  void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;

// gcry_sexp_build; nothing when the format or its arguments do not build.
template <typename... Arguments>
Sexp build_sexp(const char* format, Arguments... arguments) {
  gcry_sexp_t sexp = nullptr;
  if (gcry_sexp_build(&sexp, nullptr, format, arguments...) != 0) return nullptr;
  return Sexp(sexp);
}

}  // namespace tavoro::manifest
