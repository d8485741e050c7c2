// Windows: a job object with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE. Its only handle is the
// shell's and is never inherited, so when the shell ends in any way the system closes it and
// ends every process in the job, with everything those processes started meanwhile.
#include "platform/job.h"

#include <windows.h>

#include "platform/win_support.h"

namespace tavoro::platform {

struct Job::State {
  HANDLE job = nullptr;
  ~State() {
    if (job != nullptr) ::CloseHandle(job);
  }
};

Job::Job(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&&) noexcept = default;
Job::~Job() = default;

Result<Job> Job::create() {
  auto state = std::make_unique<State>();
  state->job = ::CreateJobObjectW(nullptr, nullptr);
  if (state->job == nullptr) return win::fail_last_error("could not create the job");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(state->job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return win::fail_last_error("could not create the job");
  }
  return Job(std::move(state));
}

// On Windows the member is a process, named by its id; it must still be running (spawn
// places a child in the job while it is suspended, before its first instruction).
Status Job::add(int process_id) {
  const HANDLE process = ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(process_id));
  if (process == nullptr) return fail(win::system_message(::GetLastError()));
  const BOOL assigned = ::AssignProcessToJobObject(m_state->job, process);
  const DWORD error = ::GetLastError();
  ::CloseHandle(process);
  if (!assigned) return fail(win::system_message(error));
  return {};
}

// A process leaves its job only by ending; nothing to do.
void Job::remove(int) {}

}  // namespace tavoro::platform
