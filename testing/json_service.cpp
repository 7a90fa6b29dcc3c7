#include "testing/json_service.h"

#include <algorithm>

namespace tessor::testing {

JsonReply JsonReply::Answer(const Json& answer, int status) {
  return JsonReply{status, dumpJson(Json{{"answer", answer}})};
}

JsonReply JsonReply::Failure(int status, const std::string& cmd, int code, const std::string& text) {
  return Answer(Json{{"cmd", cmd}, {"status", code}, {"error", text}}, status);
}

JsonService::JsonService(bool tls)
    : server_(tls ? std::optional<Leaf>(sharedPki().issueLeaf({"localhost", "127.0.0.1"})) : std::nullopt) {
  server_.raw().Post("/json/", [this](const httplib::Request& req, httplib::Response& res) {
    JsonReply r = answer(req.body);
    res.status = r.status;
    res.set_content(r.body, "application/json");
  });
}

JsonReply JsonService::answer(const std::string& body) {
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.size() != 1)
    return JsonReply::Failure(400, "", 1, "the request is not one JSON operation");
  std::string op = j.begin().key();
  Json value = j.begin().value();
  Handler handler;
  {
    std::lock_guard lock(mu_);
    received_.push_back(ReceivedOp{op, value, body});
    auto& queue = scripted_[op];
    if (!queue.empty()) {
      JsonReply r = queue.front();
      queue.pop_front();
      return r;
    }
    if (auto it = handlers_.find(op); it != handlers_.end()) handler = it->second;
  }
  if (handler) return handler(value);
  return JsonReply::Failure(404, op, 1, "unknown operation " + op);
}

void JsonService::script(const std::string& op, JsonReply reply) {
  std::lock_guard lock(mu_);
  scripted_[op].push_back(std::move(reply));
}

void JsonService::on(const std::string& op, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[op] = std::move(handler);
}

std::vector<ReceivedOp> JsonService::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<ReceivedOp> JsonService::received(const std::string& op) const {
  std::vector<ReceivedOp> out;
  for (auto& r : received())
    if (r.op == op) out.push_back(r);
  return out;
}

AuthService::AuthService() {
  on("devices", [this](const Json& v) {
    std::string token = v.value("token", "");
    std::lock_guard lock(mu_);
    if (token.empty() || std::find(tokens_.begin(), tokens_.end(), token) == tokens_.end())
      return JsonReply::Failure(401, "devices", 3, "invalid token");
    return JsonReply::Answer(
        Json{{"devices", Json::array({Json{{"deviceID", "1"}, {"name", "test-host"}, {"t", "0"}}})}, {"status", 0}});
  });
  on("login", [this](const Json& v) {
    std::lock_guard lock(mu_);
    auto it = users_.find(v.value("login", ""));
    if (it == users_.end() || it->second.first != v.value("password", ""))
      return JsonReply::Failure(401, "login", 2, "wrong login or password");
    return JsonReply::Answer(it->second.second);
  });
}

void AuthService::addToken(const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_.push_back(token);
}

void AuthService::addUser(const std::string& email, const std::string& password, Json profile) {
  std::lock_guard lock(mu_);
  users_[email] = {password, std::move(profile)};
}

}  // namespace tessor::testing
