#pragma once
// The sign-in callback's HTTP listener on 127.0.0.1. It answers one resource, "/", for GET and
// POST, and only to requests meant for it: the Host must be the listener's own address (the
// redirect address the account site is told), and an Origin, when sent, must be a page of this
// machine's 127.0.0.1 or the account site. Anything else is refused before the handler runs.
//
// It is served by the program's small-server front (lib/http/serve_local.h): a crowd of idle
// connections cannot keep a real callback from being answered. A connection may stay idle for
// `idle` at most; a request must arrive in full within `request` of its first byte.

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "lib/http/serve_local.h"

namespace tessor::account {

class CallbackListener {
 public:
  using Limits = http::LocalServer::Limits;
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Binds 127.0.0.1 on a port the system picks and serves until destroyed. `trustedOrigins`
  // are origins ("https://host[:port]") accepted beside this machine's 127.0.0.1 pages.
  static Result<std::unique_ptr<CallbackListener>> open(Limits limits, Handler handler,
                                                        std::vector<std::string> trustedOrigins);
  // Stops accepting, ends every connection and joins its threads once requests in flight end.
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  int port() const;

  struct Impl;

 private:
  explicit CallbackListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessor::account
