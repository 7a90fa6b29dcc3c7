// Messages window → page → callback through the window runtime's Chromium tier, one at a time: the real bridge
// (provisioned from the program's asset table into a fresh data folder, Chromium headless) sends each message with a
// callback to a page of the real file server, whose page object answers it at once with the message itself; the
// next goes once the callback has it. The yardstick: lines of the same length echoed one at a time over a plain TCP
// connection on 127.0.0.1. Both rates are medians of several rounds; every answer is checked to be its message's.
// No target is set. Run by scripts/bench, or by hand: build-*/bench/window_bench.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/assets.h"
#include "app/fileserver.h"
#include "lib/json.h"
#include "ostrel/event.h"
#include "ostrel/ostrel.h"
#include "ostrel/provision.h"
#include "testing/files.h"
#include "testing/zip_writer.h"

namespace {

using namespace tessor;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 500;
constexpr int kRounds = 5;
constexpr auto kAnswerBound = std::chrono::seconds(10);

// Answers every message with the message itself, and says once when it listens.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
document.addEventListener('ostrel-ready', () => {
  ostrel.onMessage((m) => m)
  ostrel.sendMessage('listening')
})
</script></body></html>)";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Json message(int n) { return Json{{"n", n}}; }

// One thing awaited at a time, with a bound.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> got;

  void set(std::string v) {
    std::lock_guard lock(mu);
    got = std::move(v);
    cv.notify_all();
  }
  std::optional<std::string> take() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kAnswerBound, [&] { return got.has_value(); })) return std::nullopt;
    auto v = std::move(got);
    got.reset();
    return v;
  }
};

// The runtime, the bridge and one window on the bench page; `failure` says why when it could not be set up.
class Bridge {
 public:
  Bridge() {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("OSTREL_RUNTIME_TIER");
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    testing::writeZip(dir_ / "page.zip", {testing::zipFile("index.html", kPage)});
    pageZip_ = testing::readFile(dir_ / "page.zip");
    if (auto s = app::registerZipFs("window-bench", pageZip_); !s.ok()) {
      failure = s.error().message();
      return;
    }
    auto server = app::runFileServer("window-bench");
    if (!server.ok()) {
      failure = server.error().message();
      return;
    }
    server_ = std::move(*server);

    ostrel::Options options;
    options.appName = "windowbench";
    options.baseDirectoryPath = dir_ / "data";
    options.dataDirectoryPath = dir_ / "data";
    options.versionOstrel = "0.40.0";
    auto [bridge, made] = ostrel::Ostrel::New(options, logger_);
    bridge_ = std::move(bridge);
    if (!made.ok()) {
      failure = made.error().message();
      return;
    }
    bridge_->SetProvisioner(ostrel::NewProvisioner([](const std::string& name) { return app::Asset(name); }, logger_));
    if (auto s = bridge_->Start(); !s.ok()) {
      failure = "start: " + s.error().message();
      return;
    }
    ostrel::WindowOptions wo;
    wo.show = false;
    auto w = bridge_->NewWindow("http://" + server_->address() + "/", wo);
    if (!w.ok()) {
      failure = w.error().message();
      return;
    }
    window_ = *w;
    window_->OnMessage([this](const ostrel::EventMessage& m) -> std::optional<Json> {
      std::string text;
      if (m.Unmarshal(text).ok()) listening_.set(text);
      return std::nullopt;
    });
    if (auto s = window_->Create(); !s.ok()) {
      failure = "window: " + s.error().message();
      return;
    }
    if (listening_.take() != "listening") failure = "the page never said it listens";
  }

  ~Bridge() {
    if (bridge_) {
      // Electron quits on its own and its end stops the bridge; without a connection it is stopped here.
      if (!bridge_->Quit().ok()) bridge_->Stop();
      bridge_->Wait();
      bridge_->Close();
    }
    if (server_) server_->shutdown();
  }

  // The length of the line the bridge writes for message `n`, as the yardstick's lines.
  size_t lineLength(int n) const {
    ostrel::Event e;
    e.name = "window.cmd.message";
    e.targetID = window_->id();
    e.callbackID = std::to_string(n + 1);
    e.message = ostrel::EventMessage(message(n));
    auto line = ostrel::encodeEvent(e);
    return line.ok() ? line->size() + 1 : 0;
  }

