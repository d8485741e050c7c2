// Starting a black-box child for tests and benchmarks: the program is looked up on PATH and
// gets exactly the environment given, standard input from /dev/null and its output where
// the caller says.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavoro::testing {

struct SpawnOptions {
  int output = -1;                  // standard output and error go here; -1: /dev/null
  int pass_as_3 = -1;               // a descriptor the child gets as its descriptor 3
  std::filesystem::path folder{};   // the working folder; empty: this process's
};

// The child's process id, or -1 if it could not be started.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const SpawnOptions& options = {});

}  // namespace tavoro::testing
