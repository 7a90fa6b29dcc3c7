/*
 * Carries out the one shared ending for unrecoverable errors: report first, then log, then process
 * exit.
 */
#include "lib/fatal.h"

#include "lib/log.h"
#include "lib/report/report.h"
#include "platform/platform.h"

namespace tessor {

void fatal(const Error& error) {
  report::CaptureError(error);
  log::fatal("{}", error.message());
  platform::exitProcess(1);
}

}  // namespace tessor
