// Starting a program that outlives the shell, and the update installer. Any thread; neither
// waits for the program.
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

// Starts the update installer detached with the arguments. Linux: the installer is a shell
// script, run by /bin/sh (so that it runs from a folder mounted without the right to run
// programs, and whatever its mode); a file that is not one is a failed start, never handed to
// another program. Windows: the program through the shell's default action.
Status start_installer(const std::filesystem::path& installer, const std::vector<std::string>& arguments);

}  // namespace tavoro::platform
