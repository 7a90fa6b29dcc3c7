#include "ostrel/ostrel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "base/thread_annotations.h"

namespace tessor::ostrel {

namespace {

constexpr std::chrono::milliseconds kDefaultAcceptTimeout = std::chrono::seconds(30);
// Longer than the runtime's own wait for its browser after a termination signal (5 s), so that on
// a slow machine the runtime still ends by itself and is not killed in the middle of its end.
constexpr std::chrono::milliseconds kDefaultTerminateTimeout = std::chrono::seconds(10);
// Names the descriptor the token is read from; the token itself is in no environment, where
// anyone allowed to read the process's /proc entries would find it.
constexpr const char* kTokenFdEnv = "OSTREL_PEER_TOKEN_FD";
constexpr const char* kTokenEvent = "app.peer.token";
// What a connection may take to identify itself, counted from its accept, and how much it may
// send before its token line ends; at most this many wait to be identified at a time.
constexpr std::chrono::milliseconds kIdentifyBound = std::chrono::seconds(2);
constexpr size_t kIdentifyBytes = 1024;
constexpr size_t kMaxUnidentified = 32;
// What is kept of Electron's standard error for the reason of an end: its last lines, each cut.
constexpr size_t kLastErrorLines = 5;
constexpr size_t kLastErrorLineBytes = 256;
// Once the process has ended, its pipes are read to their end; a program it started that still
// holds them gets this long, and may add this much, before the output is left.
constexpr std::chrono::milliseconds kDrainAfterEnd = std::chrono::seconds(2);
constexpr size_t kDrainBound = size_t{1} << 20;

void signalFd(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Result<std::string> newToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error("could not draw random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

}  // namespace

std::string ElectronCommand::text() const {
  std::string out = program;
  for (const auto& a : args) out += " " + a;
  return out;
}

Ostrel::Ostrel(Options options, log::Logger& logger)
    : options_(std::move(options)), log_(logger), shared_(std::make_shared<Shared>(logger)) {}

Result<Paths> Ostrel::DefaultPaths(const std::string& os, const std::string& arch, const Options& options) {
  PathsOptions p;
  p.appName = options.appName;
  p.baseDirectoryPath = options.baseDirectoryPath;
  p.dataDirectoryPath = options.dataDirectoryPath;
  p.appIconDarwinPath = options.appIconDarwinPath;
  p.appIconDefaultPath = options.appIconDefaultPath;
  return Paths::New(p, os, arch, options.versionOstrel, options.versionElectron);
}

std::pair<std::unique_ptr<Ostrel>, Status> Ostrel::New(Options options, log::Logger& logger) {
  return New(std::move(options), &Ostrel::DefaultPaths, logger);
}

std::pair<std::unique_ptr<Ostrel>, Status> Ostrel::New(Options options, PathsMaker paths, log::Logger& logger) {
  const std::string os = kOS;
  if (os != "darwin" && os != "linux" && os != "windows") return {nullptr, Error::format("OS {} is invalid", os)};
  if (options.versionOstrel.empty()) options.versionOstrel = "0.39.0";
  if (options.versionElectron.empty()) options.versionElectron = "7.1.10";
  if (options.acceptTCPTimeout.count() == 0) options.acceptTCPTimeout = kDefaultAcceptTimeout;
  if (options.answerTimeout.count() == 0) options.answerTimeout = kDefaultAnswerBound;
  if (options.terminateTimeout.count() == 0) options.terminateTimeout = kDefaultTerminateTimeout;

  std::unique_ptr<Ostrel> b(new Ostrel(std::move(options), logger));
  b->shared_->run = Context().withCancel();
  b->shared_->answerBound = b->options_.answerTimeout;
  b->shared_->appName = b->options_.appName;
  b->executer_ = &Ostrel::DefaultExecuter;
  b->group_.add(1);
  b->stopFd_.reset(::eventfd(0, EFD_CLOEXEC));
  b->closeFd_.reset(::eventfd(0, EFD_CLOEXEC));
  b->endedFd_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!b->stopFd_ || !b->closeFd_ || !b->endedFd_) return {std::move(b), platform::errnoError("eventfd", "")};
  b->onStop_.emplace(b->shared_->run.stopToken(), std::function<void()>([fd = b->stopFd_.get()] { signalFd(fd); }));

  auto token = newToken();
  if (!token.ok()) return {std::move(b), Error::wrap("making the peer token failed", token.error())};
  b->token_ = *token;

  if (!paths) return {std::move(b), Error("creating new paths failed: no way to compute them")};
  auto computed = paths(kOS, kArch, b->options_);
  if (!computed.ok()) return {std::move(b), Error::wrap("creating new paths failed", computed.error())};
  b->paths_ = *computed;
  b->shared_->defaultIcon = b->paths_.appIconDefaultSrc;

  Ostrel* self = b.get();
  for (const char* name : {"app.cmd.stop", "app.cmd.quit"}) {
    b->listen(
        name,
        [self](Event) {
          self->Stop();
          return false;
        },
        Delivery::Inline);
  }
  for (const char* name : {"display.event.added", "display.event.metrics.changed", "display.event.removed"}) {
    b->listen(
        name,
        [self](Event e) {
          if (e.displays) self->displays_.update(*e.displays);
          return false;
        },
        Delivery::Inline);
  }
  return {std::move(b), Status::Ok()};
}

Ostrel::~Ostrel() {
  Close();
  // The listeners may hold objects that hold the dispatcher.
  shared_->dispatcher.close();
}

Ostrel& Ostrel::SetProvisioner(std::shared_ptr<Provisioner> provisioner) {
  provisioner_ = std::move(provisioner);
  return *this;
}

Ostrel& Ostrel::SetExecuter(Executer executer) {
  executer_ = std::move(executer);
  return *this;
}

void Ostrel::listen(const std::string& name, Listener listener, Delivery delivery) {
  shared_->dispatcher.addListener("app", name, std::move(listener), delivery);
}

void Ostrel::dispatchSelf(const char* name) { shared_->dispatcher.dispatch(Event::make(name, "app")); }

std::optional<Supported> Ostrel::supported() const {
  MutexLock lock(mu_);
  return supported_;
}

void Ostrel::noteEnd(std::string reason) {
  MutexLock lock(mu_);
  if (endReason_.empty()) endReason_ = std::move(reason);
}

std::optional<Error> Ostrel::EndReason() const {
  MutexLock lock(mu_);
  std::string lines;
  for (const auto& l : lastErrorLines_) lines += (lines.empty() ? "" : "; ") + l;
  if (endReason_.empty() && lines.empty()) return std::nullopt;
  if (endReason_.empty()) return Error(lines);
  if (lines.empty()) return Error(endReason_);
  return Error::wrap(endReason_, Error(lines));
}

std::string Ostrel::address() const {
  MutexLock lock(mu_);
  return address_;
}

Status Ostrel::Start() {
  logAt(log_, log::Level::Debug, "Starting...");
  auto fail = [&](const char* phrase, const Error& cause) -> Status {
    // Nothing else would stop a bridge that never listened or never started Electron.
    Stop();
    return Error::wrap(phrase, cause);
  };
  if (!options_.skipSetup) {
    logAt(log_, log::Level::Debug, "Provisioning...");
    if (!provisioner_) return fail("provisioning failed", Error("no provisioner"));
    Status s = provisioner_->Provision(shared_->run, options_.appName, kOS, kArch, options_.versionOstrel,
                                       options_.versionElectron, paths_);
    if (!s.ok()) return fail("provisioning failed", s.error());
  }
  if (!options_.skipSetup) {
    if (Status s = listenTCP(); !s.ok()) return fail("listening failed", s.error());
    if (Status s = execute(); !s.ok()) return fail("executing failed", s.error());
    return Status::Ok();
  }
  // Someone else starts Electron; the ready event's content is not used. The wait is in place
  // before the bridge listens: a runtime already started may connect and report ready at once.
  Status listened = Status::Ok();
  auto ready = synchronousFunc(
      shared_->run, *this, [&] { return listened = listenTCP(); }, "app.event.ready", options_.answerTimeout, log_);
  if (!listened.ok()) return fail("listening failed", listened.error());
  if (ready.ok() && ready->name.empty() && !shared_->run.done()) {
    std::string reason =
        fmt::format("Electron has not reported ready in the past {}", durationText(options_.answerTimeout));
    logAt(log_, log::Level::Error, "{}", reason);
    noteEnd(std::move(reason));
    Stop();
  }
  return Status::Ok();
}

Status Ostrel::listenTCP() {
  std::string address = "127.0.0.1:" + (options_.tcpPort ? std::to_string(*options_.tcpPort) : std::string());
  logAt(log_, log::Level::Debug, "Listening...");
  auto failed = [&](int err) {
    return Error(fmt::format("listen tcp {}: {}", address, std::strerror(err)), ErrorDomain::Errno, err);
  };
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failed(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.tcpPort.value_or(0));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed(errno);
  // Room for a burst of connections while the acceptor takes them, so the real one never waits
  // for the system to try it again.
  if (::listen(fd.get(), SOMAXCONN) != 0) return failed(errno);
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed(errno);
  {
    MutexLock lock(mu_);
    address_ = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
  }
  listener_ = std::move(fd);
  acceptDeadline_ = std::chrono::steady_clock::now() + options_.acceptTCPTimeout;
  watchdog_ = Task("ostrel-watchdog", [this](std::stop_token stop) { watchdog(stop); });
  acceptor_ = Task("ostrel-accept", [this] { acceptor(); });
  return Status::Ok();
}

void Ostrel::watchdog(std::stop_token stop) {
  MutexLock lock(acceptMu_);
  // The bound is counted from the moment listening began, so it covers Electron's start-up.
  bool accepted = acceptCv_.wait_until(lock, stop, acceptDeadline_, [&]() REQUIRES(acceptMu_) { return accepted_; });
  if (accepted || stop.stop_requested()) return;
  gaveUp_ = true;
  lock.unlock();
  std::string reason =
      fmt::format("No TCP connection has been accepted in the past {}", durationText(options_.acceptTCPTimeout));
  logAt(log_, log::Level::Error, "{}", reason);
  noteEnd(std::move(reason));
  dispatchSelf("app.no.accept");
  dispatchSelf("app.cmd.stop");
}

bool Ostrel::identifies(const std::string& line) const {
  auto e = decodeEvent(line);
  if (!e.ok() || e->name != kTokenEvent || e->targetID != "app") return false;
  // Lengths first: CRYPTO_memcmp compares equal lengths in constant time.
  return e->token.size() == token_.size() && CRYPTO_memcmp(e->token.data(), token_.data(), token_.size()) == 0;
}

// Connections are identified side by side, each within its own bound from its accept and its own
// byte limit, so no other local process can hold up or exhaust the start of the real runtime by
// connecting first and saying nothing, or too much. The first connection that identifies itself
// is Electron's; one more stops the bridge.
void Ostrel::acceptor() {
  struct Unidentified {
    std::shared_ptr<Socket> socket;
    std::unique_ptr<LineReader> reader;
    std::chrono::steady_clock::time_point deadline;
  };
  std::deque<Unidentified> waiting;  // oldest first
  bool first = true;
  auto ignore = [&](Unidentified& u) {
    logAt(log_, log::Level::Warning, "Ignoring a TCP connection that did not identify itself");
    u.socket->shutdown();
  };
  // Whether the acceptor goes on after what `u` sent; `u` is done with unless it said nothing yet.
  auto settle = [&](Unidentified& u, bool& done) -> bool {
    std::string line;
    int err = 0;
    LineReader::Got got = u.reader->nextAtHand(line, err, kIdentifyBytes);
    done = got != LineReader::Got::Pending;
    if (!done) return true;
    if (got != LineReader::Got::Line || !identifies(line)) {
      ignore(u);
      return true;
    }
    if (!first) {
      logAt(log_, log::Level::Error, "Too many TCP connections");
      dispatchSelf("app.too.many.accept");
      dispatchSelf("app.cmd.stop");
      u.socket->shutdown();
      return false;
    }
    {
      MutexLock lock(acceptMu_);
      if (gaveUp_) {
        // The watchdog has given up: a connection that comes after it is not served.
        u.socket->shutdown();
        return true;
      }
      accepted_ = true;
    }
    acceptCv_.notify_all();
    first = false;
    socket_ = u.socket;
    writer_ = std::make_shared<Writer>(u.socket, log_);
    shared_->setWriter(writer_);
    // The reader goes on with what the token line's read brought beyond it.
    reader_ = Task("ostrel-reader",
                   [this, r = std::move(u.reader)] { readEvents(shared_->run, *r, shared_->dispatcher, log_); });
    return true;
  };
  auto end = [&] {
    for (auto& u : waiting) u.socket->shutdown();
  };

  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({closeFd_.get(), POLLIN, 0});
    fds.push_back({listener_.get(), POLLIN, 0});
    auto soonest = std::chrono::steady_clock::time_point::max();
    for (const auto& u : waiting) {
      fds.push_back({u.socket->fd(), POLLIN, 0});
      soonest = std::min(soonest, u.deadline);
    }
    int timeout = waiting.empty() ? -1 : msLeft(soonest);
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      logAt(log_, log::Level::Error, "poll: {} while TCP accepting", std::strerror(errno));
      dispatchSelf("app.error.accept");
      dispatchSelf("app.cmd.stop");
      return end();
    }
    // Close has begun.
    if (fds[0].revents) return end();

