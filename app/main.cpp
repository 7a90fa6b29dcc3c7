#include "app/entry/entry.h"
#include "platform/platform.h"

int main() {
  // Before any thread exists, so that every thread inherits the blocked set and only the signal
  // thread sees termination signals.
  tessor::platform::blockTerminationSignals();
  tessor::platform::exitProcess(tessor::app::runProgram());
}
