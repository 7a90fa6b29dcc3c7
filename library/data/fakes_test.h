#pragma once
// Stand-ins shared by the store's tests: a temporary directory, environment variables and the
// process log for the length of a test, a hand-driven clock, a recorder of bus events, and a
// scriptable service API.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/connection.h"
#include "lib/clock.h"
#include "lib/ebus/ebus.h"
#include "lib/log.h"
#include "lib/rpc/rpc.h"
#include "testing/scoped_env.h"

namespace tessor::data::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessor-store-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, std::string_view bytes = "x") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using tessor::testing::ScopedEnv;

// Catches the process log's lines for the length of a test.
class LogCapture {
 public:
  explicit LogCapture(const TempDir& dir) : path_(dir / "log.txt") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    log::global().setSinks({fd_});
  }
  ~LogCapture() {
    log::global().setSinks({1});
    ::close(fd_);
  }
  std::string text() const { return readFile(path_); }

 private:
  std::string path_;
  int fd_;
};

// Time moves only when someone sleeps on it.
class FakeClock final : public Clock {
 public:
  TimePoint now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  std::chrono::system_clock::time_point wallNow() override { return std::chrono::system_clock::now(); }
  bool sleepFor(Duration d, std::stop_token = {}) override {
    std::function<void(Duration)> hook;
    Duration total;
    {
      std::lock_guard l(mu_);
      now_ += d;
      slept_ += d;
      total = slept_;
      hook = onSleep;
    }
    if (hook) hook(total);
    return true;
  }
  Duration slept() {
    std::lock_guard l(mu_);
    return slept_;
  }
  std::function<void(Duration total)> onSleep;

 private:
  std::mutex mu_;
  TimePoint now_{};
  Duration slept_{};
};

// Records every event it is given; waits for conditions with a bound.
class Recorder final : public ebus::Subscriber {
 public:
  void Receive(ebus::Event e) override {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<ebus::Event> events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // The pushes to the window named `name`, their data in order.
  std::vector<Json> pushes(const std::string& name) {
    std::vector<Json> out;
    for (const auto& e : events())
      if (e.Type == ebus::UIMessage)
        if (const auto* m = std::any_cast<rpc::Message>(&e.Data); m && m->Cmd == name)
          out.push_back(m->Data.value_or(Json()));
    return out;
  }
  size_t count(ebus::EventType t) {
    size_t n = 0;
    for (const auto& e : events()) n += e.Type == t;
    return n;
  }
  bool waitFor(const std::function<bool()>& pred, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, bound, [&] {
      l.unlock();
      bool ok = pred();
      l.lock();
      return ok;
    });
  }
  void clear() {
    std::lock_guard l(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ebus::Event> events_;
};

// The two services of the API host with answers the test sets; they record what they were asked.
class FakeApi final : public api::UnimplementedSettingsService, public api::UnimplementedLibraryService {
 public:
  Result<::settings::v1::SettingsList> List(const Context& ctx,
                                            const ::settings::v1::SettingsListRequest& req) override {
    std::lock_guard l(mu);
    listRequests.push_back(req);
    contexts.push_back(ctx);
    return listResult;
  }
  Result<::settings::v1::SettingsItemSetResponse> SetItem(const Context& ctx,
                                                          const ::settings::v1::SettingsItemSetRequest& req) override {
    std::lock_guard l(mu);
    setRequests.push_back(req);
    contexts.push_back(ctx);
    if (!setError.empty()) return setError;
    return ::settings::v1::SettingsItemSetResponse();
  }
  Result<::api::v1::Playlist> PlaylistCreate(const Context& ctx, const ::api::v1::PlaylistCreateRequest& req) override {
    std::lock_guard l(mu);
    playlistRequests.push_back(req);
    contexts.push_back(ctx);
    return playlistResult;
  }

  std::mutex mu;
  Result<::settings::v1::SettingsList> listResult = ::settings::v1::SettingsList();
  Error setError;
  Result<::api::v1::Playlist> playlistResult = ::api::v1::Playlist();
  std::vector<::settings::v1::SettingsListRequest> listRequests;
  std::vector<::settings::v1::SettingsItemSetRequest> setRequests;
  std::vector<::api::v1::PlaylistCreateRequest> playlistRequests;
  std::vector<Context> contexts;
};

// A connection whose two services are `fake`.
inline std::shared_ptr<const api::ApiConnection> fakeConnection(const std::shared_ptr<FakeApi>& fake) {
  auto c = std::make_shared<api::ApiConnection>();
  c->settingsService = std::shared_ptr<api::SettingsService>(fake, static_cast<api::SettingsService*>(fake.get()));
  c->libraryService = std::shared_ptr<api::LibraryService>(fake, static_cast<api::LibraryService*>(fake.get()));
  return c;
}

}  // namespace tessor::data::testing
