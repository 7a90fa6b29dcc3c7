#include "lib/ebus/ebus.h"

#include <deque>

namespace tessor::ebus {

Event NewEvent(EventType type, std::any data) { return Event{type, std::move(data), std::chrono::system_clock::now()}; }

void Bus::Subscribe(Subscriber* subscriber, Priority priority, std::initializer_list<EventType> types) {
  Subscribe(subscriber, priority, std::vector<EventType>(types));
}

void Bus::Subscribe(Subscriber* subscriber, Priority priority, const std::vector<EventType>& types) {
  WriterLock lock(mu_);
  for (EventType t : types) subscribers_[t][priority].insert(subscriber);
}

void Bus::Unsubscribe(Subscriber* subscriber) {
  WriterLock lock(mu_);
  for (auto& [type, prios] : subscribers_)
    for (auto& [prio, set] : prios) set.erase(subscriber);
}

void Bus::Submit(Event event) {
  // One delivery at a time, to all of its subscribers: what a handler publishes because of an
  // event then reaches every subscriber after that event (a sign-out's end never overtakes the
  // sign-out). Unsubscribe cannot return while a delivery is on its way to a subscriber about to
  // go away. Receive only enqueues, so this is short.
  WriterLock lock(mu_);
  auto it = subscribers_.find(event.Type);
  if (it == subscribers_.end()) return;
  // One copy per (priority, subscriber) membership: a subscriber listed at two priorities gets two.
  for (auto& [prio, set] : it->second)
    for (Subscriber* s : set) s->Receive(event);
}

Bus& Default() {
  static Bus* bus = new Bus();  // lives until the process ends
  return *bus;
}

EventLoop::~EventLoop() { stop(); }

void EventLoop::Receive(Event event) { (void)mailbox_.trySend(std::move(event)); }

void EventLoop::start(std::string name) {
  MutexLock lock(mu_);
  if (task_.running() || mailbox_.closed()) return;
  task_ = Task(std::move(name), [this] { run(); });
}

void EventLoop::stop() {
  Task handler;
  {
    MutexLock lock(mu_);
    mailbox_.close();
    // A handler that stops its own loop cannot wait for itself.
    if (!task_.onOwnThread()) handler = std::move(task_);
  }
  handler.join();
}

void EventLoop::run() {
  // Until the mailbox is closed and drained: what came before the stop is still handled. Each turn
  // takes everything queued, so a burst of events costs the handler one wake-up.
  std::deque<Event> batch;
  while (mailbox_.recvAll(batch)) {
    for (const Event& ev : batch) EventHandler(ev);
    batch.clear();  // events end once handled, not when the next ones come
  }
}

}  // namespace tessor::ebus
