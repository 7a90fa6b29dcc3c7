#include "lib/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace tessor::log {

namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

bool plainChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
  }
  return "info";
}

std::string quoteValue(std::string_view text) {
  bool plain = !text.empty();
  for (unsigned char c : text) {
    if (!plainChar(c)) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string formatLine(Level level, std::string_view message, std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string zone;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("time=\"{}{}\" level={} msg={}", stamp, zone, levelName(level), quoteValue(message));
}

std::string plainLine(std::string_view message, std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  return fmt::format("{} {}", stamp, message);
}

void stderrLine(std::string_view message) { writeAll(2, plainLine(message, std::chrono::system_clock::now()) + "\n"); }

Logger::Logger(Level level) : level_(level), sinks_{1} {}

Logger::~Logger() {
  for (int fd : owned_) ::close(fd);
}

void Logger::setLevel(Level level) {
  MutexLock lock(mu_);
  level_ = level;
}

Level Logger::level() const {
  MutexLock lock(mu_);
  return level_;
}

bool Logger::enabled(Level level) const {
  MutexLock lock(mu_);
  return static_cast<int>(level) <= static_cast<int>(level_);
}

void Logger::setSinks(std::vector<int> fds, std::vector<int> owned) {
  MutexLock lock(mu_);
  for (int fd : owned_) ::close(fd);
  sinks_ = std::move(fds);
  owned_ = std::move(owned);
}

void Logger::write(Level level, std::string_view message) {
  std::string line = formatLine(level, message, std::chrono::system_clock::now());
  line += '\n';
  MutexLock lock(mu_);
  if (static_cast<int>(level) > static_cast<int>(level_)) return;
  for (int fd : sinks_) writeAll(fd, line);
}

void Logger::flush() {
  MutexLock lock(mu_);
  for (int fd : sinks_) {
    if (fd > 2) ::fdatasync(fd);
  }
}

Logger& global() {
  // Never destroyed: threads may log while the process exits.
  static Logger* logger = new Logger(Level::Warning);
  return *logger;
}

}  // namespace tessor::log
