#include "ostrel/ostrel.h"

#include <arpa/inet.h>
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

namespace tessor::ostrel {

namespace {

constexpr std::chrono::milliseconds kDefaultAcceptTimeout = std::chrono::seconds(30);
constexpr std::chrono::milliseconds kDefaultTerminateTimeout = std::chrono::seconds(5);
constexpr const char* kTokenEnv = "OSTREL_PEER_TOKEN";
constexpr const char* kTokenEvent = "app.peer.token";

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
  if (!b->stopFd_ || !b->closeFd_) return {std::move(b), platform::errnoError("eventfd", "")};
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
  std::lock_guard lock(mu_);
  return supported_;
}

std::string Ostrel::address() const {
  std::lock_guard lock(mu_);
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
  if (Status s = listenTCP(); !s.ok()) return fail("listening failed", s.error());

  if (!options_.skipSetup) {
    if (Status s = execute(); !s.ok()) return fail("executing failed", s.error());
    return Status::Ok();
  }
  // Someone else starts Electron; the ready event's content is not used.
  auto ready = synchronousFunc(shared_->run, *this, nullptr, "app.event.ready", options_.answerTimeout, log_);
  if (ready.ok() && ready->name.empty() && !shared_->run.done()) {
    logAt(log_, log::Level::Error, "Electron has not reported ready in the past {}",
          durationText(options_.answerTimeout));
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
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.tcpPort.value_or(0));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed(errno);
  if (::listen(fd.get(), 16) != 0) return failed(errno);
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed(errno);
  {
    std::lock_guard lock(mu_);
    address_ = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
  }
  listener_ = std::move(fd);
  acceptDeadline_ = std::chrono::steady_clock::now() + options_.acceptTCPTimeout;
  watchdog_ = Task("ostrel-watchdog", [this](std::stop_token stop) { watchdog(stop); });
  acceptor_ = Task("ostrel-accept", [this] { acceptor(); });
  return Status::Ok();
}

void Ostrel::watchdog(std::stop_token stop) {
  std::unique_lock lock(acceptMu_);
  // The bound is counted from the moment listening began, so it covers Electron's start-up.
  bool accepted = acceptCv_.wait_until(lock, stop, acceptDeadline_, [&] { return accepted_; });
  if (accepted || stop.stop_requested()) return;
  gaveUp_ = true;
  lock.unlock();
  logAt(log_, log::Level::Error, "No TCP connection has been accepted in the past {}",
        durationText(options_.acceptTCPTimeout));
  dispatchSelf("app.no.accept");
  dispatchSelf("app.cmd.stop");
}

bool Ostrel::identified(LineReader& reader, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  int err = 0;
  if (reader.next(line, err, deadline, closeFd_.get()) != LineReader::Got::Line) return false;
  auto e = decodeEvent(line);
  if (!e.ok() || e->name != kTokenEvent || e->targetID != "app") return false;
  // Lengths first: CRYPTO_memcmp compares equal lengths in constant time.
  return e->token.size() == token_.size() && CRYPTO_memcmp(e->token.data(), token_.data(), token_.size()) == 0;
}

void Ostrel::acceptor() {
  bool first = true;
  for (;;) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A peer that gave up before being taken leaves the listener as it was.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      int err = errno;
      // Close shut the listener down to end this loop: nothing failed.
      pollfd closing{closeFd_.get(), POLLIN, 0};
      if (::poll(&closing, 1, 0) > 0) return;
      logAt(log_, log::Level::Error, "accept tcp {}: {} while TCP accepting", address(), std::strerror(err));
      dispatchSelf("app.error.accept");
      dispatchSelf("app.cmd.stop");
      return;
    }
    auto socket = std::make_shared<Socket>(platform::UniqueFd(fd));
    auto reader = std::make_unique<LineReader>(socket);
    auto deadline = first ? acceptDeadline_ : std::chrono::steady_clock::now() + options_.acceptTCPTimeout;
    if (!identified(*reader, deadline)) {
      // Neither the first connection nor a second one: whatever it was, it is not our Electron.
      logAt(log_, log::Level::Warning, "Ignoring a TCP connection that did not identify itself");
      socket->shutdown();
      continue;
    }
    if (first) {
      {
        std::lock_guard lock(acceptMu_);
        if (gaveUp_) {
          socket->shutdown();
          continue;
        }
        accepted_ = true;
      }
      acceptCv_.notify_all();
      socket_ = socket;
      writer_ = std::make_shared<Writer>(socket, log_);
      shared_->setWriter(writer_);
      reader_ = Task("ostrel-reader",
                     [this, r = std::move(reader)] { readEvents(shared_->run, *r, shared_->dispatcher, log_); });
      first = false;
      continue;
    }
    logAt(log_, log::Level::Error, "Too many TCP connections");
    dispatchSelf("app.too.many.accept");
    dispatchSelf("app.cmd.stop");
    socket->shutdown();
    return;
  }
}

