#pragma once
// The process-wide event bus. Components never call one another to report what happened: they
// publish an Event and every subscriber of its type gets its own copy. Each subscriber owns one
// unbounded mailbox and one handler thread (EventLoop), so Submit never waits on a subscriber and
// a subscriber handles its events one at a time.

#include <any>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "lib/chan.h"
#include "lib/task.h"

namespace tessor::ebus {

using EventType = int;
using Priority = int;

// Event types shared by all components.
inline constexpr EventType LogoutRequested = 3;
inline constexpr EventType LoggedOut = 4;
inline constexpr EventType LoginRequested = 5;
inline constexpr EventType LoginStarted = 6;
inline constexpr EventType LoggedIn = 7;
inline constexpr EventType Event8 = 8;  // subscribed by the account holder, never published
inline constexpr EventType AccountChanged = 9;
inline constexpr EventType FileUploaded = 13;
inline constexpr EventType FileUploadFailed = 14;
inline constexpr EventType FileQueued = 15;
inline constexpr EventType UIMessage = 20;
inline constexpr EventType ErrorRaised = 21;
inline constexpr EventType NetStatusChanged = 23;
inline constexpr EventType Event24 = 24;  // bool: restore (true) or stop (false) the workers
inline constexpr EventType Event25 = 25;  // stop the workers
inline constexpr EventType UploadStarted = 26;
inline constexpr EventType UploadQueueEmpty = 27;

struct Event {
  EventType Type = 0;
  std::any Data;  // kind fixed per type; receivers check it with std::any_cast
  std::chrono::system_clock::time_point Timestamp;
};

Event NewEvent(EventType type, std::any data = {});

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Called by the bus once per delivery, on the publisher's thread and while the bus holds its
  // table for reading: it must only hand the event on (never block, never subscribe).
  virtual void Receive(Event event) = 0;
};

class Bus {
 public:
  void Subscribe(Subscriber* subscriber, Priority priority, std::initializer_list<EventType> types) EXCLUDES(mu_);
  void Subscribe(Subscriber* subscriber, Priority priority, const std::vector<EventType>& types) EXCLUDES(mu_);
  // Removes the subscriber everywhere; once it returns no delivery to it is under way.
  // Components live for the whole run and never call it; tests do, before a subscriber goes away.
  void Unsubscribe(Subscriber* subscriber) EXCLUDES(mu_);
  // Hands the event to every subscriber of its type. Returns at once.
  void Submit(Event event) EXCLUDES(mu_);
  void Publish(EventType type, std::any data = {}) { Submit(NewEvent(type, std::move(data))); }

 private:
  SharedMutex mu_;
  std::map<EventType, std::map<Priority, std::set<Subscriber*>>> subscribers_ GUARDED_BY(mu_);
};

// The process-wide bus.
Bus& Default();
inline void Submit(Event event) { Default().Submit(std::move(event)); }
inline void Publish(EventType type, std::any data = {}) { Default().Submit(NewEvent(type, std::move(data))); }

// A subscriber with its own unbounded mailbox and handler task. Derived classes implement
// EventHandler and call start() once they are fully constructed, and stop() in their destructor
// (long-lived components never stop; tests do). Events that arrive after stop() are dropped.
class EventLoop : public Subscriber {
 public:
  EventLoop() = default;
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void Receive(Event event) final;

 protected:
  virtual void EventHandler(const Event& event) = 0;
  // Starts the handler task, a thread named `name`; once only.
  void start(std::string name = "event-loop") EXCLUDES(mu_);
  // Handles what is already queued, then ends the handler task. From a handler it only asks for
  // that end: a later stop() from another thread (the destructor) waits for it.
  void stop() EXCLUDES(mu_);
  // How many deliveries had to wake the handler task.
  uint64_t wakeups() const { return mailbox_.wakeups(); }

 private:
  void run();
  Chan<Event> mailbox_{SIZE_MAX};
  Mutex mu_;
  Task task_ GUARDED_BY(mu_);
};

}  // namespace tessor::ebus
