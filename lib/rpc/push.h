#pragma once
// Pushes to the window: a message without a uuid that the back end sends of its own accord. Its
// name must be one that the window protocol's table (app/protocol/window.json) declares, since the
// page listens only under those: PushName takes only a declared name, and a name the table lacks
// stops the compilation where it is written.

#include <optional>
#include <string_view>

#include "lib/json.h"
#include "lib/rpc/rpc.h"
#include "lib/rpc/window_pushes.gen.h"

namespace tessor::rpc {

namespace detail {
// Deliberately not constexpr and never defined: PushName reaching it while the compiler checks a
// name is the compile error that names an undeclared push.
void notAPushOfTheWindowProtocol();
}  // namespace detail

constexpr bool isDeclaredPush(std::string_view name) {
  for (std::string_view declared : generated::kWindowPushes)
    if (declared == name) return true;
  return false;
}

class PushName {
 public:
  // Implicit, so that a publisher writes the name as the page reads it: push("upload.added", …).
  consteval PushName(const char* name) : name_(name) {
    if (!isDeclaredPush(name_)) detail::notAPushOfTheWindowProtocol();
  }
  constexpr std::string_view view() const { return name_; }

 private:
  std::string_view name_;
};

// The push as it goes to the window: {"cmd": name, "data": data}, without "data" when there is none.
Message push(PushName name, std::optional<Json> data = std::nullopt);

}  // namespace tessor::rpc
