#pragma once
// The command model between the window and the back end: the request Cmd, the reply or push
// Message, the command interface and the process-wide registry that runs commands by identifier.

#include <cstdint>
#include <functional>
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

// Where a list command's items go, one at a time and in order.
using ItemSink = std::function<Status(const Json& item)>;

// A command whose answer is a list that may be long (a large folder's files): it makes its items
// a few at a time and hands each on as it comes, so that the reply to the window is written
// while it is made and the list is never held whole (Registry::Run). Execute gathers the items
// into one value for the callers that want it whole.
class ListCmd : public CmdInterface {
 public:
  // Hands every item to `each`, in order; `each`'s failure ends the list and is returned. The
  // command's own failure should come before its first item: a reply already under way can only
  // end its list where it stopped and carry the error beside the items written.
  virtual Status List(const Cmd& cmd, const ItemSink& each) = 0;
  CmdResult Execute(const Cmd& cmd) final;
};

// Where a reply's text goes, a piece at a time; each piece is whole UTF-8 characters.
using TextSink = std::function<Status(std::string_view piece)>;

// The reply to one request, ready to be written: the whole reply of a command that has run, or
// the list command whose items are made while its reply is written.
class PendingReply {
 public:
  // Writes the reply's JSON text to `out` a piece at a time: the pieces together are the text of
  // Reply(cmd, Execute(cmd)), and a list's items go out as they are made, in pieces of about
  // kReplyPieceBytes. A list that fails before a piece has gone out gives the error reply alone;
  // later, its reply ends the list there and carries the error too. `failed`, when given, hears
  // of the command's failure before the reply that carries it is written. `out`'s failure ends
  // the writing and is returned.
  Status write(const TextSink& out, const std::function<void(const Error&)>& failed = {});

 private:
  friend class Registry;
  Cmd cmd_;
  std::optional<CmdResult> result_;  // the command has run
  std::shared_ptr<ListCmd> list_;    // or its items are still to be made
};

inline constexpr size_t kReplyPieceBytes = 64 * 1024;

class Registry {
 public:
  // The first command registered under an identifier stays.
  void Register(std::vector<std::shared_ptr<CmdInterface>> commands) EXCLUDES(mu_);
  // Runs the command on the caller's thread; "unknown command %s" when none has that identifier.
  CmdResult Execute(const std::string& uuid, const std::string& cmd, Json params);
  CmdResult Execute(const Cmd& cmd) EXCLUDES(mu_);
  // Runs the command on the caller's thread, as Execute does, and keeps its reply for writing;
  // a list command runs only as its reply is written.
  PendingReply Run(const Cmd& cmd) EXCLUDES(mu_);
  // The identifiers of every registered command, sorted.
  std::vector<std::string> IDs() EXCLUDES(mu_);

 private:
  std::shared_ptr<CmdInterface> find(const std::string& id) EXCLUDES(mu_);

  SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<CmdInterface>> store_ GUARDED_BY(mu_);
};

// The process-wide registry.
Registry& Default();

// The reply to a request: its uuid and cmd, the result as data or the error text.
Message Reply(const Cmd& cmd, const CmdResult& result);

}  // namespace tessor::rpc
