// The slot of the file operation listener, shared by the announcement (in the program) and the
// switch that fills it (in the tests' own library).
#pragma once

#include <atomic>

#include "platform/file_operations_listener.h"

namespace tavoro::platform {

extern std::atomic<FileOperationListener> file_operation_listener;

}  // namespace tavoro::platform
