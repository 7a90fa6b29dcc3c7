// The uploader as its next release builds it: the same program with a later version, for the
// update's end-to-end test to put into a release archive.
#include "app/entry/entry.h"
#include "platform/platform.h"

int main() {
  tessor::platform::blockTerminationSignals();
  tessor::platform::exitProcess(tessor::app::runProgram("0.3.1"));
}