Status Ostrel::execute() {
  logAt(log_, log::Level::Debug, "Executing...");
  ElectronCommand command;
  command.program = paths_.appExecutable;
  command.args = {paths_.ostrelApplication, address(), options_.singleInstance ? "true" : "false"};
  command.args.insert(command.args.end(), options_.electronSwitches.begin(), options_.electronSwitches.end());
  command.env = {std::string(kTokenEnv) + "=" + token_};
  auto action = [&]() -> Status {
    Status s = executer_ ? executer_(*this, command) : Status(Error("no executer"));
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
      logAt(log_, log::Level::Error, "Electron has not reported ready in the past {}",
            durationText(options_.answerTimeout));
      Stop();
    }
    return Status::Ok();
  }
  std::lock_guard lock(mu_);
  dock_ = std::make_shared<Dock>(shared_, shared_->run.withCancel());
  supported_ = ready->supported;
  return Status::Ok();
}

Status Ostrel::DefaultExecuter(Ostrel& b, const ElectronCommand& command) {
  std::string text = command.text();
  logAt(b.log_, log::Level::Debug, "Starting cmd {}", text);
  platform::SpawnOptions spawn{command.program, command.args, command.env};
  auto child = platform::ChildProcess::spawn(spawn);
  if (!child.ok()) return Error::wrap(fmt::format("starting cmd {} failed", text), child.error());
  platform::UniqueFd out = std::move(child->stdoutPipe()), err = std::move(child->stderrPipe());
  std::lock_guard lock(b.mu_);
  b.splitter_ = Task("ostrel-output", [&b, out = std::move(out), err = std::move(err)]() mutable {
    b.splitOutput(std::move(out), std::move(err));
  });
  b.group_.add(1);
  b.watcher_ = Task("ostrel-watcher", [&b, c = std::move(*child), program = command.program]() mutable {
    b.watchProcess(std::move(c), std::move(program));
  });
  return Status::Ok();
}

void Ostrel::watchProcess(platform::ChildProcess child, std::string program) {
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
  auto status = child.wait();
  if (!status.ok() || !status->success()) {
    // An end the bridge asked for is the expected one; one it had to force is not.
    logAt(log_, asked && !killed ? log::Level::Debug : log::Level::Error, "'{}' exited with code: {}", program,
          status.ok() ? status->code : -1);
  }
  if (shared_->run.done()) {
    logAt(log_, log::Level::Debug, "App has closed");
    dispatchSelf("app.close");
  } else {
    logAt(log_, log::Level::Debug, "App has crashed");
    dispatchSelf("app.crash");
  }
  dispatchSelf("app.cmd.stop");
  group_.done();
}

void Ostrel::splitOutput(platform::UniqueFd out, platform::UniqueFd err) {
  struct Stream {
    platform::UniqueFd fd;
    const char* says;
    std::string partial;
  };
  Stream streams[2] = {{std::move(out), "Stdout says: {}", {}}, {std::move(err), "Stderr says: {}", {}}};
  char buf[4096];
  // Once Close has begun, only what the pipes already hold is read, without waiting for more, and
  // no more than a bound: a child of Electron that still writes cannot hold the close up.
  bool closing = false;
  size_t drained = 0;
  constexpr size_t kDrainBound = size_t{1} << 20;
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
    fds[n] = {closeFd_.get(), POLLIN, 0};
    int ready = ::poll(fds, closing ? n : n + 1, closing ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (closing && (ready == 0 || drained >= kDrainBound)) break;
    if (!closing && fds[n].revents) {
      // Lines the process wrote before it was told to end are still logged.
      closing = true;
      continue;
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
      if (closing) drained += static_cast<size_t>(got);
      s.partial.append(buf, static_cast<size_t>(got));
      size_t start = 0, nl;
      while ((nl = s.partial.find('\n', start)) != std::string::npos) {
        logAt(log_, log::Level::Debug, fmt::runtime(s.says), std::string_view(s.partial).substr(start, nl - start));
        start = nl + 1;
      }
      s.partial.erase(0, start);
    }
  }
  for (auto& s : streams) {
    if (!s.partial.empty()) logAt(log_, log::Level::Debug, fmt::runtime(s.says), s.partial);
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
    Task splitter, watcher;
    {
      std::lock_guard lock(mu_);
      splitter = std::move(splitter_);
      watcher = std::move(watcher_);
    }
    splitter.join();
    if (writer_) writer_->close();
    watcher.join();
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
    std::mutex m;
    std::condition_variable_any cv;
    bool signalled = false, ended = false;
    auto set = [&](bool& flag) {
      std::lock_guard lock(m);
      flag = true;
      cv.notify_all();
    };
    std::stop_callback onSignal(terminate, [&] { set(signalled); });
    std::stop_callback onEnd(shared_->run.stopToken(), [&] { set(ended); });
    std::stop_callback onOwn(own, [&] { set(ended); });
    {
      std::unique_lock lock(m);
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
  std::lock_guard lock(mu_);
  return dock_;
}

}  // namespace tessor::ostrel
