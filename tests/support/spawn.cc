// Starting a black-box child for tests and benchmarks (see spawn.h).
#include "tests/support/spawn.h"

#include <fcntl.h>
#include <spawn.h>

// The POSIX list of this process's "NAME=VALUE" strings; environment_with reads it.
extern char** environ;

namespace tavoro::testing {
namespace {

// inherit_stream adds no action, so the child keeps this process's descriptor. null_device opens
// /dev/null with `open_flags`, and any other value is a descriptor of the caller's duplicated onto
// `target`.
void add_stream(posix_spawn_file_actions_t& actions, int choice, int target, int open_flags) {
  if (choice == inherit_stream) return;
  if (choice == null_device) {
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", open_flags, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, choice, target);
  }
}

}  // namespace

// The argv and envp arrays point into the callers' strings, so those vectors must outlive the
// call. posix_spawnp looks args[0] up on PATH, and any failure to spawn gives -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const SpawnOptions& options) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  add_stream(actions, options.input, 0, O_RDONLY);
  add_stream(actions, options.output, 1, O_WRONLY);
  // With no separate error stream and a non-inherited output, descriptor 1 is duplicated onto 2
  // after its own action has run, so both streams share the output. With an inherited output,
  // standard error is inherited too.
  if (options.error) {
    add_stream(actions, *options.error, 2, O_WRONLY);
  } else if (options.output != inherit_stream) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // A descriptor duplicated onto itself loses close-on-exec, so 3 -> 3 is passed as well.
  if (options.pass_as_3 >= 0) posix_spawn_file_actions_adddup2(&actions, options.pass_as_3, 3);
  if (!options.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.own_process_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own process id.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return failed == 0 ? pid : -1;
}

// Merging into a std::map sorts the result by name and lets each change replace the inherited
// value. Entries without '=' are dropped.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : changes) {
    // An empty value removes the variable, so this cannot set a variable to empty text.
    if (value.empty()) {
      merged.erase(key);
    } else {
      merged[key] = value;
    }
  }
  std::vector<std::string> env;
  for (const auto& [key, value] : merged) env.push_back(key + "=" + value);
  return env;
}

}  // namespace tavoro::testing
