#pragma once
// Small process-wide services: the machine's public address, a reachability probe of the
// internet, the normal form of artist/album/track names, and running a program for its output.

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessor::utils {

// Neither probe may hang: each request is bounded as a whole.
inline constexpr std::chrono::milliseconds kProbeBound{10000};

// The machine's public IPv4 address as the address services (setting "external_ip_urls") see
// it, or empty text. The first service whose request completes is used, whatever its status.
std::string ExternalIP();
std::string ExternalIP(const std::vector<std::string>& urls, std::chrono::milliseconds bound = kProbeBound);
// The first valid dotted IPv4 address in a text (each part 0-255, not part of a longer run of
// digits), or empty text.
std::string FindIPv4(std::string_view text);

// Whether a HEAD request to the probed site (setting "internet_probe_url") completes, whatever
// its status.
bool CheckInternetConnection();
bool CheckInternetConnection(const std::string& url, std::chrono::milliseconds bound = kProbeBound);

// Trim, Unicode simple lower case, compatibility decomposition, non-spacing marks removed,
// compatibility composition: " Émile " gives "emile".
std::string Normalize(std::string_view text);

// Runs the program (looked up on PATH when the name has no "/") with no input and returns its
// standard output. Failing to start, or ending other than with status 0, is an error whose text
// carries the program's standard error.
Result<std::string> GetCommandOutput(const std::string& program, const std::vector<std::string>& args);
template <typename... Args>
Result<std::string> GetCommandOutput(const std::string& program, const Args&... args) {
  return GetCommandOutput(program, std::vector<std::string>{std::string(args)...});
}

}  // namespace tessor::utils
