// The helper program starts children however the system treats memory files: a kernel that
// knows no MFD_EXEC, and vm.memfd_noexec=2 (set in a PID namespace of the test's own, so the
// machine's setting is left alone) with and without a temporary folder that can run programs.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/temp_folder.h"

namespace tavoro::platform {
namespace {

using testing::TempFolder;

struct ProbeRun {
  int status = -1;
  std::string output;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

ProbeRun run_probe(const std::vector<std::string>& command, const Environment& environment) {
  ProcessOptions options;
  options.program = command.front();
  options.arguments.assign(command.begin() + 1, command.end());
  options.environment = environment;
  options.output = StreamChoice::capture();
  options.error = StreamChoice::capture();
  const auto completed = run_to_completion(options);
  if (!completed) return {-1, completed.error().text};
  return {completed->status.kind == ExitStatus::Kind::exited ? completed->status.value : -1,
          completed->output + completed->error};
}

TEST(HelperProgram, children_start_whether_or_not_the_system_runs_programs_from_memory) {
  const bool can_set_memfd_policy = ::geteuid() == 0 && std::filesystem::exists("/proc/sys/vm/memfd_noexec") &&
                                    std::filesystem::exists("/usr/bin/unshare");
  TempFolder folder;
  const std::string probe = TAVORO_START_PROBE;
  // In a PID namespace of its own: memory files may not be run (MFD_EXEC is refused), then `then`.
  const auto without_runnable_memory = [&](const std::string& then) {
    return std::vector<std::string>{"/usr/bin/unshare",
                                    "--pid",
                                    "--mount",
                                    "--fork",
                                    "/bin/sh",
                                    "-c",
                                    "echo 2 >/proc/sys/vm/memfd_noexec && " + then,
                                    probe};
  };
  struct Case {
    std::string name;
    std::vector<std::string> command;
    Environment environment;
    bool needs_memfd_policy;
    std::string output;
  };
  const Case cases[] = {
      {"this system", {probe}, {}, false, "started\n"},
      {"a kernel without MFD_EXEC", {probe, "--as-old-kernel"}, {}, false, "started\n"},
      {"vm.memfd_noexec=2",
       without_runnable_memory("exec \"$0\""),
       {{"TMPDIR", folder.path().string()}},
       true,
       "started\n"},
      // The probe is run through a descriptor opened before the mounts, which hide it where the
      // build tree lies under /tmp.
      {"vm.memfd_noexec=2 and every temporary folder noexec",
       without_runnable_memory("exec 3<\"$0\" && mount -t tmpfs -o noexec tmpfs /tmp && "
                               "mount -t tmpfs -o noexec tmpfs /var/tmp && exec /proc/self/fd/3"),
       {},
       true,
       "could not start a process: could not hold the helper program: the system runs no program from memory "
       "(vm.memfd_noexec) and no temporary folder can hold one (/tmp: mounted noexec; /var/tmp: mounted noexec)\n"},
  };
  for (const auto& c : cases) {
    if (c.needs_memfd_policy && !can_set_memfd_policy) {
      std::printf("skipped \"%s\": needs root and a kernel with vm.memfd_noexec\n", c.name.c_str());
      continue;
    }
    auto environment = c.environment;
    environment.emplace_back("PATH", "/usr/bin:/bin");
    const ProbeRun run = run_probe(c.command, environment);
    EXPECT_EQ(run.output, c.output) << c.name;
    EXPECT_EQ(run.status, c.output == "started\n" ? 0 : 1) << c.name;
  }
}

}  // namespace
}  // namespace tavoro::platform
