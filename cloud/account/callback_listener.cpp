/*
 * Runs a loopback HTTP server that passes sign-in callbacks, as GET or POST requests on "/", to a
 * caller-supplied handler. open fills the shared Impl, binds the server, installs check as a
 * pre-routing filter, registers the handler for both methods and starts serving. Every request
 * passes check before routing, so refused requests never reach the handler.
 */
#include "cloud/account/callback_listener.h"

#include <algorithm>
#include <cctype>

#include "lib/http/serve_local.h"
#include "lib/strings.h"

namespace tessor::account {

struct CallbackListener::Impl {
  Handler handler;
  std::vector<std::string> trusted;
  std::unique_ptr<http::LocalServer> server;

  bool acceptable(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1 ||
        req.get_header_value("Host") != "127.0.0.1:" + std::to_string(server->port()))
      return false;
    if (!req.has_header("Origin")) return true;
    if (req.get_header_value_count("Origin") != 1) return false;
    std::string origin = strings::asciiLower(req.get_header_value("Origin"));
    if (std::find(trusted.begin(), trusted.end(), origin) != trusted.end()) return true;
    // The window's page and every other page of this machine's 127.0.0.1 are the same site.
    constexpr std::string_view local = "http://127.0.0.1";
    if (origin == local) return true;
    if (origin.size() <= local.size() + 1 || origin.compare(0, local.size(), local) != 0 || origin[local.size()] != ':')
      return false;
    return std::all_of(origin.begin() + static_cast<std::ptrdiff_t>(local.size()) + 1, origin.end(),
                       [](unsigned char c) { return std::isdigit(c); });
  }

  httplib::Server::HandlerResponse check(const httplib::Request& req, httplib::Response& res) {
    auto refuse = [&](int status, const char* text) {
      res.status = status;
      res.set_content(text, "text/plain; charset=utf-8");
      // A refused request's body, if any, was never read: the connection cannot carry another.
      http::LocalServer::closeAfterAnswer();
      return httplib::Server::HandlerResponse::Handled;
    };
    if (!acceptable(req)) return refuse(403, "Forbidden\n");
    if (req.path != "/") return refuse(404, "Not Found\n");
    if (req.method != "GET" && req.method != "POST") {
      res.set_header("Allow", "GET, POST");
      return refuse(405, "Method Not Allowed\n");
    }
    // Unhandled lets httplib route the request on to the GET or POST handler.
    return httplib::Server::HandlerResponse::Unhandled;
  }
};

CallbackListener::CallbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CallbackListener::~CallbackListener() { impl_->server->stop(); }

int CallbackListener::port() const { return impl_->server->port(); }

Result<std::unique_ptr<CallbackListener>> CallbackListener::open(Limits limits, Handler handler,
                                                                 std::vector<std::string> trustedOrigins) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  // Entries that originOf turns into an empty string are dropped without an error.
  for (auto& o : trustedOrigins)
    if (std::string origin = http::originOf(o); !origin.empty()) impl->trusted.push_back(std::move(origin));
  ASSIGN_OR_RETURN(impl->server, http::LocalServer::bind({.limits = limits,
                                                          .pollerName = "signin-poller",
                                                          .workerName = "signin-worker",
                                                          .what = "sign-in callback listener",
                                                          .failed = {}}));
  // The route lambdas hold this raw pointer. It stays valid because the destructor stops the
  // server before impl_ is destroyed.
  Impl* i = impl.get();
  httplib::Server& router = i->server->router();
  router.set_pre_routing_handler(
      [i](const httplib::Request& req, httplib::Response& res) { return i->check(req, res); });
  router.Get("/", i->handler);
  router.Post("/", i->handler);
  i->server->start();
  return std::unique_ptr<CallbackListener>(new CallbackListener(std::move(impl)));
}

}  // namespace tessor::account
