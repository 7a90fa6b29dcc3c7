#pragma once
// The levelled logger. Lines look like
//   time="2026-12-15T08:26:19Z" level=warning msg="could not open db file: timeout"
// and go to every sink of the logger, each line in one write. Callers never pass tokens,
// passwords, codes or authorization headers: redact before logging.

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"

namespace tessor::log {

enum class Level { Fatal = 0, Error = 1, Warning = 2, Info = 3, Debug = 4 };

std::string_view levelName(Level level);
// The value of msg=, quoted when it holds anything outside [A-Za-z0-9-._/@^+].
std::string quoteValue(std::string_view text);
// One formatted line, without the trailing newline.
std::string formatLine(Level level, std::string_view message, std::chrono::system_clock::time_point when);
// "2026/12/15 08:26:19 text": the plain form of the store's and analytics' own stderr lines.
std::string plainLine(std::string_view message, std::chrono::system_clock::time_point when);
// Writes plainLine(message, now) and a newline to standard error.
void stderrLine(std::string_view message);

class Logger {
 public:
  explicit Logger(Level level = Level::Warning);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void setLevel(Level level) EXCLUDES(mu_);
  Level level() const EXCLUDES(mu_);
  bool enabled(Level level) const EXCLUDES(mu_);
  // Sinks are file descriptors; the logger closes the ones it was told it owns.
  void setSinks(std::vector<int> fds, std::vector<int> owned = {}) EXCLUDES(mu_);
  void write(Level level, std::string_view message) EXCLUDES(mu_);
  void flush() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  Level level_ GUARDED_BY(mu_);
  std::vector<int> sinks_ GUARDED_BY(mu_);
  std::vector<int> owned_ GUARDED_BY(mu_);
};

// The process-wide logger: warning level, standard output until start-up sets the log file.
Logger& global();

template <typename... Args>
void logf(Level level, fmt::format_string<Args...> f, Args&&... args) {
  Logger& l = global();
  if (l.enabled(level)) l.write(level, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
  logf(Level::Debug, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  logf(Level::Info, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warning(fmt::format_string<Args...> f, Args&&... args) {
  logf(Level::Warning, f, std::forward<Args>(args)...);
}
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  logf(Level::Error, f, std::forward<Args>(args)...);
}
// Writes the fatal line; ending the process is the caller's business (platform::exitProcess).
template <typename... Args>
void fatal(fmt::format_string<Args...> f, Args&&... args) {
  logf(Level::Fatal, f, std::forward<Args>(args)...);
}

}  // namespace tessor::log
