#pragma once
// The bridge's connection: one JSON event per line in each direction.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "lib/context.h"
#include "lib/log.h"
#include "ostrel/dispatcher.h"
#include "ostrel/event.h"
#include "platform/fs.h"

namespace tessor::ostrel {

// The accepted socket, shared by the reader and the writer. Its descriptor is closed only when both
// have let it go, so neither ever uses a number that meanwhile names another file.
class Socket {
 public:
  explicit Socket(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  // Ends both directions: a blocked read returns the end of the stream, a blocked or later write
  // fails.
  void shutdown();

 private:
  platform::UniqueFd fd_;
};

// Where a text made a piece at a time goes; each piece is whole UTF-8 characters.
using TextSink = std::function<Status(std::string_view piece)>;
// Makes a text, handing it to the sink it is given a piece at a time.
using TextMaker = std::function<Status(const TextSink& out)>;

class Writer {
 public:
  Writer(std::shared_ptr<Socket> socket, log::Logger& logger) : socket_(std::move(socket)), log_(logger) {}
  // One line: the event's JSON text and a line feed, handed to the socket whole under the lock,
  // so concurrent writers never interleave. Blocks while the socket cannot take the data.
  Status write(const Event& event) EXCLUDES(mu_);
  // The line write() writes for the event with a page message whose value is the text `make`
  // makes, written while it is made, in pieces of about kMadeLinePieceBytes: the text is never
  // held whole. The lock is held until the line's end, so `make` runs with it and no other line
  // comes between. A failure of `make` ends the text where it stopped, and the line is still
  // ended so that the connection keeps its framing; the failure is returned.
  Status writeMade(const Event& event, const TextMaker& make) EXCLUDES(mu_);
  // Later writes fail. A second close is ignored.
  void close() EXCLUDES(mu_);

 private:
  Status sendLocked(std::string_view bytes) REQUIRES(mu_);

  Mutex mu_;
  std::shared_ptr<Socket> socket_;  // sent to with mu_ held, so a line goes out whole
  bool closed_ GUARDED_BY(mu_) = false;
  log::Logger& log_;
};

inline constexpr size_t kMadeLinePieceBytes = 64 * 1024;

// Lines from a socket through one 4,096-byte buffer; a line may be of any length.
class LineReader {
 public:
  explicit LineReader(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}

  enum class Got { Line, End, Failed, TimedOut, Woken, Pending, TooLong };
  // The next line without its line feed. `err` holds the errno of a failed read. With a deadline,
  // waiting for data ends at it (TimedOut) or when `wakeFd` becomes readable (Woken); what the
  // socket already holds is read even once the deadline has passed.
  Got next(std::string& line, int& err, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
           int wakeFd = -1);
  // The same without waiting: Pending when the bytes at hand end no line yet (they are kept for
  // the next call), TooLong once more than `limit` bytes have come without a line feed. What is
  // kept never grows past `limit` and one buffer.
  Got nextAtHand(std::string& line, int& err, size_t limit);
  const std::shared_ptr<Socket>& socket() const { return socket_; }

 private:
  // A line from the bytes in the buffer into `line`, or all of them appended to it.
  bool takeLine(std::string& line);
  // Reads what the socket has into the buffer: nothing when bytes came (or the read was
  // interrupted, to be looked at again), else how the read ended.
  std::optional<Got> refill(int& err, int flags);

  std::shared_ptr<Socket> socket_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
  std::string partial_;  // the start of a line nextAtHand has not finished
};

// Whether a failed read means the connection is gone (the peer reset or aborted it, it timed out,
// or it was shut down), so reading stops without a word.
bool connectionGone(int err);

// Reads lines until the stream ends or fails, or `ctx` has ended, and dispatches each event.
// A line that does not decode is logged and dropped.
void readEvents(const Context& ctx, LineReader& reader, Dispatcher& dispatcher, log::Logger& logger);

// The event's JSON text for the debug log: page messages, tokens and passwords never show.
std::string logText(const Event& event);

template <typename... Args>
void logAt(log::Logger& logger, log::Level level, fmt::format_string<Args...> f, Args&&... args) {
  if (logger.enabled(level)) logger.write(level, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tessor::ostrel
