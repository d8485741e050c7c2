// How the window's web engine paints pages, chosen before the engine starts: it reads the
// choice from the environment its processes inherit. On a computer without a graphics
// processor, GL is a software renderer, and painting through it is the same processor
// emulating a graphics one, with more work and memory than the engine's own painting on the
// processor. Compositing stays as it is, so pages can draw everything they could before.
#pragma once

#include <filesystem>

namespace tavoro::window {

// The engine's switch for painting on the processor; a value set by whoever started the
// program is kept.
inline constexpr const char* processor_painting_variable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Where the system lists the render nodes of its graphics processors ("renderD128", ...).
inline constexpr const char* render_nodes_folder = "/dev/dri";

// Whether `folder` lists a render node.
bool lists_a_render_node(const std::filesystem::path& folder);

// Has the engine paint on the processor when `render_nodes` lists no render node. It sets the
// program's environment: only while no other thread may be reading it.
void choose_web_engine_painting(const std::filesystem::path& render_nodes);

}  // namespace tavoro::window
