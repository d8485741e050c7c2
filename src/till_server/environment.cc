// Re-reading the database choice before a relaunch.
#include "till_server/environment.h"

#include "common/log.h"

namespace tavoro::till_server {

// The file is read and logged outside the choice lock, which is held only for the swap, so a
// reader sees the whole old or new choice.
void reload_database_choice(Environment& environment) {
  data_folder::DatabaseChoice choice = data_folder::read_database_choice(environment.layout().database_config);
  log::info(log::target::backend, "database choice is now {}", data_folder::display_text(choice));
  environment.replace_database_choice(std::move(choice));
}

}  // namespace tavoro::till_server
