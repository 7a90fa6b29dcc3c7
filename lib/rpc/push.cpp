#include "lib/rpc/push.h"

namespace tessor::rpc {

Message push(PushName name, std::optional<Json> data) {
  Message m;
  m.Cmd = std::string(name.view());
  m.Data = std::move(data);
  return m;
}

}  // namespace tessor::rpc
