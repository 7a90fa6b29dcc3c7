#pragma once
// Waiting for a subscriber's handler task in tests.

#include <chrono>
#include <future>
#include <memory>

#include "lib/ebus/ebus.h"
#include "testing/bounds.h"

namespace tessor::testing {

// Until `loop` has handled every event handed to it so far: a marker queued behind them lets go
// of its signal once the loop has handled it.
inline bool handledSoFar(ebus::EventLoop& loop, std::chrono::seconds bound = std::chrono::seconds(60)) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> handled = done->get_future();
  std::shared_ptr<int> marker(new int(0), [done](int* p) {
    delete p;
    done->set_value();
  });
  loop.Receive(ebus::NewEvent(-1, marker));
  marker.reset();
  return handled.wait_for(testing::bound(bound)) == std::future_status::ready;
}

}  // namespace tessor::testing
