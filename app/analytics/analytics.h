#pragma once
// Usage analytics: sign-in and sign-out go to the product-analytics service, every finished or
// failed upload goes as an event hit to the web-analytics collector. The client only listens to
// the bus; nothing waits for it and nothing depends on its success. Events are handled one at a
// time on its own task; a send that fails is written to standard error (a product-analytics
// failure is reported too) and the event is lost: no retry, nothing kept.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/analytics/mixpanel.h"
#include "app/analytics/ua.h"
#include "base/result.h"
#include "cloud/account/account.h"
#include "lib/ebus/ebus.h"

namespace tessor::analytics {

class Client final : public ebus::EventLoop {
 public:
  struct Options {
    ebus::Bus* bus = nullptr;  // default: ebus::Default()
    // The current account record; default: no one signed in.
    std::function<account::Info()> accountInfo;
    // Defaults: the settings "mixpanel_token", "mixpanel_url", "ua_url", "ua_tracking_id".
    std::string mixpanelToken, mixpanelUrl, uaUrl, trackingId;
    // Defaults: the build's version, platform and processor.
    std::string version, platform, arch;
    // Default: report::CaptureError.
    std::function<void(const Error&)> report;
    // Writes one line to standard error; default: log::stderrLine (with its date and time).
    std::function<void(std::string_view)> stderrLine;
    std::chrono::milliseconds connectTimeout{30000};
    std::chrono::seconds lowSpeedTime{60};
  };

  // Subscribes at once (priority 1: LoggedIn, LoggedOut, FileUploaded, FileUploadFailed) and
  // starts the handler task.
  explicit Client(Options options);
  ~Client() override;

 protected:
  void EventHandler(const ebus::Event& event) override;

 private:
  void track(const char* name, const std::string& email);
  void hit(const ebus::Event& event);

  // Settled by the constructor; afterwards only the event loop uses them, one event at a time.
  Options o_;
  ebus::Bus* bus_;
  ProductAnalytics mp_;
  UAClient ga_;
};

// The SHA-1 of the file's content in lower-case hex; empty when it cannot be read.
std::string fileSHA1(const std::string& path);

}  // namespace tessor::analytics
