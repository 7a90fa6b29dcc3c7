#include "lib/report/report.h"

#include <memory>
#include <mutex>

#include "base/thread_annotations.h"
#include "lib/report/client.h"

namespace tessor::report {

namespace {

Mutex& mu() {
  static auto* m = new Mutex();  // never destroyed: reports may come while the process ends
  return *m;
}

std::shared_ptr<Client>& slot() REQUIRES(mu()) {
  static auto* s = new std::shared_ptr<Client>();
  return *s;
}

std::shared_ptr<Client> current() {
  MutexLock lock(mu());
  return slot();
}

}  // namespace

Status Init(const std::string& dsn, const std::string& release, const std::string& environment) {
  ASSIGN_OR_RETURN(Dsn parsed, parseDsn(dsn));
  Client::Options options;
  options.release = release;
  options.environment = environment;
  auto client = std::make_shared<Client>(std::move(parsed), std::move(options));
  std::shared_ptr<Client> previous;
  {
    MutexLock lock(mu());
    previous = std::move(slot());
    slot() = std::move(client);
  }
  return Status::Ok();
}

bool Enabled() { return current() != nullptr; }

void CaptureError(const Error& error) {
  if (auto c = current()) c->captureError(error);
}

void CaptureMessage(const std::string& message) {
  if (auto c = current()) c->captureMessage(message);
}

void CapturePanic(const std::string& value) {
  if (auto c = current()) c->capturePanic(value);
}

void SetUser(const User& user) {
  if (auto c = current()) c->setUser(user);
}

void ClearUser() {
  if (auto c = current()) c->clearUser();
}

bool Flush(std::chrono::milliseconds bound) {
  auto c = current();
  return c == nullptr || c->flush(bound);
}

void Shutdown() {
  std::shared_ptr<Client> previous;
  {
    MutexLock lock(mu());
    previous = std::move(slot());
  }
}

}  // namespace tessor::report