    // What has come first, then the bounds: a line that came in time is never refused for a
    // passed deadline.
    const auto now = std::chrono::steady_clock::now();
    std::deque<Unidentified> still;
    for (size_t i = 0; i < waiting.size(); ++i) {
      Unidentified& u = waiting[i];
      bool done = false;
      if (fds[2 + i].revents || now >= u.deadline) {
        if (!settle(u, done)) {
          for (auto& rest : still) rest.socket->shutdown();
          for (size_t j = i + 1; j < waiting.size(); ++j) waiting[j].socket->shutdown();
          return;
        }
        if (!done && now >= u.deadline) {
          ignore(u);
          done = true;
        }
      }
      if (!done) still.push_back(std::move(u));
    }
    waiting = std::move(still);

    if (!fds[1].revents) continue;
    // Every connection that waits is taken, so a burst of them never fills the listener's queue,
    // where the real runtime's connection would have to wait for the system to try it again.
    for (size_t taken = 0; taken < kMaxUnidentified; ++taken) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // A peer that gave up before being taken leaves the listener as it was.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        int err = errno;
        // Close shut the listener down to end this loop: nothing failed.
        pollfd closing{closeFd_.get(), POLLIN, 0};
        if (::poll(&closing, 1, 0) > 0) return end();
        logAt(log_, log::Level::Error, "accept tcp {}: {} while TCP accepting", address(), std::strerror(err));
        dispatchSelf("app.error.accept");
        dispatchSelf("app.cmd.stop");
        return end();
      }
      if (waiting.size() >= kMaxUnidentified) {
        // Room for the newest: the real runtime sends its token as soon as it connects, so the
        // one that has waited longest is the least likely to be it.
        ignore(waiting.front());
        waiting.pop_front();
      }
      auto socket = std::make_shared<Socket>(platform::UniqueFd(fd));
      Unidentified u{socket, std::make_unique<LineReader>(socket), std::chrono::steady_clock::now() + kIdentifyBound};
      // Its token may be here already.
      bool done = false;
      if (!settle(u, done)) return end();
      if (!done) waiting.push_back(std::move(u));
    }
  }
}

