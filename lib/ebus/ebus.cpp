#include "lib/ebus/ebus.h"

namespace tessor::ebus {

Event NewEvent(EventType type, std::any data) {
  return Event{type, std::move(data), std::chrono::system_clock::now()};
}

void Bus::Subscribe(Subscriber* subscriber, Priority priority, std::initializer_list<EventType> types) {
  Subscribe(subscriber, priority, std::vector<EventType>(types));
}

void Bus::Subscribe(Subscriber* subscriber, Priority priority, const std::vector<EventType>& types) {
  std::unique_lock lock(mu_);
  for (EventType t : types) subscribers_[t][priority].insert(subscriber);
}

void Bus::Unsubscribe(Subscriber* subscriber) {
  std::unique_lock lock(mu_);
  for (auto& [type, prios] : subscribers_)
    for (auto& [prio, set] : prios) set.erase(subscriber);
}

void Bus::Submit(Event event) {
  // One delivery at a time, to all of its subscribers: what a handler publishes because of an
  // event then reaches every subscriber after that event (a sign-out's end never overtakes the
  // sign-out). Unsubscribe cannot return while a delivery is on its way to a subscriber about to
  // go away. Receive only enqueues, so this is short.
  std::unique_lock lock(mu_);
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

void EventLoop::Receive(Event event) {
  std::lock_guard lock(mu_);
  mailbox_.push_back(std::move(event));
  cv_.notify_one();
}

void EventLoop::start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void EventLoop::stop() {
  std::thread handler;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_one();
    // A handler that stops its own loop cannot wait for itself; a later stop() from another
    // thread (the destructor) still joins it.
    if (thread_.get_id() != std::this_thread::get_id()) handler = std::move(thread_);
  }
  if (handler.joinable()) handler.join();
}

void EventLoop::run() {
  for (;;) {
    Event ev;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !mailbox_.empty(); });
      if (mailbox_.empty()) return;
      ev = std::move(mailbox_.front());
      mailbox_.pop_front();
    }
    EventHandler(ev);
  }
}

}  // namespace tessor::ebus
