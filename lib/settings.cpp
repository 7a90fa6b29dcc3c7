#include "lib/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "lib/log.h"
#include "platform/fs.h"

namespace tessor::settings {

extern const char* const kBuiltinSettingsJson;  // generated from the build settings file

namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Json>& slot() {
  static std::shared_ptr<const Json> s;
  return s;
}

std::shared_ptr<const Json> loadFromEnvironment() {
  const char* path = std::getenv("TESSOR_SETTINGS");
  if (path == nullptr || *path == '\0') return std::make_shared<const Json>(builtin());
  auto overrides = readFile(path);
  if (!overrides.ok()) {
    log::warning("{}", overrides.error().message());
    return std::make_shared<const Json>(builtin());
  }
  return std::make_shared<const Json>(merged(*overrides));
}

Error unreadable(const std::string& path, int err) {
  return platform::errnoError("could not read settings file", path, err);
}

}  // namespace

const Json& builtin() {
  static const Json j = Json::parse(kBuiltinSettingsJson);
  return j;
}

Result<Json> readFile(const std::string& path) {
  // Looked at before it is opened: opening some devices does something by itself.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unreadable(path, errno);
  if (!S_ISREG(st.st_mode))
    return Error(fmt::format("settings file {} is not a regular file", path), ErrorDomain::Errno, EINVAL);
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return unreadable(path, errno);
  std::string text;
  int err = 0;
  // What is open now may have been put there after the look above.
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    return Error(fmt::format("settings file {} is not a regular file", path), ErrorDomain::Errno, EINVAL);
  } else {
    // One byte past the limit tells a file that is too large, also one that grew meanwhile.
    char buf[16384];
    while (text.size() <= kMaxFileSize) {
      ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kMaxFileSize + 1 - text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  fd.reset();
  if (err != 0) return unreadable(path, err);
  if (text.size() > kMaxFileSize)
    return Error(fmt::format("settings file {} is larger than {} bytes", path, kMaxFileSize), ErrorDomain::Errno,
                 EFBIG);
  Json overrides = Json::parse(text, nullptr, false);
  if (overrides.is_discarded() || !overrides.is_object())
    return Error(fmt::format("settings file {} is not a JSON object", path), ErrorDomain::Errno, EINVAL);
  return overrides;
}

Json merged(const Json& overrides) {
  Json out = builtin();
  for (auto it = overrides.begin(); it != overrides.end(); ++it) out[it.key()] = it.value();
  return out;
}

std::shared_ptr<const Json> current() {
  std::lock_guard lock(mu());
  auto& s = slot();
  if (!s) s = loadFromEnvironment();
  return s;
}

std::string str(std::string_view key) {
  auto s = current();
  auto it = s->find(std::string(key));
  if (it == s->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void replace(Json settings) {
  std::lock_guard lock(mu());
  slot() = std::make_shared<const Json>(std::move(settings));
}

}  // namespace tessor::settings
