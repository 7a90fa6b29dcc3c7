// Messages window → page → callback through the window runtime's Chromium tier: the real bridge (provisioned from the
// program's asset table into a fresh data folder, Chromium headless) sends each message with a callback to a page of
// the real file server, whose page object answers it at once with the message itself. One at a time (the next goes
// once the callback has the answer) and in bursts (a burst of messages sent at once, the next burst once every answer
// of this one is in). The yardstick: a WebSocket echo between the same page, in the same Chromium, and Node
// (bench/window_echo.js, on the WebSocket implementation the runtime uses), texts of the bridge's line length, one at
// a time and in bursts of the same size; the page runs it when told, and the benchmark times it from the command to
// the page's report, as it times its own rounds. Both rates are medians of several rounds; every answer and echo is
// checked. Beside them, a burst of 20,000 pushes (no callbacks): the time from the first one sent to the page's note
// that it has all of them in order, and the runtime's peak resident memory. Run by scripts/bench, or by hand:
// build-*/bench/window_bench.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "testing/process.h"
#include "testing/zip_writer.h"

namespace {

using namespace tessor;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 500;
constexpr int kBurst = 50;
constexpr int kRounds = 5;
constexpr int kPushes = 20000;
constexpr auto kAnswerBound = std::chrono::seconds(30);

// Answers every message with the message itself; counts pushes and says when it has them all; runs the yardstick's
// echoes when told, and says when its socket is open and when a run is done. What it says goes as text.
constexpr const char* kPageScript = R"(
let yard = null
let pushes = 0
let disorder = 0
function yardRun({ n, burst, text }) {
  let sent = 0
  let got = 0
  let wrong = 0
  const next = () => { for (const end = Math.min(n, sent + burst); sent < end; sent++) yard.send(text) }
  yard.onmessage = (e) => {
    if (e.data !== text) wrong++
    got++
    if (got === n) ostrel.sendMessage('yard ' + got + ' ' + wrong)
    else if (got === sent) next()
  }
  next()
}
document.addEventListener('ostrel-ready', () => {
  ostrel.onMessage((m) => {
    if (m && m.push !== undefined) {
      if (m.push !== pushes) disorder++
      pushes++
      if (pushes === m.of) {
        ostrel.sendMessage('pushes ' + pushes + ' ' + disorder)
        pushes = 0
        disorder = 0
      }
      return undefined
    }
    if (m && m.yardOpen) {
      yard = new WebSocket(m.yardOpen)
      yard.onopen = () => ostrel.sendMessage('open')
      yard.onerror = () => ostrel.sendMessage('yard failed')
      return true
    }
    if (m && m.yardRun) {
      yardRun(m.yardRun)
      return true
    }
    return m
  })
  ostrel.sendMessage('listening')
})
)";
// The page's policy allows only scripts of its own origin.
constexpr const char* kPage = R"(<!doctype html><html><body><script src="page.js"></script></body></html>)";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Json message(int n) { return Json{{"n", n}}; }

// Things awaited in turn, each with a bound.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;

  void set(std::string v) {
    std::lock_guard lock(mu);
    got.push_back(std::move(v));
    cv.notify_all();
  }
  std::optional<std::string> take() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kAnswerBound, [&] { return !got.empty(); })) return std::nullopt;
    auto v = std::move(got.front());
    got.erase(got.begin());
    return v;
  }
};

// Answers counted until a number of them is in; a wrong one is remembered.
struct Count {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  std::optional<std::string> wrong;

