#pragma once
// Provisioning: puts the Electron runtime and the bridge script into `vendor` in the versions the
// bridge wants, and records them in `vendor/status.json`. A package is provisioned again when its
// recorded version differs (letter case counts) or when its launcher (Electron) or main.js (the
// script) is missing from disk.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "lib/context.h"
#include "lib/log.h"
#include "ostrel/paths.h"
#include "ostrel/provisioner.h"

namespace tessor::ostrel {

// Reads an embedded asset whole: name → its bytes.
using Disembedder = std::function<Result<std::string>(const std::string& name)>;
// Puts a package's zip archive at its destination path.
using Mover = std::function<Status(const Context&, const Paths&)>;

// The content of status.json.
struct ProvisionStatus {
  std::optional<std::string> ostrel = {};            // the script's version
  std::map<std::string, std::string> electron = {};  // "<os>-<arch>" → version
  bool operator==(const ProvisionStatus&) const = default;
};
// Compact JSON and a line feed.
std::string encodeProvisionStatus(const ProvisionStatus& status);

class DefaultProvisioner final : public Provisioner {
 public:
  DefaultProvisioner(log::Logger& logger, Mover moverOstrel, Mover moverElectron)
      : logger_(logger), moverOstrel_(std::move(moverOstrel)), moverElectron_(std::move(moverElectron)) {}

  Status Provision(const Context& ctx, const std::string& appName, const std::string& os, const std::string& arch,
                   const std::string& versionOstrel, const std::string& versionElectron, const Paths& paths) override;

 private:
  log::Logger& logger_;
  Mover moverOstrel_;
  Mover moverElectron_;
};

// Movers that write the two named assets out of the asset table.
std::unique_ptr<Provisioner> NewDisembedderProvisioner(Disembedder disembedder, std::string ostrelAssetName,
                                                       std::string electronAssetName,
                                                       log::Logger& logger = log::global());
// The uploader's provisioner: the assets "vendor_ostrel_bundler/ostrel.zip" and
// "vendor_ostrel_bundler/electron.zip".
std::unique_ptr<Provisioner> NewProvisioner(Disembedder disembedder, log::Logger& logger = log::global());

// Writes the asset `name` to `dst` through a temporary name in its folder, so that `dst` is
// always whole; a `dst` already there is used as it is.
Status Disembed(const Context& ctx, log::Logger& logger, const Disembedder& disembedder, const std::string& name,
                const std::string& dst);
// Unpacks `src` into `dst`; on failure or stop `dst` is removed with everything in it.
Status Unzip(const Context& ctx, log::Logger& logger, const UnzipSource& src, const std::string& dst);

}  // namespace tessor::ostrel
