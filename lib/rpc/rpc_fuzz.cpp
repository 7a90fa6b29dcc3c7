// The line the window sends for a command: any text gives a command or the one "not a JSON object"
// error, never a throw; a command survives its own JSON form; its parameters read as their zero
// values when they are of another kind; and the registry runs the command registered under the
// command's identifier, or answers "unknown command" with that identifier.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json.h"
#include "lib/rpc/rpc.h"

namespace {

using namespace tessor;
using namespace tessor::rpc;

class Echo final : public CmdInterface {
 public:
  Echo(std::string type, std::string name) : type_(std::move(type)), name_(std::move(name)) {}
  CmdResult Execute(const Cmd& cmd) override {
    if (cmd.ID() != ID()) std::abort();
    return std::optional<Json>(Json(ID()));
  }
  std::string Name() const override { return name_; }
  std::string Type() const override { return type_; }

 private:
  std::string type_, name_;
};

Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry();
    reg->Register({std::make_shared<Echo>("data", "files"), std::make_shared<Echo>("account", "login"),
                   std::make_shared<Echo>("uploader", "start"), std::make_shared<Echo>("a", "b")});
    return reg;
  }();
  return *r;
}

bool onlyDoubles(const Json& v) {
  if (v.is_number_integer()) return false;
  if (v.is_structured()) {
    for (const auto& child : v)
      if (!onlyDoubles(child)) return false;
  }
  return true;
}

bool known(const std::string& id) {
  return id == "data.files" || id == "account.login" || id == "uploader.start" || id == "a.b";
}

void checkParams(const Cmd& c) {
  std::vector<std::string> names = {"path", "id", "limit", ""};
  if (c.Params.is_object()) {
    for (auto it = c.Params.begin(); it != c.Params.end(); ++it) names.push_back(it.key());
  }
  for (const auto& n : names) {
    const Json* v = c.Param(n);
    const std::string s = c.StringParam(n);
    if (!s.empty() && !(v && v->is_string())) std::abort();
    const int64_t wide = c.Int64Param(n);
    const int narrow = c.IntParam(n);
    if ((wide != 0 || narrow != 0) && !(v && v->is_number())) std::abort();
    if (wide >= INT32_MIN && wide <= INT32_MAX && narrow != wide) std::abort();
  }
  Json filtered = c.FilterParams(names);
  if (!filtered.is_object()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto cmd = Cmd::FromJson(line);
  if (!cmd.ok()) {
    if (cmd.error().message() != "invalid command: not a JSON object") std::abort();
    return 0;
  }
  const Cmd& c = *cmd;
  if (!c.Params.is_object() || !onlyDoubles(c.Params)) std::abort();

  const std::string id = c.ID();
  if (!id.empty() && (id.front() == '.' || id.back() == '.')) std::abort();
  if (id.size() > c.Type().size() + 1 + c.Name().size()) std::abort();

  auto again = Cmd::FromJson(dumpJson(c.ToJson()));
  if (!again.ok() || again->UUID != c.UUID || again->CmdName != c.CmdName || again->Params != c.Params) std::abort();

  checkParams(c);

  auto result = registry().Execute(c);
  if (known(id)) {
    if (!result.ok() || !result->has_value() || **result != Json(id)) std::abort();
  } else if (result.ok() || result.error().message() != "unknown command " + id) {
    std::abort();
  }
  const Message reply = Reply(c, result);
  Json back = Json::parse(reply.ToText(), nullptr, false);
  if (!back.is_object() || back.value("uuid", std::string()) != c.UUID) std::abort();
  return 0;
}
