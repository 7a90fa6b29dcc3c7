#pragma once
// The back end's handle on one Electron browser window and on its browser session. Neither owns
// a native resource: every operation is a command written to Electron; those that wait return once
// Electron's answering event for this object came, the object's context ended, or the bound passed.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "ostrel/menu.h"
#include "ostrel/object.h"
#include "ostrel/options.h"

namespace tessor::ostrel {

// The browser session of one window; its context is a child of the window's.
class Session : public Object {
 public:
  using Object::Object;
  Status ClearCache(const Bound& bound = {});
  Status FlushStorage(const Bound& bound = {});
};

// Handles a page message: a reply value, or nothing.
using ListenerMessage = std::function<std::optional<Json>(const EventMessage&)>;
// Receives the page's answer to a message sent with callbacks.
using CallbackMessage = std::function<void(const EventMessage&)>;

struct LoginCredentials {
  std::string username, password;
};
// Answers a page's HTTP authentication request.
using LoginHandler = std::function<Result<LoginCredentials>(const Event&)>;

class Window : public Object, public std::enable_shared_from_this<Window> {
 public:
  // Made by the bridge (NewWindow); sends nothing.
  static Result<std::shared_ptr<Window>> make(std::shared_ptr<Shared> shared, const std::string& url,
                                              WindowOptions options);

  Status Create(const Bound& bound = {});
  Status Show(const Bound& bound = {});
  Status Hide(const Bound& bound = {});
  Status Focus(const Bound& bound = {});
  Status Blur(const Bound& bound = {});
  Status Center(const Bound& bound = {});
  Status Close(const Bound& bound = {});
  Status Destroy(const Bound& bound = {});
  Status Maximize(const Bound& bound = {});
  Status Minimize(const Bound& bound = {});
  Status Unmaximize(const Bound& bound = {});
  Status Restore(const Bound& bound = {});
  Status Move(int64_t x, int64_t y, const Bound& bound = {});
  Status MoveInDisplay(const DisplayOptions& display, int64_t x, int64_t y, const Bound& bound = {});
  Status Resize(int64_t width, int64_t height, const Bound& bound = {});
  Status SetBounds(const RectangleOptions& bounds, const Bound& bound = {});
  Status ExecuteJavaScript(const std::string& code, const Bound& bound = {});
  Status Log(const std::string& text);
  Status OpenDevTools();
  Status CloseDevTools();
  // Without callbacks nothing comes back; with them, each is called with the page's answer.
  Status SendMessage(Json message, std::vector<CallbackMessage> callbacks = {});
  // A message whose value is a text, sent as SendMessage(Json(text)) sends it, but made a piece
  // at a time by `make` while it is written (Writer::writeMade), so that a long text is never
  // held whole. Other lines to Electron wait for this one's end.
  Status SendMessageText(const TextMaker& make, std::vector<CallbackMessage> callbacks = {});

  // False once the window's context has ended; else what the last show or hide event said.
  bool IsShown() const;
  // Only the first handler counts.
  void OnMessage(ListenerMessage handler);
  void OnLogin(LoginHandler handler);

  // A menu whose root is this window: its menu bar.
  std::shared_ptr<Menu> NewMenu(const std::vector<MenuItemOptions>& items);

  const std::shared_ptr<Session>& session() const { return session_; }
  const std::string& url() const { return url_; }
  // A copy of the options as they stand (position, size and show flag follow the window).
  WindowOptions options() const;

  // "file://" and the absolute path (in forward slashes, escaped as a URL path) for a URL without
  // a scheme; any other URL unchanged.
  static Result<std::string> resolveURL(const std::string& url);

 private:
  Window(std::shared_ptr<Shared> shared, std::string id, Context ctx, WindowOptions options)
      : Object(std::move(shared), std::move(id), std::move(ctx)), options_(std::move(options)) {}
  void setUp();
  Status simple(const char* cmd, const char* awaited, const Bound& bound);
  Status moveTo(int64_t x, int64_t y, const Bound& bound);
  void onCallback(const Event& e);
  // Registers the callbacks under the event's new callback id and writes it with `write`; a
  // failed write drops them again.
  Status deliver(Event e, std::vector<CallbackMessage> callbacks, const std::function<Status(Event&)>& write);
  void endChildren();

  mutable Mutex mu_;
  WindowOptions options_ GUARDED_BY(mu_);
  std::string url_;
  std::shared_ptr<Session> session_;
  Identifier callbackIdentifier_;
  std::unordered_map<std::string, std::vector<CallbackMessage>> callbacks_ GUARDED_BY(mu_);
  std::once_flag callbackListener_;
  std::atomic<bool> messageHandlerSet_{false};
  OwnedMenus menus_;
};

}  // namespace tessor::ostrel
