// The helper program's two roles (see protocol.h); main.cc picks one by argv[0].
#pragma once

namespace tavoro::platform::helper {

int run_job_guardian(int argc, char** argv);
int run_process_start(int argc, char** argv);

}  // namespace tavoro::platform::helper
