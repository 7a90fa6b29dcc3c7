#pragma once
// What the bridge asks of the part that puts Electron and the bridge script in place before it
// starts them.

#include <string>

#include "base/result.h"
#include "lib/context.h"
#include "ostrel/paths.h"

namespace tessor::ostrel {

class Provisioner {
 public:
  virtual ~Provisioner() = default;
  // Puts the wanted versions of both packages in place under paths.vendorDirectory. `ctx` is the
  // bridge's run context: when it ends, the work stops and its partial results are removed.
  virtual Status Provision(const Context& ctx, const std::string& appName, const std::string& os,
                           const std::string& arch, const std::string& versionOstrel,
                           const std::string& versionElectron, const Paths& paths) = 0;
};

}  // namespace tessor::ostrel
