// The process's explicit AppUserModelID.
#include "platform/app_identity.h"

#include <windows.h>
#include <shobjidl.h>

#include "platform/win_support.h"

namespace tavoro::platform {

Status set_application_identity(std::string_view identifier) {
  // The wide temporary lives until the end of the full expression, so its pointer stays valid for
  // the whole call.
  const HRESULT result = ::SetCurrentProcessExplicitAppUserModelID(win::to_wide(identifier).c_str());
  // The failed HRESULT is passed on as its unsigned bit pattern, unchanged.
  if (FAILED(result)) return win::fail_code("cannot set the application's identity", static_cast<unsigned long>(result));
  return {};
}

}  // namespace tavoro::platform
