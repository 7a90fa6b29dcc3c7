/*
 * Events travel over the bridge's socket as newline-ended JSON lines. Writer sends each line under
 * its mutex, either whole or built piece by piece, so lines never interleave. LineReader cuts
 * lines out of a fixed buffer and keeps its position and any unfinished line between calls; next
 * blocks, optionally until a deadline or a wake descriptor, while nextAtHand never waits and caps
 * what it keeps. readEvents loops over next, decodes each line, logs it and dispatches it until
 * the stream ends or fails, or the context ends. logText hides page messages, tokens and passwords
 * wherever events are logged.
 */
#include "ostrel/wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessor::ostrel {

namespace {

// A bad line is quoted in the log only so far.
constexpr size_t kLoggedLineBytes = 1024;

// For example, a 5,000-byte line logs as its first 1,024 bytes followed by "... (5000 bytes)".
std::string clip(std::string_view line) {
  if (line.size() <= kLoggedLineBytes) return std::string(line);
  return fmt::format("{}... ({} bytes)", line.substr(0, kLoggedLineBytes), line.size());
}

// Strips ASCII whitespace at both ends, including a trailing "\r", before decoding.
std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void Socket::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

// Works on a copy, so the event that is sent or dispatched keeps its real fields.
std::string logText(const Event& event) {
  Event shown = event;
  if (shown.message) {
    // Page messages carry the application's data (account records among them).
    size_t size = shown.message->raw() ? shown.message->raw()->size() : 0;
    // The size comes from the message's raw text; without one it shows simply as "<message>".
    shown.message = EventMessage(Json(size ? fmt::format("<message of {} bytes>", size) : std::string("<message>")));
  }
  if (!shown.token.empty()) shown.token = "<redacted>";
  if (!shown.password.empty()) shown.password = "<redacted>";
  auto text = encodeEvent(shown);
  // If the redacted copy does not encode, describeEvent of the event is used instead.
  return text.ok() ? *text : describeEvent(event);
}

Status Writer::sendLocked(std::string_view rest) {
  while (!rest.empty()) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a gone peer into an
    // EPIPE error rather than a signal.
    ssize_t n = ::send(socket_->fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return Error(fmt::format("write: {}", std::strerror(err)), ErrorDomain::Errno, err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Status Writer::write(const Event& event) {
  // Error texts name the event by its kind and the line by its size: what it carries (a page's
  // message, a token, a password) must not travel on into logs and error reports.
  auto text = encodeEvent(event);
  // Encoding happens before the lock is taken, so a marshaling failure never holds up other
  // writers.
  if (!text.ok()) return Error::wrap(fmt::format("marshaling {} event failed", event.name), text.error());
  logAt(log_, log::Level::Debug, "Sending to Ostrel: {}", logText(event));
  std::string line = *text + "\n";
  MutexLock lock(mu_);
  auto failed = [&](const Error& cause) {
    return Error::wrap(fmt::format("writing {} line of {} bytes failed", event.name, text->size()), cause);
  };
  // After close(), every write fails with EBADF and nothing reaches the socket.
  if (closed_) return failed(Error("use of closed network connection", ErrorDomain::Errno, EBADF));
  Status sent = sendLocked(line);
  if (!sent.ok()) return failed(sent.error());
  return Status::Ok();
}

Status Writer::writeMade(const Event& event, const TextMaker& make) {
  Event shaped = event;
  // The event is encoded with an empty message, and that empty string is where the made text goes.
  shaped.message = EventMessage(Json(std::string()));
  auto text = encodeEvent(shaped);
  if (!text.ok()) return Error::wrap(fmt::format("marshaling {} event failed", event.name), text.error());
  // The message's text goes between the quotes of the empty one.
  auto value = topLevelValueText(*text, "message");
  if (!value || *value != "\"\"")
    return Error(fmt::format("marshaling {} event failed: no place for its message", event.name));
  // The offset just past the opening quote: if the value starts at offset 40, the first bytes sent
  // are text[0, 41), ending with that quote.
  const size_t at = static_cast<size_t>(value->data() - text->data()) + 1;
  logAt(log_, log::Level::Debug, "Sending to Ostrel: {}", logText(shaped));
  MutexLock lock(mu_);
  size_t written = 0;
  auto failed = [&](const Error& cause) {
    return Error::wrap(fmt::format("writing {} line of {}+ bytes failed", event.name, written), cause);
  };
  if (closed_) return failed(Error("use of closed network connection", ErrorDomain::Errno, EBADF));
  std::string pending = text->substr(0, at);
  Status sent = Status::Ok();
  auto flush = [&]() REQUIRES(mu_) -> Status {
    sent = sendLocked(pending);
    written += pending.size();
    pending.clear();
    return sent;
  };
  // Once a send has failed, every later piece returns the same status, so make can stop early.
  Status made = make([&](std::string_view piece) REQUIRES(mu_) -> Status {
    if (!sent.ok()) return sent;
    // A piece's text escaped as the whole message's would be: JSON escapes character by
    // character, and a piece holds whole ones.
    std::string escaped = dumpJson(Json(std::string(piece)));
    // Drops the quotes dumpJson puts around the piece: a"b dumps as "a\"b" and adds a\"b.
    pending.append(escaped, 1, escaped.size() - 2);
    // Small pieces pile up, and a send happens once 64 KiB has gathered.
    if (pending.size() < kMadeLinePieceBytes) return Status::Ok();
    return flush();
  });
  // The rest, from the closing quote on, plus the line feed, is sent even when make failed, so the
  // line is still ended.
  if (sent.ok()) {
    pending.append(*text, at);
    pending += '\n';
    (void)flush();
  }
  // A send failure wins over make's own status.
  if (!sent.ok()) return failed(sent.error());
  return made;
}

// Only marks the writer closed; the socket stays open for the reader.
void Writer::close() {
  MutexLock lock(mu_);
  closed_ = true;
}

// For example, with "ab\ncd" in the buffer, one call appends "ab" and returns true; the next
// appends "cd", empties the buffer and returns false.
bool LineReader::takeLine(std::string& line) {
  if (pos_ >= len_) return false;
  const char* start = buf_ + pos_;
  const void* nl = std::memchr(start, '\n', len_ - pos_);
  if (nl) {
    size_t n = static_cast<const char*>(nl) - start;
    line.append(start, n);
    pos_ += n + 1;
    return true;
  }
  line.append(start, len_ - pos_);
  pos_ = len_ = 0;
  return false;
}

LineReader::Got LineReader::next(std::string& line, int& err,
                                 std::optional<std::chrono::steady_clock::time_point> deadline, int wakeFd) {
  // Starts from any line nextAtHand left unfinished, so switching between the two loses no bytes.
  line = std::move(partial_);
  partial_.clear();
  err = 0;
  bool lastLook = false;
  for (;;) {
    if (takeLine(line)) return Got::Line;
    if (deadline) {
      // A passed deadline still lets through what has already come: one look, without waiting.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // The first time the deadline has passed, the poll below uses a 0 ms timeout, so data
      // already there is still read; the next time, the call gives up.
      if (left.count() <= 0) {
        if (lastLook) return Got::TimedOut;
        lastLook = true;
      }
      // A negative remainder becomes 0, and a very large one is capped at poll's int range.
      int timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
      pollfd fds[2] = {{socket_->fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int r = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return Got::Failed;
      }
      if (r == 0) return Got::TimedOut;
      // When both descriptors are ready, Woken wins over reading the socket.
      if (wakeFd >= 0 && fds[1].revents) return Got::Woken;
    }
    // Without a deadline this recv blocks until data comes or the stream ends.
    if (auto ended = refill(err, 0)) return *ended;
  }
}

LineReader::Got LineReader::nextAtHand(std::string& line, int& err, size_t limit) {
  line.clear();
  err = 0;
  for (;;) {
    // Bytes build up in partial_ across calls; the limit is checked after each buffer is added, so
    // partial_ holds at most limit plus one buffer.
    bool whole = takeLine(partial_);
    if (partial_.size() > limit) return Got::TooLong;
    if (whole) {
      line = std::move(partial_);
      partial_.clear();
      return Got::Line;
    }
    // MSG_DONTWAIT makes an empty socket report Pending instead of blocking.
    if (auto ended = refill(err, MSG_DONTWAIT)) return *ended;
  }
}

std::optional<LineReader::Got> LineReader::refill(int& err, int flags) {
  ssize_t n = ::recv(socket_->fd(), buf_, sizeof buf_, flags);
  if (n > 0) {
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return std::nullopt;
  }
  // A read of zero bytes means the peer closed its end.
  if (n == 0) return Got::End;
  // Interrupted: the caller looks again, its deadline first.
  if (errno == EINTR) return std::nullopt;
  // EAGAIN counts as Pending only on a non-blocking read.
  if ((flags & MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK)) return Got::Pending;
  err = errno;
  return Got::Failed;
}

// These errno values end reading without an error log.
bool connectionGone(int err) {
  switch (err) {
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case ENOTCONN:
    case ETIMEDOUT:
    case EPIPE:
    case ESHUTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETRESET:
    case ENETDOWN:
      return true;
    default:
      return false;
  }
}

void readEvents(const Context& ctx, LineReader& reader, Dispatcher& dispatcher, log::Logger& logger) {
  std::string line;
  for (;;) {
    // The context is checked only between lines; a blocked read returns only on data, end of
    // stream or failure.
    if (ctx.done()) return;
    int err = 0;
    LineReader::Got got = reader.next(line, err);
    if (got == LineReader::Got::End) return;
    // Without a deadline the only other outcome is Failed; anything else returns here too.
    if (got != LineReader::Got::Line) {
      // Only an interrupted read is tried again (inside next): a socket whose read failed once
      // fails again at once, so going on would only spin.
      if (!connectionGone(err)) logAt(logger, log::Level::Error, "read: {} while reading", std::strerror(err));
      return;
    }
    std::string_view text = trimmed(line);
    auto event = decodeEvent(text);
    if (!event.ok()) {
      logAt(logger, log::Level::Error, "{} while unmarshaling {}", event.error().message(), clip(text));
      continue;
    }
    // The text is built only when debug logging is on, and the raw line is shown only when it
    // holds no message, token or password.
    if (logger.enabled(log::Level::Debug)) {
      logger.write(log::Level::Debug,
                   fmt::format("Ostrel says: {}", event->token.empty() && event->password.empty() && !event->message
                                                      ? std::string(text)
                                                      : logText(*event)));
    }
    dispatcher.dispatch(std::move(*event));
  }
}

}  // namespace tessor::ostrel