Status Ostrel::execute() {
  logAt(log_, log::Level::Debug, "Executing...");
  ElectronCommand command;
  command.program = paths_.appExecutable;
  command.args = {paths_.ostrelApplication, address(), options_.singleInstance ? "true" : "false"};
  command.args.insert(command.args.end(), options_.electronSwitches.begin(), options_.electronSwitches.end());
  // The token waits in a pipe whose read end is the process's descriptor 3; the write end is
  // closed before the start, so the process reads the token and then the end of the pipe.
  auto tokenPipe = tokenHandOver();
  if (!tokenPipe.ok()) return Error::wrap("executing cmd failed", tokenPipe.error());
  platform::UniqueFd tokenRead = std::move(*tokenPipe);
  command.inherit = {tokenRead.get()};
  command.env = {std::string(kTokenFdEnv) + "=3"};
  auto action = [&]() -> Status {
    Status s = executer_ ? executer_(*this, command) : Status(Error("no executer"));
    // Only the process holds the read end now.
    tokenRead.reset();
    if (!s.ok()) return Error::wrap("executer failed", s.error());
    return Status::Ok();
  };
  // The pool takes the ready event's screens on the reader's thread, in line order, so a display
  // event right behind it is never undone by the older record.
  listen(
      "app.event.ready",
      [this](Event e) {
        if (e.displays) displays_.update(*e.displays);
        return true;
      },
      Delivery::Inline);
  auto ready = synchronousFunc(shared_->run, *this, action, "app.event.ready", options_.answerTimeout, log_);
  if (!ready.ok()) return Error::wrap("executing cmd failed", ready.error());
  if (ready->name.empty()) {
    if (!shared_->run.done()) {
      std::string reason =
          fmt::format("Electron has not reported ready in the past {}", durationText(options_.answerTimeout));
      logAt(log_, log::Level::Error, "{}", reason);
      noteEnd(std::move(reason));
      Stop();
    }
    return Status::Ok();
  }
  MutexLock lock(mu_);
  dock_ = std::make_shared<Dock>(shared_, shared_->run.withCancel());
  supported_ = ready->supported;
  return Status::Ok();
}

