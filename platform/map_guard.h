#pragma once
// Reading a file through a memory map without trusting the file: a read past the file's end
// raises SIGBUS, and a page pointer taken from damaged bytes can lead anywhere (SIGSEGV). A
// library that walks the map on its own (LMDB) is called through guardFaults, which turns such a
// fault on the calling thread into a failed call instead of the end of the process.

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace tessor::platform {

namespace detail {
bool runGuarded(void (*fn)(void*), void* arg);
}  // namespace detail

// Runs `fn` and returns true, or false when a SIGBUS or SIGSEGV was raised on this thread while
// it ran; `fn` then ends at the faulting instruction. So `fn` must leave nothing behind that the
// jump out would skip: no destructors, locks or allocations of its own between the call and the
// fault (a plain call into C code, its result stored in a variable the caller owns). A fault on
// any other thread, or outside such a call, ends the process as before.
template <typename F>
bool guardFaults(F&& fn) {
  static_assert(std::is_invocable_v<F&>);
  return detail::runGuarded([](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); }, static_cast<void*>(&fn));
}

// Ends the guarded call running on this thread as a fault would, for a library's own check that
// found its data impossible (LMDB's assertion callback) and would otherwise abort the process.
// Returns, doing nothing, when no guarded call runs on this thread.
void failGuardedCall();

// Where the process maps the file open as `fd` (shared, from offset 0): its first byte and its
// length. Nothing when it is not mapped, or mapped more than once.
struct Mapping {
  const char* at = nullptr;
  size_t size = 0;
  bool holds(const void* p) const {
    auto* c = static_cast<const char*>(p);
    return at != nullptr && c >= at && c < at + size;
  }
};
std::optional<Mapping> mappingOf(int fd);

}  // namespace tessor::platform
