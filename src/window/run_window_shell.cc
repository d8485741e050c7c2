// The program's start: the single-instance check and setup first, on the deferred window shell,
// so that the till server's work begins before the window toolkit's libraries are even loaded;
// then the toolkit, whose shell takes over.
#include "window/run_window_shell.h"

#include <cstdio>

#include "common/log.h"
#include "config/app_config.h"
#include "platform/paths.h"
#include "window/deferred_shell.h"
#include "window/local_pages.h"
#include "window/single_instance.h"
#include "window/toolkit_module.h"

namespace tavoro::window {

RunOptions default_run_options() {
  RunOptions options{
      .instance_name = std::string(config::identifier), .first_page = {}, .toolkit_module = {}, .toolkit = {}};
  if (auto folder = platform::executable_folder()) options.toolkit_module = *folder / toolkit_module_name;
  return options;
}

int run_window_shell(int argc, char** argv, const RunOptions& options,
                     const std::function<Status(WindowShell&)>& setup) {
  // Before setup starts threads that may read the process's environment (the font workers only
  // wait for the page's requests until then).
  prepare_toolkit();
  auto folder = instance_folder();
  if (!folder) {
    std::fprintf(stderr, "%s\n", folder.error().text.c_str());
    return 1;
  }
  auto claim = claim_instance(*folder, options.instance_name);
  if (!claim) {
    std::fprintf(stderr, "%s\n", claim.error().text.c_str());
    return 1;
  }
  if (std::holds_alternative<HandedOver>(*claim)) return 0;

  // Nothing can be shown: stop before start-up does anything.
  if (auto shows = toolkit_can_show(); !shows) {
    std::fprintf(stderr, "%s\n", shows.error().text.c_str());
    return 1;
  }
  // Other threads may still hold the shells when the loop ends, so they live as long as the
  // process does.
  auto* deferred =
      new DeferredShell(std::string(config::main_window.label),
                        options.first_page.empty() ? std::string(start_page_url) : loadable_url(options.first_page));
  if (auto prepared = setup(*deferred); !prepared) {
    std::fprintf(stderr, "%s\n", prepared.error().text.c_str());
    return 1;
  }
  if (auto code = deferred->exit_code()) return *code;

  auto entry = options.toolkit ? Result<Toolkit>(options.toolkit) : platform_toolkit(options.toolkit_module);
  if (!entry) {
    deferred->end();
    std::fprintf(stderr, "the window shell could not be loaded: %s\n", entry.error().text.c_str());
    return 1;
  }
  ToolkitStart start{.argc = &argc,
                     .argv = &argv,
                     .slot = &std::get<InstanceSlot>(*claim),
                     .instance_name = options.instance_name,
                     .deferred = deferred,
                     .take_over = [deferred](WindowShell& toolkit_shell, const std::string& page_loaded) {
                       // Setup asked for the tray before the toolkit was there; what only the
                       // toolkit could find wrong is known now.
                       if (auto tray = deferred->take_over(toolkit_shell, page_loaded); !tray) {
                         log::error(log::target::shell, "the tray icon could not be created: {}", tray.error().text);
                       }
                     }};
  const int code = (*entry)(start);
  deferred->end();
  return code;
}

}  // namespace tavoro::window
