// The uploader's entry with a store whose opening fails: a fatal start-up failure.
#include "app/entry/entry.h"
#include "platform/platform.h"

int main() {
  tessor::platform::blockTerminationSignals();
  tessor::app::Root root(tessor::app::Root::programOptions());
  tessor::app::MainSteps steps = tessor::app::defaultSteps(root);
  steps.openStore = [](const std::string& dir, std::stop_token) -> tessor::Status {
    return tessor::Error::wrap("could not open db file", tessor::Error("open " + dir + "/data: timeout"));
  };
  tessor::platform::exitProcess(tessor::app::run(std::move(steps)));
}
