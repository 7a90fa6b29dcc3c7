// Placeholder until the error-reporting client lands: every report is dropped.
#include "lib/report/report.h"

namespace tessor::report {

Status Init(const std::string&, const std::string&, const std::string&) { return Status::Ok(); }
bool Enabled() { return false; }
void CaptureError(const Error&) {}
void CaptureMessage(const std::string&) {}
void SetUser(const User&) {}
void ClearUser() {}
bool Flush(std::chrono::milliseconds) { return true; }

}  // namespace tessor::report
