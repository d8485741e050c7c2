// The program's start on Linux: GTK 3 and WebKitGTK from the module beside the program.
#include "platform/module.h"
#include "platform/system.h"
#include "window/toolkit_module.h"
#include "window/web_engine_painting.h"

namespace tavoro::window {

void prepare_toolkit() {
  // The engine's processes inherit the environment.
  choose_web_engine_painting(render_nodes_folder);
}

Status toolkit_can_show() {
  if (!platform::environment_variable("DISPLAY") && !platform::environment_variable("WAYLAND_DISPLAY")) {
    return fail("the window shell could not open the display");
  }
  return {};
}

Result<Toolkit> platform_toolkit(const std::filesystem::path& module) {
  auto entry = platform::module_symbol(module, run_toolkit_symbol);
  if (!entry) return std::unexpected(entry.error());
  return Toolkit(reinterpret_cast<RunToolkit>(*entry));
}

}  // namespace tavoro::window