Result<platform::UniqueFd> Ostrel::tokenHandOver() const {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return platform::errnoError("pipe for", "the peer token");
  platform::UniqueFd read(fds[0]), write(fds[1]);
  // Far below a pipe's capacity, so the write neither blocks nor splits.
  const std::string line = token_ + "\n";
  ssize_t n;
  while ((n = ::write(write.get(), line.data(), line.size())) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(line.size())) return platform::errnoError("write", "the peer token");
  return read;
}

// What the output task kept of Electron's standard error, handed to the watcher once it has ended.
struct Ostrel::Output {
  std::deque<std::string> lastErrorLines;
};

Status Ostrel::DefaultExecuter(Ostrel& b, const ElectronCommand& command) {
  std::string text = command.text();
  logAt(b.log_, log::Level::Debug, "Starting cmd {}", text);
  platform::SpawnOptions spawn{command.program, command.args, command.env};
  spawn.inherit = command.inherit;
  auto child = platform::ChildProcess::spawn(spawn);
  if (!child.ok()) return Error::wrap(fmt::format("starting cmd {} failed", text), child.error());
  platform::UniqueFd out = std::move(child->stdoutPipe()), err = std::move(child->stderrPipe());
  auto said = std::make_shared<Output>();
  // The watcher owns the output task: it joins it once the process has ended and its output has
  // been read to the end, before it reports the end.
  Task output("ostrel-output", [&b, out = std::move(out), err = std::move(err), said]() mutable {
    b.splitOutput(std::move(out), std::move(err), *said);
  });
  MutexLock lock(b.mu_);
  b.group_.add(1);
  b.watcher_ = Task("ostrel-watcher",
                    [&b, c = std::move(*child), program = command.program, output = std::move(output), said]() mutable {
                      b.watchProcess(std::move(c), std::move(program), std::move(output), std::move(said));
                    });
  return Status::Ok();
}

