#pragma once
// Build settings: a JSON file compiled into the program, overridden at run time by the JSON file
// that TESSOR_SETTINGS names (its keys replace the built-in ones). Hosts, credentials and ids live
// here; the version, channel and environment are constants below.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lib/json.h"

namespace tessor::settings {

inline constexpr std::string_view kVersion = "0.3.0";
inline constexpr std::string_view kChannel = "beta";
inline constexpr std::string_view kEnvironment = "production";
inline constexpr std::string_view kAppName = "tessoruploader";
inline constexpr std::string_view kWindowTitle = "Tessor Uploader";
// What the release service and app.info call this build's platform.
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kArch = "amd64";

// The compiled-in settings, before any override.
const Json& builtin();
// Current settings: builtin() merged with the TESSOR_SETTINGS file (read once, on first use).
std::shared_ptr<const Json> current();
// A text setting, or empty text when the key is missing or not a text.
std::string str(std::string_view key);
// Replaces the current settings (tests point services at stand-ins this way).
void replace(Json settings);
// builtin() with the keys of `overrides` replacing the built-in ones.
Json merged(const Json& overrides);

// The most a settings file may hold; the built-in settings take a few hundred bytes.
inline constexpr size_t kMaxFileSize = size_t{1} << 20;
// The JSON object in the settings file at `path`. Only a regular file of at most kMaxFileSize
// bytes is read, and it is opened without waiting, so that a FIFO, a device or a directory there
// gives an error at once instead of a wait or an endless read.
Result<Json> readFile(const std::string& path);

}  // namespace tessor::settings
