// The desktop matches windows by their class (set by the window shell): nothing to do here.
#include "platform/app_identity.h"

namespace tavoro::platform {

Status set_application_identity(std::string_view) { return {}; }

}  // namespace tavoro::platform
