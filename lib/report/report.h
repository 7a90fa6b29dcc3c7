#pragma once
// The process-wide error reporter. Until Init succeeds every report is dropped. Reports are
// queued and sent in the background; Flush waits for them within a bound.

#include <chrono>
#include <string>

#include "base/result.h"

namespace tessor::report {

struct User {
  std::string id;
  std::string email;
  std::string ipAddress;
  std::string username;  // the full name
};

// dsn: "https://<public key>@<host>/<project>"; an invalid DSN is an error (whose text never
// holds the DSN: it carries the project's key). A second Init starts over, without a user.
Status Init(const std::string& dsn, const std::string& release, const std::string& environment);
bool Enabled();
void CaptureError(const Error& error);
void CaptureMessage(const std::string& message);
// A caught panic of a task (an exception that reached its top), reported at level fatal.
void CapturePanic(const std::string& value);
void SetUser(const User& user);
void ClearUser();
// Waits until queued reports are sent or the bound passes; false when some were not sent.
bool Flush(std::chrono::milliseconds bound);
// Drops the reporter (reports are dropped again until the next Init). For tests.
void Shutdown();

}  // namespace tessor::report
