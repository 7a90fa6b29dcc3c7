#pragma once
// Reading a small file whole without trusting what lies at the path: only a regular file is
// read, it is opened without waiting (a FIFO without a writer or a device answers at once), and
// no more than a bound is read (a sparse file or one that keeps growing ends at the bound).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessor::platform {

// The whole content of the regular file at `path`, of at most `maxBytes` bytes. `what` names the
// file in the errors: "<what> <path> is not a regular file" (EINVAL), "<what> <path> is larger
// than <maxBytes> bytes" (EFBIG), else "could not read <what> <path>: <strerror>" with the errno
// of the failed call.
Result<std::string> readRegularFile(const std::string& path, size_t maxBytes, std::string_view what = "file");

}  // namespace tessor::platform
