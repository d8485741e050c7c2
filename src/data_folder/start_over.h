// Start over: the till server asks for this machine's own till data to be wiped by leaving the
// start-over marker in the data folder; the shell applies it before the next launch reads the
// database choice. Called by start-up and relaunches, one at a time.
#pragma once

#include "data_folder/data_folder.h"

namespace tavoro::data_folder {

// When the start-over marker exists: removes pos.sqlite3 with its SQLite side files,
// database.json, cloud.json and the marker, logging each step. Returns whether it ran.
bool apply_start_over(const DataFolderLayout& layout);

}  // namespace tavoro::data_folder
