#pragma once
// The command model between the window and the back end: the request Cmd, the reply or push
// Message, the command interface and the process-wide registry that runs commands by identifier.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "lib/json.h"

namespace tessor::rpc {

struct Cmd {
  std::string UUID;
  std::string CmdName;  // "cmd": the command identifier as sent
  Json Params = Json::object();

  // Identifier rules: split at ".", type = first piece when there are two or more, name = the
  // second piece (or the only one), ID = type "." name with leading and trailing dots removed.
  std::string Type() const;
  std::string Name() const;
  std::string ID() const;

  // Missing parameters and values of another kind give the zero value, never an error.
  // IntParam/Int64Param truncate a double toward zero; IntParam saturates at the range of int.
  const Json* Param(std::string_view name) const;
  std::string StringParam(std::string_view name) const;
  int IntParam(std::string_view name) const;
  int64_t Int64Param(std::string_view name) const;
  Json FilterParams(const std::vector<std::string>& names) const;

  Json ToJson() const;
  // Never throws: a text that is not a JSON object gives an error. Numbers in params arrive as
  // doubles, as the page's JavaScript numbers are.
  static Result<Cmd> FromJson(std::string_view text);
};

struct Message {
  std::string UUID;
  std::string Cmd;
  std::optional<Json> Data;  // absent = no value; a present false/0/"" is written
  std::string Error;

  Json ToJson() const;
  std::string ToText() const { return dumpJson(ToJson()); }
};

// A command's result: a value or none, or an error.
using CmdResult = Result<std::optional<Json>>;

class CmdInterface {
 public:
  virtual ~CmdInterface() = default;
  virtual CmdResult Execute(const Cmd& cmd) = 0;
  virtual std::string Name() const = 0;
  virtual std::string Type() const = 0;
  std::string ID() const { return Type() + "." + Name(); }
};

class Registry {
 public:
  // The first command registered under an identifier stays.
  void Register(std::vector<std::shared_ptr<CmdInterface>> commands) EXCLUDES(mu_);
  // Runs the command on the caller's thread; "unknown command %s" when none has that identifier.
  CmdResult Execute(const std::string& uuid, const std::string& cmd, Json params);
  CmdResult Execute(const Cmd& cmd) EXCLUDES(mu_);
  // The identifiers of every registered command, sorted.
  std::vector<std::string> IDs() EXCLUDES(mu_);

 private:
  SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<CmdInterface>> store_ GUARDED_BY(mu_);
};

// The process-wide registry.
Registry& Default();

// The reply to a request: its uuid and cmd, the result as data or the error text.
Message Reply(const Cmd& cmd, const CmdResult& result);

}  // namespace tessor::rpc
