#pragma once
// A stand-in of the account's subscription channel: a WebSocket server (RFC 6455, text frames
// only) on 127.0.0.1 with a port the system picks, at the path "/subscription". Each message is
// one line command:
// - "auth token <t>": the token the account site handed out for a user (issueToken); a wrong one
//   closes the connection (1008);
// - "get account" (once authenticated): answered with
//   {"cmd":"account","result":{"subscription":{"status":"<the user's status>"}}}.
// Tests push lines of their own to a user's connections (push), e.g. "@system <text>", and read
// what the clients sent (received). Frames longer than kMaxFrame close the connection (1009);
// unmasked client frames too (1002); pings are answered.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/task.h"
#include "platform/fs.h"

namespace tessor::testing {

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string webSocketAccept(const std::string& key);

class SubscriptionServer {
 public:
  static constexpr size_t kMaxFrame = 64 * 1024;

  SubscriptionServer();
  ~SubscriptionServer();
  SubscriptionServer(const SubscriptionServer&) = delete;
  SubscriptionServer& operator=(const SubscriptionServer&) = delete;

  // Listens and serves on tasks of its own; throws when it cannot listen.
  void start();
  // Closes every connection and joins every task.
  void stop();

  int port() const { return port_; }
  // "ws://127.0.0.1:PORT/subscription"
  std::string url() const;

  // A token the channel takes for this user (a fresh one each call).
  std::string issueToken(const std::string& email);
  // One of "free", "active", "expired", "canceled"; "free" until set.
  void setStatus(const std::string& email, const std::string& status);
  // Sends a text message to every authenticated connection of the user; how many got it.
  int push(const std::string& email, const std::string& text);
  // Waits (bounded) until a connection of the user is authenticated.
  bool waitForClient(const std::string& email, std::chrono::milliseconds bound = std::chrono::seconds(20));

  struct Received {
    std::string email;  // empty before authentication
    std::string text;
  };
  std::vector<Received> received() const;
  // Waits (bounded) until a client has sent this text.
  bool waitForReceived(const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(20)) const;

 private:
  struct Connection;
  void acceptLoop();
  void serve(std::shared_ptr<Connection> c);
  void handleText(Connection& c, const std::string& text);

  platform::UniqueFd listener_;
  platform::UniqueFd wake_;  // readable once stop() has begun
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  Task acceptor_;
  TaskGroup connections_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::string> tokens_;    // token → e-mail
  std::map<std::string, std::string> statuses_;  // e-mail → status
  std::vector<std::shared_ptr<Connection>> live_;
  std::vector<Received> received_;
  int counter_ = 0;
};

}  // namespace tessor::testing
