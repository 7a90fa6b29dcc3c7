#pragma once
// Starting a program that outlives this process and learns of its end: the program gets a
// session of its own (a terminal's signals to this process do not reach it), this process's
// standard output and error, and as standard input the read end of a pipe whose only write end
// is the lifeline returned here. The program reads its input to the end to wait until this
// process has ended (or has closed the lifeline). It is not waited for.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"

namespace tessor::platform {

struct Detached {
  pid_t pid = -1;
  // Close-on-exec, so no other child holds it. Kept open until this process ends, it ends the
  // program's wait only then.
  UniqueFd lifeline;
};

Result<Detached> startDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace tessor::platform
