#include "ostrel/window.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <vector>

#include "ostrel/menu.h"

namespace tessor::ostrel {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Letters, digits, "-_.~" and "$&+,/:;=@" stand as they are in a URL path; all else is escaped.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain =
        std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "a/./b/../c" as "a/c"; the path is absolute.
std::string cleanPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

Status Session::ClearCache(const Bound& bound) {
  return command(Event::make("session.cmd.clear.cache"), "session.event.cleared.cache", bound);
}

Status Session::FlushStorage(const Bound& bound) {
  return command(Event::make("session.cmd.flush.storage"), "session.event.flushed.storage", bound);
}

Result<std::string> Window::resolveURL(const std::string& url) {
  auto failed = [&](const std::string& why) {
    return Error::wrap(fmt::format("std parsing of url {} failed", url), Error(why));
  };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return failed("net/url: invalid control character in URL");
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2]))) {
      return failed(fmt::format("invalid URL escape \"{}\"", url.substr(i, 3)));
    }
  }
  size_t colon = url.find(':');
  bool scheme = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]));
  for (size_t i = 1; scheme && i < colon; ++i) {
    char c = url[i];
    scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  }
  if (scheme) return url;
  if (url.empty()) return failed("empty url");
  std::string path = url;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.front() != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) {
      return Error::wrap(fmt::format("getting absolute path of {} failed", url), platform::errnoError("getcwd", ""));
    }
    path = std::string(cwd) + "/" + path;
  }
  return "file://" + escapePath(cleanPath(path));
}

Result<std::shared_ptr<Window>> Window::make(std::shared_ptr<Shared> shared, const std::string& url,
                                             WindowOptions options) {
  std::string id = shared->identifier.next();
  Context ctx = shared->run.withCancel();
  if (!options.icon && !shared->defaultIcon.empty()) options.icon = shared->defaultIcon;
  if (!options.title && !shared->appName.empty()) options.title = shared->appName;
  std::shared_ptr<Window> w(new Window(shared, std::move(id), ctx, std::move(options)));
  w->session_ = std::make_shared<Session>(shared, shared->identifier.next(), ctx.withCancel());
  w->setUp();
  auto resolved = resolveURL(url);
  if (!resolved.ok()) return resolved.error();
  w->url_ = *resolved;
  return w;
}

void Window::setUp() {
  Context ctx = ctx_;
  std::weak_ptr<Window> weak = weak_from_this();
  listen(
      "window.event.closed",
      [ctx, weak](Event) {
        // What hangs under the window first, so that all of it has ended once a wait on the
        // window ends.
        if (auto w = weak.lock()) w->endChildren();
        ctx.cancel();
        return true;
      },
      Delivery::Inline);
  for (bool shown : {false, true}) {
    listen(
        shown ? "window.event.show" : "window.event.hide",
        [weak, shown](Event) {
          if (auto w = weak.lock()) {
            MutexLock lock(w->mu_);
            w->options_.show = shown;
          }
          return false;
        },
        Delivery::Inline);
  }
}

WindowOptions Window::options() const {
  MutexLock lock(mu_);
  return options_;
}

bool Window::IsShown() const {
  if (ctx_.done()) return false;
  MutexLock lock(mu_);
  return options_.show.value_or(false);
}

Status Window::Create(const Bound& bound) {
  Event e = Event::make("window.cmd.create");
  e.sessionID = session_->id();
  e.url = url_;
  e.windowOptions = options();
  return command(std::move(e), "window.event.did.finish.load", bound);
}

Status Window::simple(const char* cmd, const char* awaited, const Bound& bound) {
  return command(Event::make(cmd), awaited, bound);
}

Status Window::Show(const Bound& b) { return simple("window.cmd.show", "window.event.show", b); }
Status Window::Hide(const Bound& b) { return simple("window.cmd.hide", "window.event.hide", b); }
Status Window::Focus(const Bound& b) { return simple("window.cmd.focus", "window.event.focus", b); }
Status Window::Blur(const Bound& b) { return simple("window.cmd.blur", "window.event.blur", b); }
Status Window::Center(const Bound& b) { return simple("window.cmd.center", "window.event.move", b); }
Status Window::Close(const Bound& b) { return simple("window.cmd.close", "window.event.closed", b); }
Status Window::Destroy(const Bound& b) { return simple("window.cmd.destroy", "window.event.closed", b); }
Status Window::Maximize(const Bound& b) { return simple("window.cmd.maximize", "window.event.maximize", b); }
Status Window::Minimize(const Bound& b) { return simple("window.cmd.minimize", "window.event.minimize", b); }
Status Window::Unmaximize(const Bound& b) { return simple("window.cmd.unmaximize", "window.event.unmaximize", b); }
Status Window::Restore(const Bound& b) { return simple("window.cmd.restore", "window.event.restore", b); }

Status Window::moveTo(int64_t x, int64_t y, const Bound& bound) {
  TRY(usable());
  {
    MutexLock lock(mu_);
    options_.x = x;
    options_.y = y;
  }
  Event e = Event::make("window.cmd.move");
  e.windowOptions = WindowOptions{};
  e.windowOptions->x = x;
  e.windowOptions->y = y;
  return command(std::move(e), "window.event.move", bound);
}

Status Window::Move(int64_t x, int64_t y, const Bound& bound) { return moveTo(x, y, bound); }

Status Window::MoveInDisplay(const DisplayOptions& display, int64_t x, int64_t y, const Bound& bound) {
  int64_t dx = display.bounds && display.bounds->x ? *display.bounds->x : 0;
  int64_t dy = display.bounds && display.bounds->y ? *display.bounds->y : 0;
  return moveTo(x + dx, y + dy, bound);
}

