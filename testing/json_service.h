#pragma once
// A stand-in of a JSON service that takes operations posted to "/json/" as {"<operation>": value}
// and answers {"answer": ...}. Replies are scripted per operation (a queue of canned replies,
// then a handler, then a default), and every operation received is recorded.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.h"
#include "testing/http_server.h"

namespace tessor::testing {

struct JsonReply {
  int status = 200;
  std::string body;
  // {"answer": answer}
  static JsonReply Answer(const Json& answer, int status = 200);
  // {"answer": {"cmd": cmd, "status": code, "error": text}}
  static JsonReply Failure(int status, const std::string& cmd, int code, const std::string& text);
};

struct ReceivedOp {
  std::string op;
  Json value;
  std::string body;  // the request body as sent
};

class JsonService {
 public:
  using Handler = std::function<JsonReply(const Json& value)>;

  // HTTPS with a certificate for 127.0.0.1 from the shared test PKI, or plain HTTP.
  explicit JsonService(bool tls = true);
  // The server stops first: its handlers read what the service (and a derived one) holds.
  virtual ~JsonService() { stop(); }

  void start() { server_.start(); }
  void stop() { server_.stop(); }
  // "127.0.0.1:PORT": a file-cloud server entry.
  std::string address() const { return server_.address(); }
  // "https://127.0.0.1:PORT": an auth-service base address.
  std::string url() const { return server_.url(); }
  HttpServer& server() { return server_; }

  // The next replies to `op`, in order; they come before the handler.
  void script(const std::string& op, JsonReply reply);
  void on(const std::string& op, Handler handler);
  std::vector<ReceivedOp> received() const;
  std::vector<ReceivedOp> received(const std::string& op) const;

 private:
  JsonReply answer(const std::string& body);
  HttpServer server_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<JsonReply>> scripted_;
  std::map<std::string, Handler> handlers_;
  std::vector<ReceivedOp> received_;
};

// The auth service: "devices" answers for the tokens it knows (401 with status 3 otherwise),
// "login" for the users it knows (e-mail in lower case and password), with a Profile; every other
// operation is scripted by the test.
class AuthService : public JsonService {
 public:
  AuthService();
  ~AuthService() override { stop(); }
  void addToken(const std::string& token);
  void addUser(const std::string& email, const std::string& password, Json profile);

 private:
  std::mutex mu_;
  std::vector<std::string> tokens_;
  std::map<std::string, std::pair<std::string, Json>> users_;
};

}  // namespace tessor::testing
