#pragma once
// The end of a program that cannot go on: one place, below every component that may meet such a
// failure, so that the start-up and the window side end the same way.

#include "base/result.h"

namespace tessor {

// Reports the failure, writes its fatal line to the log and ends the process with status 1 once
// the report is out (bounded).
[[noreturn]] void fatal(const Error& error);

}  // namespace tessor