Status Window::Resize(int64_t width, int64_t height, const Bound& bound) {
  TRY(usable());
  {
    MutexLock lock(mu_);
    options_.width = width;
    options_.height = height;
  }
  Event e = Event::make("window.cmd.resize");
  e.windowOptions = WindowOptions{};
  e.windowOptions->height = height;
  e.windowOptions->width = width;
  return command(std::move(e), "window.event.resize", bound);
}

Status Window::SetBounds(const RectangleOptions& bounds, const Bound& bound) {
  TRY(usable());
  {
    MutexLock lock(mu_);
    options_.height = bounds.height;
    options_.width = bounds.width;
    options_.x = bounds.x;
    options_.y = bounds.y;
  }
  Event e = Event::make("window.cmd.set.bounds");
  e.bounds = bounds;
  return command(std::move(e), "window.event.resize", bound);
}

Status Window::ExecuteJavaScript(const std::string& code, const Bound& bound) {
  Event e = Event::make("window.cmd.web.contents.execute.javascript");
  e.code = code;
  return command(std::move(e), "window.event.web.contents.executed.javascript", bound);
}

Status Window::Log(const std::string& text) {
  Event e = Event::make("window.cmd.log");
  e.message = EventMessage(Json(text));
  return send(std::move(e));
}

Status Window::OpenDevTools() { return send(Event::make("window.cmd.web.contents.open.dev.tools")); }
Status Window::CloseDevTools() { return send(Event::make("window.cmd.web.contents.close.dev.tools")); }

void Window::onCallback(const Event& e) {
  std::vector<CallbackMessage> found;
  {
    MutexLock lock(mu_);
    auto it = callbacks_.find(e.callbackID);
    if (it == callbacks_.end()) return;
    found = std::move(it->second);
    callbacks_.erase(it);
  }
  EventMessage m = e.message.value_or(EventMessage{});
  for (auto& cb : found) cb(m);
}

Status Window::SendMessage(Json message, std::vector<CallbackMessage> callbacks) {
  TRY(usable());
  Event e = Event::make("window.cmd.message");
  e.message = EventMessage(std::move(message));
  return deliver(std::move(e), std::move(callbacks), [this](Event& ready) { return send(std::move(ready)); });
}

Status Window::SendMessageText(const TextMaker& make, std::vector<CallbackMessage> callbacks) {
  TRY(usable());
  return deliver(Event::make("window.cmd.message"), std::move(callbacks),
                 [this, &make](Event& ready) { return sendMade(std::move(ready), make); });
}

Status Window::deliver(Event e, std::vector<CallbackMessage> callbacks, const std::function<Status(Event&)>& write) {
  if (!callbacks.empty()) {
    // One listener serves every pending answer of the window, found by its callback id, so a
    // burst of answers costs a look-up each rather than a pass over all pending ones.
    std::call_once(callbackListener_, [this] {
      std::weak_ptr<Window> weak = weak_from_this();
      On("window.event.message.callback", [weak](Event ev) {
        if (auto w = weak.lock()) w->onCallback(ev);
        return false;
      });
    });
    e.callbackID = callbackIdentifier_.next();
    MutexLock lock(mu_);
    callbacks_.emplace(e.callbackID, std::move(callbacks));
  }
  const std::string callbackID = e.callbackID;
  Status s = write(e);
  if (!s.ok() && !callbackID.empty()) {
    MutexLock lock(mu_);
    callbacks_.erase(callbackID);
  }
  return s;
}

void Window::OnMessage(ListenerMessage handler) {
  if (messageHandlerSet_.exchange(true)) return;
  std::weak_ptr<Window> weak = weak_from_this();
  On("window.event.message", [weak, handler = std::move(handler)](Event ev) {
    auto w = weak.lock();
    if (!w) return false;
    std::optional<Json> reply = handler(ev.message.value_or(EventMessage{}));
    if (ev.callbackID.empty()) return false;
    Event answer = Event::make("window.cmd.message.callback");
    answer.callbackID = ev.callbackID;
    if (reply) answer.message = EventMessage(std::move(*reply));
    Status s = w->send(std::move(answer));
    if (!s.ok()) logAt(w->shared_->log, log::Level::Error, "writing callback message failed: {}", s.error().message());
    return false;
  });
}

std::shared_ptr<Menu> Window::NewMenu(const std::vector<MenuItemOptions>& items) {
  return menus_.add(Menu::make(shared_, ctx_, id_, items));
}

void Window::endChildren() {
  menus_.end();
  if (session_) session_->context().cancel();
}

void Window::OnLogin(LoginHandler handler) {
  std::weak_ptr<Window> weak = weak_from_this();
  On("web.contents.event.login", [weak, handler = std::move(handler)](Event ev) {
    auto w = weak.lock();
    if (!w) return false;
    auto creds = handler(ev);
    if (!creds.ok()) {
      logAt(w->shared_->log, log::Level::Error, "getting username and password failed: {}", creds.error().message());
      return false;
    }
    if (creds->username.empty() && creds->password.empty()) return false;
    Event answer = Event::make("web.contents.event.login.callback");
    answer.callbackID = ev.callbackID;
    answer.username = creds->username;
    answer.password = creds->password;
    Status s = w->send(std::move(answer));
    if (!s.ok()) {
      logAt(w->shared_->log, log::Level::Error, "writing login callback message failed: {}", s.error().message());
    }
    return false;
  });
}

}  // namespace tessor::ostrel
