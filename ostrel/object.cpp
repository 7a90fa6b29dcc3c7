#include "ostrel/object.h"

#include <condition_variable>

#include "base/thread_annotations.h"

namespace tessor::ostrel {

std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  auto s = ms / 1000, rest = ms % 1000;
  std::string secs = rest ? fmt::format("{}.{:03}", s % 60, rest) : std::to_string(s % 60);
  while (rest && secs.back() == '0') secs.pop_back();
  if (s < 60) return secs + "s";
  return fmt::format("{}m{}s", s / 60, secs);
}

Error noConnection() { return Error("no connection to Electron", ErrorDomain::Errno, ENOTCONN); }

Status Object::usable() const {
  if (ctx_.done()) return ctx_.err();
  if (!shared_->writer()) return noConnection();
  return Status::Ok();
}

Status Object::command(Event event, const std::string& awaited, const Bound& bound) {
  TRY(usable());
  event.targetID = id_;
  auto got = synchronousEvent(ctx_, *this, shared_->writer(), event, awaited, shared_->bound(bound), shared_->log);
  if (!got.ok()) return got.error();
  return Status::Ok();
}

Status Object::send(Event event) {
  TRY(usable());
  event.targetID = id_;
  auto writer = shared_->writer();
  if (!writer) return noConnection();
  return writer->write(event);
}

Status Object::sendMade(Event event, const TextMaker& make) {
  TRY(usable());
  event.targetID = id_;
  auto writer = shared_->writer();
  if (!writer) return noConnection();
  return writer->writeMade(event, make);
}

Result<Event> synchronousFunc(const Context& ctx, Listenable& on, const std::function<Status()>& action,
                              const std::string& awaited, std::chrono::milliseconds bound, log::Logger& logger) {
  struct Wait {
    Mutex mu;
    std::condition_variable_any cv;
    bool ended GUARDED_BY(mu) = false;
    std::optional<Event> result GUARDED_BY(mu);
  };
  auto wait = std::make_shared<Wait>();
  // In place before the action runs, so an answer that comes at once is not missed.
  on.listen(
      awaited,
      [wait](Event e) {
        MutexLock lock(wait->mu);
        if (!wait->ended) {
          wait->result = std::move(e);
          wait->ended = true;
          wait->cv.notify_all();
        }
        return true;
      },
      Delivery::Inline);
  auto end = [&] {
    MutexLock lock(wait->mu);
    wait->ended = true;
  };
  if (action) {
    Status s = action();
    if (!s.ok()) {
      end();
      return s.error();
    }
  }
  MutexLock lock(wait->mu);
  bool answered =
      wait->cv.wait_for(lock, ctx.stopToken(), bound, [&]() REQUIRES(wait->mu) { return wait->result.has_value(); });
  wait->ended = true;
  if (answered) return std::move(*wait->result);
  if (!ctx.done()) logAt(logger, log::Level::Debug, "No {} in the past {}, moving on", awaited, durationText(bound));
  return Event{};
}

Result<Event> synchronousEvent(const Context& ctx, Listenable& on, const std::shared_ptr<Writer>& writer,
                               const Event& command, const std::string& awaited, std::chrono::milliseconds bound,
                               log::Logger& logger) {
  auto write = [&]() -> Status {
    Status s = writer ? writer->write(command) : Status(noConnection());
    // Named by kind alone: the event's payload stays out of error texts.
    if (!s.ok()) {
      return Error::wrap(fmt::format("writing {{name:{} targetID:{}}} event failed", command.name, command.targetID),
                         s.error());
    }
    return Status::Ok();
  };
  return synchronousFunc(ctx, on, write, awaited, bound, logger);
}

}  // namespace tessor::ostrel
