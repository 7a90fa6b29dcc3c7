#pragma once
// What every bridge object is built on, and the command/reply wait its commands use.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "lib/context.h"
#include "lib/log.h"
#include "ostrel/dispatcher.h"
#include "ostrel/event.h"
#include "ostrel/wire.h"

namespace tessor::ostrel {

// How long a command waits for its answer when its caller names no bound. Electron answers most
// commands at once; the longest wait is a window's first page load, which this leaves room for
// even on a slow machine.
inline constexpr std::chrono::milliseconds kDefaultAnswerBound = std::chrono::minutes(2);

// A bound for one call; none means the bridge's (Options::answerTimeout).
using Bound = std::optional<std::chrono::milliseconds>;

// The parts of the bridge that its objects reach.
struct Shared {
  explicit Shared(log::Logger& logger) : log(logger) {}
  log::Logger& log;
  Dispatcher dispatcher;
  Identifier identifier;
  Context run;  // the bridge's run context, set before any object exists
  std::chrono::milliseconds answerBound = kDefaultAnswerBound;
  std::string appName;
  std::string defaultIcon;

  // The writer exists from the accepted connection on.
  std::shared_ptr<Writer> writer() const {
    MutexLock lock(mu);
    return w;
  }
  void setWriter(std::shared_ptr<Writer> writer) {
    MutexLock lock(mu);
    w = std::move(writer);
  }
  std::chrono::milliseconds bound(const Bound& b) const { return b.value_or(answerBound); }

 private:
  mutable Mutex mu;
  std::shared_ptr<Writer> w GUARDED_BY(mu);
};

// Anything listeners can be registered on for the events of one target.
class Listenable {
 public:
  virtual ~Listenable() = default;
  virtual void listen(const std::string& name, Listener listener, Delivery delivery) = 0;
};

class Object : public Listenable {
 public:
  Object(std::shared_ptr<Shared> shared, std::string id, Context ctx)
      : shared_(std::move(shared)), id_(std::move(id)), ctx_(std::move(ctx)) {}

  const std::string& id() const { return id_; }
  const Context& context() const { return ctx_; }
  // Registers a listener for an event of this object.
  void On(const std::string& name, Listener listener) { listen(name, std::move(listener), Delivery::Pool); }
  void listen(const std::string& name, Listener listener, Delivery delivery) override {
    shared_->dispatcher.addListener(id_, name, std::move(listener), delivery);
  }

 protected:
  // The context's error once it has ended, an error while there is no connection.
  Status usable() const;
  // Writes the command (with this object's id as its target) and waits for `awaited` on this
  // object; the answer's content is not used.
  Status command(Event event, const std::string& awaited, const Bound& bound);
  // Writes the command without waiting.
  Status send(Event event);
  // Writes the command with a page message whose text `make` makes as it is written
  // (Writer::writeMade).
  Status sendMade(Event event, const TextMaker& make);

  std::shared_ptr<Shared> shared_;
  std::string id_;
  Context ctx_;
};

// Runs `action` (when given) with a one-shot listener for `awaited` already in place, and waits for
// that event: its copy, or an empty event (no name) when `ctx` ended or `bound` passed first. A
// failed action is returned at once.
Result<Event> synchronousFunc(const Context& ctx, Listenable& on, const std::function<Status()>& action,
                              const std::string& awaited, std::chrono::milliseconds bound, log::Logger& logger);
// synchronousFunc whose action writes `command` with `writer` (an error when there is none).
Result<Event> synchronousEvent(const Context& ctx, Listenable& on, const std::shared_ptr<Writer>& writer,
                               const Event& command, const std::string& awaited, std::chrono::milliseconds bound,
                               log::Logger& logger);

// The error of an object command while the bridge has no connection to Electron.
Error noConnection();

// A duration as "30s", "2m0s" or "500ms".
std::string durationText(std::chrono::milliseconds d);

}  // namespace tessor::ostrel
