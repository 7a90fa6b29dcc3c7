// The uploader's entry with a store whose opening fails: a fatal start-up failure. Built a second
// time with TESSOR_FAIL_ONCE_SPAWNED, where the opening fails only once the window's runtime,
// started beside it, has been spawned.
#include "app/entry/entry.h"
#include "platform/platform.h"
#include "testing/latch.h"

int main() {
  tessor::platform::blockTerminationSignals();
  tessor::app::Root root(tessor::app::Root::programOptions());
  tessor::app::AppEnvironment window;
  static tessor::testing::Latch spawned;
#ifdef TESSOR_FAIL_ONCE_SPAWNED
  window.executer = [](tessor::ostrel::Ostrel& bridge, const tessor::ostrel::ElectronCommand& command) {
    tessor::Status started = tessor::ostrel::Ostrel::DefaultExecuter(bridge, command);
    spawned.set();
    return started;
  };
#endif
  tessor::app::MainSteps steps = tessor::app::defaultSteps(root, std::move(window));
  steps.openStore = [](const std::string& dir, std::stop_token) -> tessor::Status {
#ifdef TESSOR_FAIL_ONCE_SPAWNED
    if (!spawned.waitFor(std::chrono::seconds(60))) return tessor::Error("the window's runtime was never spawned");
#endif
    return tessor::Error::wrap("could not open db file", tessor::Error("open " + dir + "/data: timeout"));
  };
  tessor::platform::exitProcess(tessor::app::run(std::move(steps)));
}
