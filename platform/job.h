// A job: a set of process groups that ends when the job is closed or when the shell's
// process ends in any way, SIGKILL included. Linux backend in job_linux.cc. Any thread.
#pragma once

#include <memory>

#include "common/error.h"

namespace tavoro::platform {

class Job {
 public:
  // Starts the job's guardian. Error: "could not create the job: {message}".
  static Result<Job> create();

  Job(Job&&) noexcept;
  Job& operator=(Job&&) noexcept;
  ~Job();  // kills every member group still in the job

  // Places a process group (of a child with a detached session) in the job. Once this
  // returns success the group dies with the job.
  Status add(int process_group);

  // Takes a group out of the job after it was stopped and reaped.
  void remove(int process_group);

 private:
  struct State;
  explicit Job(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

}  // namespace tavoro::platform
