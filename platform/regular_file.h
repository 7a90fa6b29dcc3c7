#pragma once
// Reading a small file whole without trusting what lies at the path: only a regular file is
// read, it is opened without waiting (a FIFO without a writer or a device answers at once), and
// no more than a bound is read (a sparse file or one that keeps growing ends at the bound).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessor::platform {

// The whole content of the regular file at `path`, of at most `maxBytes` bytes. `what` names the
// file in the errors: "<what> <path> is not a regular file" (EINVAL), "<what> <path> is larger
// than <maxBytes> bytes" (EFBIG), else "could not read <what> <path>: <strerror>" with the errno
// of the failed call.
Result<std::string> readRegularFile(const std::string& path, size_t maxBytes, std::string_view what = "file");

// The fully resolved form of `path` (every link followed, "." and ".." gone) when it is one of
// `folders` or lies within one of them, each folder resolved as well (one that does not resolve
// holds nothing). A path that leads elsewhere fails with EXDEV "<path> leads out of <folders>";
// one that does not resolve, with the errno met.
Result<std::string> resolveWithin(const std::string& path, const std::vector<std::string>& folders);

// readRegularFile for a file that was found in one of `folders` or named from there: a link is
// followed only when its target, fully resolved, stays within one of them (EXDEV "<what> <path>
// leads out of <folders>" otherwise), and a link put in the way after that check is not followed.
Result<std::string> readRegularFileWithin(const std::string& path, const std::vector<std::string>& folders,
                                          size_t maxBytes, std::string_view what = "file");

}  // namespace tessor::platform