void Ostrel::watchProcess(platform::ChildProcess child, std::string program, Task output,
                          std::shared_ptr<Output> said) {
  if (watcherStartHook_) watcherStartHook_();
  bool asked = false, killed = false;
  std::chrono::steady_clock::time_point killAt;
  for (;;) {
    pollfd fds[2] = {{child.endFd(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
    int timeout = asked && !killed ? msLeft(killAt) : -1;
    int n = ::poll(fds, asked ? 1 : 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // wait() below still reaps it
    }
    if (fds[0].revents) break;
    if (!asked && fds[1].revents) {
      // The run context ended: the process goes with it, asked first and then made to.
      child.signalGroup(SIGTERM);
      asked = true;
      killAt = std::chrono::steady_clock::now() + options_.terminateTimeout;
    } else if (asked && !killed && n == 0) {
      child.signalGroup(SIGKILL);
      killed = true;
    }
  }
  // Read once the end has been seen, and the one thing that decides how it is reported: an end
  // that comes after the bridge stopped is the one asked for, whichever of the two the wake-up
  // showed first. The run context ends before anything else of a stop happens, so a process
  // that ended after the stop always finds it ended here.
  const bool stopped = shared_->run.done();
  auto status = child.wait();
  signalFd(endedFd_.get());
  output.join();
  const int code = status.ok() ? status->code : -1;
  const std::string exited = fmt::format("'{}' exited with code: {}", program, code);
  if (!status.ok() || !status->success()) {
    // An end the bridge asked for is the expected one, also when a slow machine made it force it
    // after the bound: the user asked the program to end, and it ended.
    logAt(log_, stopped ? log::Level::Debug : log::Level::Error, "{}", exited);
    if (stopped && killed)
      logAt(log_, log::Level::Info, "'{}' did not end within {} of being asked and was killed", program,
            durationText(options_.terminateTimeout));
  }
  std::string lines;
  for (const auto& l : said->lastErrorLines) lines += (lines.empty() ? "" : "; ") + l;
  if (!stopped) {
    // Electron ended by itself: what it said last on its standard error is why.
    if (!lines.empty()) logAt(log_, log::Level::Error, "Electron's last error output: {}", lines);
    noteEnd(exited);
  }
  {
    MutexLock lock(mu_);
    lastErrorLines_.assign(said->lastErrorLines.begin(), said->lastErrorLines.end());
  }
  if (stopped) {
    logAt(log_, log::Level::Debug, "App has closed");
    dispatchSelf("app.close");
  } else {
    logAt(log_, log::Level::Debug, "App has crashed");
    dispatchSelf("app.crash");
  }
  dispatchSelf("app.cmd.stop");
  group_.done();
}

void Ostrel::splitOutput(platform::UniqueFd out, platform::UniqueFd err, Output& said) {
  struct Stream {
    platform::UniqueFd fd;
    const char* says;
    bool isErr;
    std::string partial;
  };
  Stream streams[2] = {{std::move(out), "Stdout says: {}", false, {}}, {std::move(err), "Stderr says: {}", true, {}}};
  auto line = [&](Stream& s, std::string_view text) {
    logAt(log_, log::Level::Debug, fmt::runtime(s.says), text);
    if (!s.isErr || text.find_first_not_of(" \t\r") == std::string_view::npos) return;
    said.lastErrorLines.emplace_back(text.substr(0, kLastErrorLineBytes));
    if (said.lastErrorLines.size() > kLastErrorLines) said.lastErrorLines.pop_front();
  };
  char buf[4096];
  // Both pipes are read to their end, so whatever the process wrote before it ended is logged.
  // Once it has ended, a program it started that still holds a pipe gets a bound, in time and in
  // bytes, so it cannot hold the bridge's end up.
  bool ended = false;
  std::chrono::steady_clock::time_point leaveAt;
  size_t drained = 0;
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    Stream* of[2] = {nullptr, nullptr};
    for (auto& s : streams) {
      if (s.fd) {
        of[n] = &s;
        fds[n++] = {s.fd.get(), POLLIN, 0};
      }
    }
    if (n == 0) break;
    fds[n] = {endedFd_.get(), POLLIN, 0};
    int ready = ::poll(fds, ended ? n : n + 1, ended ? msLeft(leaveAt) : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ended && (ready == 0 || drained >= kDrainBound)) break;
    if (!ended && fds[n].revents) {
      ended = true;
      leaveAt = std::chrono::steady_clock::now() + kDrainAfterEnd;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      Stream& s = *of[i];
      ssize_t got = ::read(s.fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        s.fd.reset();
        continue;
      }
      if (ended) drained += static_cast<size_t>(got);
      s.partial.append(buf, static_cast<size_t>(got));
      size_t start = 0, nl;
      while ((nl = s.partial.find('\n', start)) != std::string::npos) {
        line(s, std::string_view(s.partial).substr(start, nl - start));
        start = nl + 1;
      }
      s.partial.erase(0, start);
    }
  }
  for (auto& s : streams) {
    if (!s.partial.empty()) line(s, s.partial);
  }
}

void Ostrel::Stop() {
  std::call_once(stopped_, [this] {
    logAt(log_, log::Level::Debug, "Stopping...");
    shared_->run.cancel();
    group_.done();
  });
}

void Ostrel::Wait() { group_.wait(); }

void Ostrel::Close() {
  std::call_once(closed_, [this] {
    logAt(log_, log::Level::Debug, "Closing...");
    Stop();
    if (closeFd_) signalFd(closeFd_.get());
    // Wakes the acceptor, whose accept then fails.
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    watchdog_.stop();
    if (socket_) socket_->shutdown();
    reader_.join();
    Task watcher;
    {
      MutexLock lock(mu_);
      watcher = std::move(watcher_);
    }
    // The watcher ends once the process has ended (the stop above ends it) and its output has
    // been read to the end and logged.
    watcher.join();
    if (writer_) writer_->close();
    if (!signals_.onOwnThread()) signals_.stop();
    listener_.reset();
  });
}

Status Ostrel::Quit() {
  auto writer = shared_->writer();
  if (!writer) return noConnection();
  return writer->write(Event::make("app.cmd.quit"));
}

void Ostrel::HandleSignals(std::stop_token terminate, std::vector<std::function<void()>> extra) {
  group_.add(1);
  signals_ = Task("ostrel-signals", [this, terminate, extra = std::move(extra)](std::stop_token own) {
    Mutex m;
    std::condition_variable_any cv;
    bool signalled = false, ended = false;
    auto set = [&](bool& flag) {
      MutexLock lock(m);
      flag = true;
      cv.notify_all();
    };
    std::stop_callback onSignal(terminate, [&] { set(signalled); });
    std::stop_callback onEnd(shared_->run.stopToken(), [&] { set(ended); });
    std::stop_callback onOwn(own, [&] { set(ended); });
    {
      MutexLock lock(m);
      cv.wait(lock, [&] { return signalled || ended; });
    }
    if (signalled) {
      Stop();
      for (const auto& handler : extra) handler();
    }
    group_.done();
  });
}

Result<std::shared_ptr<Window>> Ostrel::NewWindow(const std::string& url, WindowOptions options) {
  return Window::make(shared_, url, std::move(options));
}

Result<std::shared_ptr<Window>> Ostrel::NewWindowInDisplay(const DisplayOptions& display, const std::string& url,
                                                           WindowOptions options) {
  int64_t dx = display.bounds && display.bounds->x ? *display.bounds->x : 0;
  int64_t dy = display.bounds && display.bounds->y ? *display.bounds->y : 0;
  options.x = options.x.value_or(0) + dx;
  options.y = options.y.value_or(0) + dy;
  return Window::make(shared_, url, std::move(options));
}

std::shared_ptr<Menu> Ostrel::NewMenu(const std::vector<MenuItemOptions>& items) {
  return Menu::make(shared_, shared_->run, "app", items);
}

std::shared_ptr<Tray> Ostrel::NewTray(TrayOptions options) { return Tray::make(shared_, std::move(options)); }

std::shared_ptr<Notification> Ostrel::NewNotification(NotificationOptions options) {
  auto said = supported();
  bool supported = said && said->notification.value_or(false);
  return std::make_shared<Notification>(shared_, shared_->identifier.next(), shared_->run.withCancel(),
                                        std::move(options), supported);
}

std::shared_ptr<Dock> Ostrel::GetDock() const {
  MutexLock lock(mu_);
  return dock_;
}

}  // namespace tessor::ostrel
