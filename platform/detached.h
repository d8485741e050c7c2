// Starting a program that outlives the shell (the update installer), and opening a file
// with the desktop's default application. Any thread; neither waits for the program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace tavoro::platform {

// Runs the program in its own session, re-parented away from the shell, with standard
// input and output on /dev/null and no other inherited descriptors. Returns once the
// program image has been started; the error is the system's reason when it could not be.
Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Hands the file to the desktop's default application for its type.
Status open_with_default_application(const std::filesystem::path& file);

}  // namespace tavoro::platform
