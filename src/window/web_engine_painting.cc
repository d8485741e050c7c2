// The web engine's painting: on the processor when there is no graphics processor to draw with.
#include "window/web_engine_painting.h"

#include "platform/folder.h"
#include "platform/system.h"

namespace tavoro::window {

bool lists_a_render_node(const std::filesystem::path& folder) {
  auto entries = platform::list_folder(folder);
  if (!entries) return false;
  for (const auto& entry : *entries) {
    if (entry.path.filename().string().starts_with("renderD")) return true;
  }
  return false;
}

void choose_web_engine_painting(const std::filesystem::path& render_nodes) {
  if (platform::environment_variable(processor_painting_variable)) return;
  if (lists_a_render_node(render_nodes)) return;
  platform::set_environment_variable(processor_painting_variable, "1");
}

}  // namespace tavoro::window
