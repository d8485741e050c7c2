// Re-reading the database choice before a relaunch.
#include "backend/environment.h"

#include "common/log.h"

namespace tavoro::backend {

void reload_database_choice(Environment& environment) {
  DatabaseChoice choice = read_database_choice(environment.layout().database_config);
  log::info(log::target::backend, "database choice is now {}", display_text(choice));
  environment.replace_database_choice(std::move(choice));
}

}  // namespace tavoro::backend
