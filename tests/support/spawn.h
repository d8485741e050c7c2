// The one way tests and benchmarks start a black-box child: the program is looked up on PATH
// and gets exactly the environment given (environment_with builds one from this process's),
// standard input from /dev/null unless a descriptor is given, and its output where the
// caller says. Test threads only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavoro::testing {

// Stream choices besides a descriptor of the caller's.
inline constexpr int null_device = -1;
inline constexpr int inherit_stream = -2;

struct SpawnOptions {
  int input = null_device;         // standard input
  int output = null_device;        // standard output, and standard error unless `error` is set
  std::optional<int> error{};      // standard error apart from the output
  int pass_as_3 = -1;              // a descriptor the child gets as its descriptor 3
  std::filesystem::path folder{};  // the working folder; empty: this process's
  bool own_process_group = false;  // so that the whole tree it starts can be signalled
};

// The child's process id, or -1 if it could not be started.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const SpawnOptions& options = {});

// This process's environment with the changes made: each variable is set to its value, or
// removed when the value is empty.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes = {});

}  // namespace tavoro::testing