  void add(const std::string& got, const std::string& want) {
    std::lock_guard lock(mu);
    if (got != want && !wrong) wrong = got;
    ++n;
    cv.notify_all();
  }
  bool reach(int target) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kAnswerBound, [&] { return n >= target; });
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
    testing::writeZip(dir_ / "page.zip",
                      {testing::zipFile("index.html", kPage), testing::zipFile("page.js", kPageScript)});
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
      if (m.Unmarshal(text).ok()) said_.set(text);
      return std::nullopt;
    });
    if (auto s = window_->Create(); !s.ok()) {
      failure = "window: " + s.error().message();
      return;
    }
    if (said_.take() != "listening") failure = "the page never said it listens";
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

  // Messages per second, one at a time (burst 1) or in bursts, or why not.
  Result<double> round(int burst) {
    Count count;
    auto t0 = Clock::now();
    for (int sent = 0; sent < kMessages;) {
      const int end = std::min(kMessages, sent + burst);
      for (; sent < end; ++sent) {
        const std::string want = message(sent).dump();
        Status s = window_->SendMessage(message(sent), {[&count, want](const ostrel::EventMessage& m) {
                                          Json j;
                                          count.add(m.Unmarshal(j).ok() ? j.dump() : "undecodable", want);
                                        }});
        if (!s.ok()) return s.error();
      }
      if (!count.reach(end)) return Error::format("no answer to message {} within the bound", end - 1);
    }
    const double rate = kMessages / std::chrono::duration<double>(Clock::now() - t0).count();
    std::lock_guard lock(count.mu);
    if (count.wrong) return Error::format("a message came back as {}", *count.wrong);
    return rate;
  }

  // The yardstick's echo server, and the page's socket to it.
  Status openYardstick(const std::filesystem::path& portFile) {
    std::string port;
    for (auto until = Clock::now() + kAnswerBound; port.empty();
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      if (Clock::now() > until) return Error("the echo server never said its port");
      std::ifstream in(portFile);
      std::getline(in, port);
    }
    TRY(window_->SendMessage(Json{{"yardOpen", "ws://127.0.0.1:" + port + "/"}}));
    if (auto said = said_.take(); said != "open")
      return Error::format("the page's echo socket: {}", said.value_or("no word"));
    return {};
  }

  // Echoes per second of texts of `length` bytes, one at a time or in bursts, as the page reports them.
  Result<double> yardRound(int burst, size_t length) {
    std::string text(length, 'x');
    auto t0 = Clock::now();
    TRY(window_->SendMessage(Json{{"yardRun", Json{{"n", kMessages}, {"burst", burst}, {"text", text}}}}));
    auto said = said_.take();
    const double rate = kMessages / std::chrono::duration<double>(Clock::now() - t0).count();
    if (said != "yard " + std::to_string(kMessages) + " 0")
      return Error::format("the yardstick: {}", said.value_or("no word"));
    return rate;
  }

  // Milliseconds from the first of kPushes pushes sent to the page's note that it has them all, in order.
  Result<double> pushBurst() {
    auto t0 = Clock::now();
    for (int n = 0; n < kPushes; ++n) TRY(window_->SendMessage(Json{{"push", n}, {"of", kPushes}}));
    auto said = said_.take();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (said != "pushes " + std::to_string(kPushes) + " 0")
      return Error::format("the pushes: {}", said.value_or("no word"));
    return ms;
  }

  std::string failure;

 private:
  testing::TempDir dir_;
  log::Logger logger_{log::Level::Error};
  std::string pageZip_;
  std::unique_ptr<app::FileServer> server_;
  std::unique_ptr<ostrel::Ostrel> bridge_;
  std::shared_ptr<ostrel::Window> window_;
  Latch said_;
};

// The runtime's peak resident memory in MiB (it is the process below this one that runs the runtime's boot file).
double runtimePeakMiB() {
  for (const auto& p : testing::descendantsOf(::getpid())) {
    if (std::none_of(p.argv.begin(), p.argv.end(), [](const std::string& a) { return a.ends_with("/boot.js"); }))
      continue;
    std::ifstream status("/proc/" + std::to_string(p.pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    }
  }
  return -1;
}

void BM_WindowMessagesVsWebSocketEcho(benchmark::State& state) {
  testing::TempDir dir;
  Bridge bridge;
  if (!bridge.failure.empty()) {
    state.SkipWithError(bridge.failure.c_str());
    return;
  }
  const std::string portFile = dir / "echo-port";
  testing::ChildOptions echoOptions;
  echoOptions.argv = {TESSOR_NODE, TESSOR_WINDOW_ECHO, portFile};
  echoOptions.env = testing::Child::environment({std::string("NODE_PATH=") + TESSOR_RUNTIME_NODE_MODULES});
  testing::Child echo(echoOptions);
  if (!echo.started()) {
    state.SkipWithError(echo.error().c_str());
    return;
  }
  if (auto s = bridge.openYardstick(portFile); !s.ok()) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  const size_t length = bridge.lineLength(kMessages / 2);
  std::vector<double> ours, yard, oursBurst, yardBurst, pushMs;
  std::string failure;
  auto note = [&](const Result<double>& r, std::vector<double>& into, bool keep) {
    if (!r.ok())
      failure = r.error().message();
    else if (keep)
      into.push_back(*r);
    return r.ok();
  };
  for (auto _ : state) {
    // A warm-up round of each first: the page's first messages pay for its code being compiled.
    for (int r = 0; r <= kRounds && failure.empty(); ++r) {
      const bool keep = r > 0;
      note(bridge.round(1), ours, keep) && note(bridge.yardRound(1, length), yard, keep) &&
          note(bridge.round(kBurst), oursBurst, keep) && note(bridge.yardRound(kBurst, length), yardBurst, keep);
    }
    for (int r = 0; r < 3 && failure.empty(); ++r) note(bridge.pushBurst(), pushMs, true);
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.counters["ours_per_s"] = median(ours);
  state.counters["yard_per_s"] = median(yard);
  state.counters["ratio"] = median(ours) / median(yard);
  state.counters["burst_ours_per_s"] = median(oursBurst);
  state.counters["burst_yard_per_s"] = median(yardBurst);
  state.counters["burst_ratio"] = median(oursBurst) / median(yardBurst);
  state.counters["pushes_ms"] = median(pushMs);
  state.counters["pushes_max_ms"] = *std::max_element(pushMs.begin(), pushMs.end());
  state.counters["runtime_peak_mib"] = runtimePeakMiB();
  state.counters["line_bytes"] = static_cast<double>(length);
  state.counters["burst"] = kBurst;
  state.counters["messages"] = kMessages;
  state.counters["rounds"] = kRounds;
}
BENCHMARK(BM_WindowMessagesVsWebSocketEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
