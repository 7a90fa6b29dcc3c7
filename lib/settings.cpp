#include "lib/settings.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/thread_annotations.h"
#include "lib/log.h"
#include "platform/regular_file.h"

namespace tessor::settings {

extern const char* const kBuiltinSettingsJson;  // generated from the build settings file

namespace {

Mutex& mu() {
  static Mutex m;
  return m;
}

std::shared_ptr<const Json>& slot() REQUIRES(mu()) {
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

}  // namespace

const Json& builtin() {
  static const Json j = Json::parse(kBuiltinSettingsJson);
  return j;
}

Result<Json> readFile(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, platform::readRegularFile(path, kMaxFileSize, "settings file"));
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
  MutexLock lock(mu());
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
  MutexLock lock(mu());
  slot() = std::make_shared<const Json>(std::move(settings));
}

}  // namespace tessor::settings
