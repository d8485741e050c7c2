// Starting a black-box child for tests and benchmarks (see spawn.h).
#include "tests/spawn.h"

#include <fcntl.h>
#include <spawn.h>

namespace tavoro::testing {

// Each pointer in args and envp points into the caller's strings, which stay alive for the whole
// call; both arrays end in nullptr as posix_spawnp requires, and the child gets only envp, not
// this process's environment.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const SpawnOptions& options) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions run in the child in the order added, so descriptor 0 is reopened on /dev/null
  // before the output is set up.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.output, 1);
    posix_spawn_file_actions_adddup2(&actions, options.output, 2);
  } else {
    // Descriptor 2 is duplicated from 1 in the next step, so this open has to come first.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // A descriptor duplicated onto itself loses close-on-exec, so 3 -> 3 is passed as well.
  if (options.pass_as_3 >= 0) posix_spawn_file_actions_adddup2(&actions, options.pass_as_3, 3);
  if (!options.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
  pid_t pid = -1;
  // posix_spawnp looks up args[0] on PATH and returns an error number instead of setting errno.
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Any nonzero result becomes -1, so callers see only that the start failed, not why.
  return failed == 0 ? pid : -1;
}

}  // namespace tavoro::testing
