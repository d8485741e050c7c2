// Where a redirect leads, the same for every system and caller.
#include "http/http.h"

#include "common/url.h"

namespace tavoro::http {

Result<std::string> redirect_target(std::string_view base, std::string_view location) {
  const auto resolved = url::resolve(base, location);
  if (!resolved) return fail("URL rejected: Malformed input to a URL function");
  url::Reference reference = url::split(*resolved);
  reference.fragment.reset();
  return url::join(reference);
}

}  // namespace tavoro::http
