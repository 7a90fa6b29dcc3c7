#include <signal.h>

#include <string>
#include <vector>

#include "lib/log.h"
#include "updater/apply.h"

int main(int argc, char** argv) {
  // Started by the uploader's hand-over, whose standard output may be gone by now.
  ::signal(SIGPIPE, SIG_IGN);
  std::string program = argc > 0 ? argv[0] : "updater";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = tessor::updater::runUpdater(program, args);
  tessor::log::global().flush();
  return status;
}
