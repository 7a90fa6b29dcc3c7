#include "lib/rpc/rpc.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/log.h"

namespace tessor::rpc {

namespace {

std::vector<std::string> splitDots(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

int64_t toInt64(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(d));
  }
  return 0;
}

// The page's numbers are JavaScript numbers: commands see every number in params as a double,
// whatever digits the text used.
void numbersToDoubles(Json& v) {
  if (v.is_number_integer()) {  // signed or unsigned
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& child : v) numbersToDoubles(child);
  }
}

}  // namespace

std::string Cmd::Type() const {
  auto parts = splitDots(CmdName);
  return parts.size() >= 2 ? parts[0] : std::string();
}

std::string Cmd::Name() const {
  auto parts = splitDots(CmdName);
  return parts.size() >= 2 ? parts[1] : parts[0];
}

std::string Cmd::ID() const {
  std::string id = Type() + "." + Name();
  size_t b = id.find_first_not_of('.');
  if (b == std::string::npos) return {};
  size_t e = id.find_last_not_of('.');
  return id.substr(b, e - b + 1);
}

const Json* Cmd::Param(std::string_view name) const {
  if (!Params.is_object()) return nullptr;
  auto it = Params.find(std::string(name));
  if (it == Params.end()) return nullptr;
  return &*it;
}

std::string Cmd::StringParam(std::string_view name) const {
  const Json* v = Param(name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int Cmd::IntParam(std::string_view name) const {
  const Json* v = Param(name);
  if (!v) return 0;
  int64_t n = toInt64(*v);
  // Saturate rather than wrap a value beyond the range of int.
  if (n > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (n < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(n);
}

int64_t Cmd::Int64Param(std::string_view name) const {
  const Json* v = Param(name);
  return v ? toInt64(*v) : 0;
}

Json Cmd::FilterParams(const std::vector<std::string>& names) const {
  Json out = Json::object();
  for (const auto& n : names) {
    const Json* v = Param(n);
    out[n] = v ? *v : Json(nullptr);
  }
  return out;
}

Json Cmd::ToJson() const {
  Json j = Json::object();
  if (!UUID.empty()) j["uuid"] = UUID;
  j["cmd"] = CmdName;
  if (Params.is_object() && !Params.empty()) j["params"] = Params;
  return j;
}

Result<Cmd> Cmd::FromJson(std::string_view text) {
  Json j = parsePeerJson(text);
  if (j.is_discarded() || !j.is_object()) return Error("invalid command: not a JSON object");
  Cmd c;
  if (auto it = j.find("uuid"); it != j.end() && it->is_string()) c.UUID = it->get<std::string>();
  if (auto it = j.find("cmd"); it != j.end() && it->is_string()) c.CmdName = it->get<std::string>();
  if (auto it = j.find("params"); it != j.end() && it->is_object()) {
    c.Params = std::move(*it);
    numbersToDoubles(c.Params);
  }
  return c;
}

Json Message::ToJson() const {
  Json j = Json::object();
  if (!UUID.empty()) j["uuid"] = UUID;
  if (!Cmd.empty()) j["cmd"] = Cmd;
  if (Data.has_value()) j["data"] = *Data;
  if (!Error.empty()) j["error"] = Error;
  return j;
}

void Registry::Register(std::vector<std::shared_ptr<CmdInterface>> commands) {
  for (auto& c : commands) {
    std::string key = c->ID();
    {
      ReaderLock lock(mu_);
      if (store_.count(key)) {
        log::debug("command {} already registered", key);
        continue;
      }
    }
    WriterLock lock(mu_);
    store_.emplace(key, std::move(c));
  }
}

CmdResult Registry::Execute(const std::string& uuid, const std::string& cmd, Json params) {
  Cmd c{uuid, cmd, std::move(params)};
  return Execute(c);
}

std::shared_ptr<CmdInterface> Registry::find(const std::string& id) {
  ReaderLock lock(mu_);
  auto it = store_.find(id);
  return it == store_.end() ? nullptr : it->second;
}

CmdResult Registry::Execute(const Cmd& c) {
  std::string key = c.ID();
  std::shared_ptr<CmdInterface> command = find(key);
  if (!command) return Error("unknown command " + key);
  return command->Execute(c);
}

PendingReply Registry::Run(const Cmd& c) {
  PendingReply reply;
  reply.cmd_ = c;
  std::string key = c.ID();
  std::shared_ptr<CmdInterface> command = find(key);
  if (!command) {
    reply.result_ = Error("unknown command " + key);
  } else if (auto list = std::dynamic_pointer_cast<ListCmd>(command)) {
    reply.list_ = std::move(list);
  } else {
    reply.result_ = command->Execute(c);
  }
  return reply;
}

CmdResult ListCmd::Execute(const Cmd& cmd) {
  Json items = Json::array();
  TRY(List(cmd, [&](const Json& item) {
    items.push_back(item);
    return Status::Ok();
  }));
  return std::optional<Json>(std::move(items));
}

Status PendingReply::write(const TextSink& out, const std::function<void(const Error&)>& failed) {
  if (!list_) {
    if (!result_->ok() && failed) failed(result_->error());
    return out(Reply(cmd_, *result_).ToText());
  }
  Message head;
  head.UUID = cmd_.UUID;
  head.Cmd = cmd_.CmdName;
  head.Data = Json::array();
  // The reply's text up to its list's first item: the list is the last member it writes.
  std::string text = head.ToText();
  text.resize(text.size() - 2);  // "]}"
  bool first = true, sentAny = false;
  Status sent = Status::Ok();
  Status listed = list_->List(cmd_, [&](const Json& item) -> Status {
    if (!first) text += ',';
    first = false;
    text += dumpJson(item);
    if (text.size() < kReplyPieceBytes) return Status::Ok();
    sent = out(text);
    sentAny = true;
    text.clear();
    return sent;
  });
  if (!sent.ok()) return sent;
  if (listed.ok()) return out(text + "]}");
  if (failed) failed(listed.error());
  if (!sentAny) return out(Reply(cmd_, listed.error()).ToText());
  return out(text + "],\"error\":" + dumpJson(Json(listed.error().message())) + "}");
}

std::vector<std::string> Registry::IDs() {
  std::vector<std::string> ids;
  {
    ReaderLock lock(mu_);
    ids.reserve(store_.size());
    for (const auto& [key, command] : store_) ids.push_back(key);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

Registry& Default() {
  static Registry* r = new Registry();
  return *r;
}

Message Reply(const Cmd& cmd, const CmdResult& result) {
  Message m;
  m.UUID = cmd.UUID;
  m.Cmd = cmd.CmdName;
  if (result.ok()) {
    m.Data = *result;
  } else {
    m.Error = result.error().message();
  }
  return m;
}

}  // namespace tessor::rpc