  // Messages per second, or why not.
  Result<double> round() {
    auto t0 = Clock::now();
    for (int n = 0; n < kMessages; ++n) {
      Status s = window_->SendMessage(message(n), {[this](const ostrel::EventMessage& m) {
                                        Json j;
                                        answer_.set(m.Unmarshal(j).ok() ? j.dump() : "undecodable");
                                      }});
      if (!s.ok()) return s.error();
      auto back = answer_.take();
      if (!back) return Error::format("no answer to message {} within the bound", n);
      if (*back != message(n).dump()) return Error::format("message {} came back as {}", n, *back);
    }
    return kMessages / std::chrono::duration<double>(Clock::now() - t0).count();
  }

  std::string failure;

 private:
  testing::TempDir dir_;
  log::Logger logger_{log::Level::Error};
  std::string pageZip_;
  std::unique_ptr<app::FileServer> server_;
  std::unique_ptr<ostrel::Ostrel> bridge_;
  std::shared_ptr<ostrel::Window> window_;
  Latch listening_, answer_;
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::abort();
  }
}

// Lines of `length` bytes (line feed included) echoed one at a time by a thread of this process; lines per second.
Result<double> loopbackRound(size_t length) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listener >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  check(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listener, 1) == 0, "listen");
  check(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
  const int one = 1;
  std::thread echo([listener, one] {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[4096];
    std::string pending;
    for (;;) {
      ssize_t got = ::read(c, buf, sizeof buf);
      if (got <= 0) break;
      pending.append(buf, static_cast<size_t>(got));
      size_t end = pending.rfind('\n');
      if (end == std::string::npos) continue;
      if (::write(c, pending.data(), end + 1) != static_cast<ssize_t>(end + 1)) break;
      pending.erase(0, end + 1);
    }
    ::close(c);
  });
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::optional<Error> failed;
  char buf[4096];
  auto t0 = Clock::now();
  for (int n = 0; n < kMessages && !failed; ++n) {
    std::string line = std::to_string(n);
    line.resize(length - 1, ' ');
    line += '\n';
    if (::write(s, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      failed = Error("loopback write failed");
      break;
    }
    std::string back;
    while (back.empty() || back.back() != '\n') {
      ssize_t got = ::read(s, buf, sizeof buf);
      if (got <= 0) {
        failed = Error("loopback read failed");
        break;
      }
      back.append(buf, static_cast<size_t>(got));
    }
    if (!failed && back != line) failed = Error::format("loopback line {} came back changed", n);
  }
  const double rate = kMessages / std::chrono::duration<double>(Clock::now() - t0).count();
  ::shutdown(s, SHUT_RDWR);
  ::close(s);
  ::shutdown(listener, SHUT_RDWR);
  echo.join();
  ::close(listener);
  if (failed) return *failed;
  return rate;
}

void BM_WindowMessagesVsLoopback(benchmark::State& state) {
  Bridge bridge;
  if (!bridge.failure.empty()) {
    state.SkipWithError(bridge.failure.c_str());
    return;
  }
  const size_t length = bridge.lineLength(kMessages / 2);
  std::vector<double> ours, yard;
  std::string failure;
  for (auto _ : state) {
    // A warm-up round of each first: the page's first messages pay for its code being compiled.
    for (int r = 0; r <= kRounds && failure.empty(); ++r) {
      auto a = bridge.round();
      auto b = loopbackRound(length);
      if (!a.ok() || !b.ok()) {
        failure = (a.ok() ? b.error() : a.error()).message();
        break;
      }
      if (r == 0) continue;
      ours.push_back(*a);
      yard.push_back(*b);
    }
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.counters["ours_per_s"] = median(ours);
  state.counters["yard_per_s"] = median(yard);
  state.counters["ratio"] = median(ours) / median(yard);
  state.counters["line_bytes"] = static_cast<double>(length);
  state.counters["messages"] = kMessages;
  state.counters["rounds"] = kRounds;
}
BENCHMARK(BM_WindowMessagesVsLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
