#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "platform/lcid.h"
#include "platform/platform.h"

namespace tessor::platform {

std::string wmicLocaleOutput() {
  // The locale that governs the process: the first of these that is set and not empty.
  std::string name;
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') {
      name = v;
      break;
    }
  }
  // "de_CH.ISO-8859-1@euro" names the locale de_CH.
  name = name.substr(0, name.find_first_of(".@"));
  std::optional<uint32_t> lcid = lcidOfName(name);  // C, POSIX and unknown names have none
  if (!lcid) return {};
  return fmt::format("Locale\r\n{:04X}\r\n", *lcid);
}

}  // namespace tessor::platform
