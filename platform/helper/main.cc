// The shell's helper program: small and static, built into the shell and started from a
// sealed in-memory copy (platform/helper_program_linux.cc), so that neither a job's guardian
// nor a child on its way to its program is a copy of the shell with every library the window
// loads. Its role is its name (protocol.h).
#include <cstring>

#include "platform/helper/protocol.h"
#include "platform/helper/roles.h"

int main(int argc, char** argv) {
  using namespace tavoro::platform::helper;
  if (argc < 1) return 2;
  if (std::strcmp(argv[0], guardian_name) == 0) return run_job_guardian(argc, argv);
  if (std::strcmp(argv[0], start_name) == 0) return run_process_start(argc, argv);
  return 2;
}
