/*
 * Runs the provisioner from NewProvisioner in a temporary folder. Assets come from an in-memory
 * map, and the zip archives are built in the test. Each test calls provision(), which records
 * every asset name read in reads_. The test then checks the files under vendor, the status.json
 * text, the error chain and, through takeLog, the log lines. reads_ shows which packages were
 * redone, because an asset is read only when a package is redone and no archive already sits at
 * its destination.
 */
#include "ostrel/provision.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "lib/archive.h"
#include "testing/zip_writer.h"

namespace tessor::ostrel {
namespace {

namespace fs = std::filesystem;
using tessor::testing::zipDir;
using tessor::testing::zipFile;
using tessor::testing::zipLink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The fake disembedder keys assets_ by these names, which are the ones NewProvisioner asks for.
const std::string kOstrelAsset = "vendor_ostrel_bundler/ostrel.zip";
const std::string kElectronAsset = "vendor_ostrel_bundler/electron.zip";
// The exact bytes a full success writes: compact JSON with sorted keys, followed by a line feed.
const std::string kFullStatus = R"({"ostrel":{"version":"0.40.0"},"electron":{"linux-amd64":{"version":"7.1.10"}}})"
                                "\n";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Paths relative to root, at every depth. A missing root gives an empty set, because the
// error_code constructor yields the end iterator.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    out.insert(it->path().lexically_relative(root).string());
  return out;
}

// Every entry sits under ostrel-0.40.0/, the inner folder for version 0.40.0, so the files land
// directly in vendor/ostrel.
std::string ostrelZip(const std::string& mainJs = "// main\n") {
  return tessor::testing::zipBytes(
      {zipDir("ostrel-0.40.0/"), zipFile("ostrel-0.40.0/main.js", mainJs),
       zipFile("ostrel-0.40.0/index.js", "// index\n"), zipFile("ostrel-0.40.0/package.json", "{}"),
       zipFile("ostrel-0.40.0/src/client.js", "// client\n"), zipFile("ostrel-0.40.0/src/consts.js", "// consts\n")});
}

// Entries sit at the archive root because Electron's source has no inner folder. The launcher gets
// mode 0755 so its owner exec bit can be checked.
std::string electronZip(const std::string& launcher = "#!/bin/sh\n") {
  return tessor::testing::zipBytes({zipFile("electron", launcher, 0755), zipDir("lib/"), zipFile("lib/boot.js", "//")});
}

class ProvisionTest : public ::testing::Test {
 protected:
  // Each test gets a fresh folder from mkdtemp. Both sink lists get the same descriptor, so
  // takeLog reads every message from one file.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tessor-provision-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    data_ = root_ + "/data";
    fs::create_directories(data_);
    logPath_ = root_ + "/log";
    int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    logger_.setSinks({fd}, {fd});
    assets_[kOstrelAsset] = ostrelZip();
    assets_[kElectronAsset] = electronZip();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Base and data folders are the same, so vendor is data_/vendor.
  Paths paths(const std::string& ostrel = "0.40.0", const std::string& electron = "7.1.10") {
    auto p = Paths::New({.appName = "tessoruploader", .baseDirectoryPath = data_, .dataDirectoryPath = data_}, "linux",
                        "amd64", ostrel, electron);
    EXPECT_TRUE(p.ok());
    return *p;
  }

  // A new provisioner is built for each call, so nothing in memory carries over and a second call
  // knows only what is on disk.
  Status provision(const std::string& ostrel = "0.40.0", const std::string& electron = "7.1.10",
                   const Context& ctx = Context()) {
    auto provisioner = NewProvisioner(
        [this](const std::string& name) -> Result<std::string> {
          reads_.push_back(name);
          auto it = assets_.find(name);
          if (it == assets_.end()) return Error("Asset " + name + " not found");
          return it->second;
        },
        logger_);
    return provisioner->Provision(ctx, "tessoruploader", "linux", "amd64", ostrel, electron, paths(ostrel, electron));
  }

  // The log so far; later calls see only what came after.
  std::string takeLog() {
    logger_.flush();
    std::string all = readText(logPath_);
    // logSeen_ is a byte offset into a file that only grows, so the substr start is always within
    // range.
    std::string fresh = all.substr(logSeen_);
    logSeen_ = all.size();
    return fresh;
  }

  std::string vendor(const std::string& rel = "") const { return data_ + "/vendor" + (rel.empty() ? "" : "/" + rel); }

  std::string root_, data_, logPath_;
  size_t logSeen_ = 0;
  // Debug level, so that the "already been provisioned" and "Removing" debug lines reach the log.
  log::Logger logger_{log::Level::Debug};
  std::map<std::string, std::string> assets_;
  std::vector<std::string> reads_;
};

TEST_F(ProvisionTest, FirstStartWritesUnpacksAndRecordsBoth) {
  Status s = provision();
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Script first, then Electron, each read exactly once.
  EXPECT_THAT(reads_, ElementsAre(kOstrelAsset, kElectronAsset));
  // The script lands without its top folder; Electron's archive straight in its folder.
  EXPECT_EQ(readText(vendor("ostrel/main.js")), "// main\n");
  EXPECT_TRUE(fs::exists(vendor("ostrel/src/consts.js")));
  EXPECT_EQ(fs::status(vendor("electron-linux-amd64/electron")).permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(readText(vendor("status.json")), kFullStatus);
  // umask can only be read by setting it, so it is put back at once. status.json is created 0666,
  // which gives 0644 under a mask of 022.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(fs::status(vendor("status.json")).permissions(), fs::perms(0666 & ~mask));
  // The archives stay for the application to delete after the start; no temporary names.
  EXPECT_EQ(tree(vendor()),
            (std::set<std::string>{"status.json", "ostrel-v0.40.0.zip", "electron-linux-amd64-v7.1.10.zip", "ostrel",
                                   "ostrel/main.js", "ostrel/index.js", "ostrel/package.json", "ostrel/src",
                                   "ostrel/src/client.js", "ostrel/src/consts.js", "electron-linux-amd64",
                                   "electron-linux-amd64/electron", "electron-linux-amd64/lib",
                                   "electron-linux-amd64/lib/boot.js"}));

  const std::string log = takeLog();
  const std::vector<std::string> inOrder = {
      "Provisioning Ostrel...",
      "Removing directory " + vendor("ostrel"),
      "Disembedding " + kOstrelAsset + " into " + vendor("ostrel-v0.40.0.zip") + "...",
      "Creating " + vendor(),
      "Creating " + vendor("ostrel-v0.40.0.zip"),
      "Disembedding " + kOstrelAsset,
      "Copying disembedded data to " + vendor("ostrel-v0.40.0.zip"),
      "Creating directory " + vendor("ostrel"),
      "Unzipping " + vendor("ostrel-v0.40.0.zip/ostrel-0.40.0") + " into " + vendor("ostrel"),
      "Provisioning Electron...",
      "Unzipping " + vendor("electron-linux-amd64-v7.1.10.zip") + " into " + vendor("electron-linux-amd64"),
      "System doesn't require finshing provisioning electron, moving on...",
  };
  // Each line is searched from the end of the previous match, so the lines must appear in this
  // order.
  size_t at = 0;
  for (const std::string& line : inOrder) {
    size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << log;
    if (found != std::string::npos) at = found + line.size();
  }
}

TEST_F(ProvisionTest, SecondStartChangesNothing) {
  ASSERT_TRUE(provision().ok());
  takeLog();
  reads_.clear();
  // A file of the test's own inside the script folder shows that the folder was neither removed
  // nor unpacked again.
  writeText(vendor("ostrel/mine"), "kept");
  ASSERT_TRUE(provision().ok());
  // No asset read means neither package was redone.
  EXPECT_TRUE(reads_.empty());
  EXPECT_EQ(readText(vendor("ostrel/mine")), "kept");
  EXPECT_EQ(readText(vendor("status.json")), kFullStatus);
  const std::string log = takeLog();
  EXPECT_THAT(log, HasSubstr("Ostrel has already been provisioned to version 0.40.0, moving on..."));
  EXPECT_THAT(log, HasSubstr("Electron has already been provisioned to version 7.1.10, moving on..."));
  EXPECT_THAT(log, Not(HasSubstr("Unzipping")));
}

TEST_F(ProvisionTest, AVersionChangeReprovisionsThatPackageAlone) {
  ASSERT_TRUE(provision().ok());
  writeText(vendor("ostrel/mine"), "kept");
  // A stray file in the Electron folder shows the folder is removed before the new version is
  // unpacked.
  writeText(vendor("electron-linux-amd64/stale"), "old runtime");
  reads_.clear();
  assets_[kElectronAsset] = electronZip("#!/bin/sh\n# 7.1.11\n");
  ASSERT_TRUE(provision("0.40.0", "7.1.11").ok());
  // Only Electron's asset is read, because the script's recorded version still matches.
  EXPECT_THAT(reads_, ElementsAre(kElectronAsset));
  EXPECT_EQ(readText(vendor("ostrel/mine")), "kept");
  EXPECT_FALSE(fs::exists(vendor("electron-linux-amd64/stale")));
  EXPECT_EQ(readText(vendor("electron-linux-amd64/electron")), "#!/bin/sh\n# 7.1.11\n");
  EXPECT_EQ(readText(vendor("status.json")),
            R"({"ostrel":{"version":"0.40.0"},"electron":{"linux-amd64":{"version":"7.1.11"}}})"
            "\n");
}

TEST_F(ProvisionTest, VersionsDifferingOnlyInLetterCaseAreDifferent) {
  // Versions are compared exactly, so -BETA and -beta differ and Electron is redone.
  ASSERT_TRUE(provision("0.40.0", "7.1.10-BETA").ok());
  reads_.clear();
  ASSERT_TRUE(provision("0.40.0", "7.1.10-beta").ok());
  EXPECT_THAT(reads_, ElementsAre(kElectronAsset));
  EXPECT_EQ(readText(vendor("status.json")),
            R"({"ostrel":{"version":"0.40.0"},"electron":{"linux-amd64":{"version":"7.1.10-beta"}}})"
            "\n");
}

// A recorded version is not enough: a package whose launcher or main.js went missing could not
// start, so it is provisioned again.
TEST_F(ProvisionTest, APackageMissingItsEntryFileIsProvisionedAgain) {
  struct Case {
    std::string removed;
    std::string asset;
  };
  // Removing main.js, the whole script folder, or the launcher each redoes one package. The
  // archives are deleted first, since a leftover archive would be unpacked instead of the asset
  // being read.
  for (const Case& c : {Case{"ostrel/main.js", kOstrelAsset}, Case{"ostrel", kOstrelAsset},
                        Case{"electron-linux-amd64/electron", kElectronAsset}}) {
    SCOPED_TRACE(c.removed);
    // Starting from an empty vendor keeps the cases independent of one another.
    fs::remove_all(vendor());
    ASSERT_TRUE(provision().ok());
    // The application deletes the archives after the start.
    fs::remove(vendor("ostrel-v0.40.0.zip"));
    fs::remove(vendor("electron-linux-amd64-v7.1.10.zip"));
    fs::remove_all(vendor(c.removed));
    reads_.clear();
    ASSERT_TRUE(provision().ok());
    EXPECT_THAT(reads_, ElementsAre(c.asset));
    EXPECT_TRUE(fs::exists(vendor("ostrel/main.js")));
    EXPECT_TRUE(fs::exists(vendor("electron-linux-amd64/electron")));
    EXPECT_EQ(readText(vendor("status.json")), kFullStatus);
  }
}

TEST_F(ProvisionTest, AStatusFileThatCannotBeDecodedIsReplaced) {
  struct Case {
    std::string text;
    std::vector<std::string> reads;  // what is provisioned again
  };
  // The first three cases cannot be used at all, so both packages are redone. In the last two, the
  // good half is kept: a number for electron leaves the script recorded, and a number as the
  // script's version leaves Electron's entry in place.
  const std::vector<Case> cases = {
      {"not json at all", {kOstrelAsset, kElectronAsset}},
      {R"({"ostrel":{"version":"0.40.0"},"electron":)", {kOstrelAsset, kElectronAsset}},
      {R"(["ostrel"])", {kOstrelAsset, kElectronAsset}},
      // What can be read of it still counts.
      {R"({"ostrel":{"version":"0.40.0"},"electron":5})", {kElectronAsset}},
      {R"({"ostrel":{"version":7},"electron":{"linux-amd64":{"version":"7.1.10"}}})", {kOstrelAsset}},
  };
  ASSERT_TRUE(provision().ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    takeLog();
    reads_.clear();
    // The archives are removed so that a redone package must read its asset, which reads_ then
    // shows.
    fs::remove(vendor("ostrel-v0.40.0.zip"));
    fs::remove(vendor("electron-linux-amd64-v7.1.10.zip"));
    writeText(vendor("status.json"), c.text);
    ASSERT_TRUE(provision().ok());
    EXPECT_EQ(reads_, c.reads);
    EXPECT_EQ(readText(vendor("status.json")), kFullStatus);
    const std::string log = takeLog();
    // Each case must log both the decode error and the file's removal, however much of the status
    // was kept.
    EXPECT_THAT(log, HasSubstr("level=error msg=\"json decoding from " + vendor("status.json") + " failed: "));
    EXPECT_THAT(log, HasSubstr("level=debug msg=\"Removing " + vendor("status.json") + "\""));
  }
}

TEST_F(ProvisionTest, ALeftoverArchiveIsUsedAsItIs) {
  fs::create_directories(vendor());
  // An archive already at the destination is used even though its content differs from the
  // embedded asset, so main.js carries the leftover text.
  writeText(vendor("ostrel-v0.40.0.zip"), ostrelZip("// left over\n"));
  ASSERT_TRUE(provision().ok());
  EXPECT_THAT(reads_, ElementsAre(kElectronAsset));
  EXPECT_EQ(readText(vendor("ostrel/main.js")), "// left over\n");
  EXPECT_THAT(takeLog(), HasSubstr(vendor("ostrel-v0.40.0.zip") + " already exists, skipping disembed..."));
}

TEST_F(ProvisionTest, ATruncatedArchiveFailsAndLeavesNothingBehind) {
  const std::string whole = assets_[kOstrelAsset];
  // Half of the zip bytes, so opening the archive fails as damaged.
  assets_[kOstrelAsset] = whole.substr(0, whole.size() / 2);
  Status s = provision();
  ASSERT_FALSE(s.ok());
  const std::string src = vendor("ostrel-v0.40.0.zip/ostrel-0.40.0");
  const std::string unzipping = "unzipping " + src + " into " + vendor("ostrel") + " failed: ";
  // The phrase appears twice because Unzip wraps the extractor's error and provisionPackage wraps
  // Unzip's error with the same words.
  EXPECT_THAT(s.error().message(),
              ::testing::StartsWith("provisioning ostrel failed: " + unzipping + unzipping + "opening archive " +
                                    vendor("ostrel-v0.40.0.zip") + ": damaged or truncated archive"));
  // The outer error still carries the extractor's code through every wrap.
  EXPECT_TRUE(s.error().is(ErrorDomain::Own, archive::kDamaged));
  EXPECT_THAT(reads_, ElementsAre(kOstrelAsset));  // Electron is not touched
  // No unpacked folder, and no archive that the next start would find and fail on again.
  EXPECT_EQ(tree(vendor()), (std::set<std::string>{"status.json"}));
  // The script failed and Electron was never attempted, so the status written is empty.
  EXPECT_EQ(readText(vendor("status.json")), "{}\n");

  assets_[kOstrelAsset] = whole;
  ASSERT_TRUE(provision().ok());
  EXPECT_EQ(readText(vendor("status.json")), kFullStatus);
}

TEST_F(ProvisionTest, AFailingAssetLeavesTheRecordedVersionAlone) {
  ASSERT_TRUE(provision().ok());
  assets_.erase(kElectronAsset);
  // The archive is removed so that the mover must read the asset, which is now gone.
  fs::remove(vendor("electron-linux-amd64-v7.1.10.zip"));
  Status s = provision("0.40.0", "7.1.11");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "provisioning electron failed: moving Electron failed: disembedding " +
                                     kElectronAsset + " into " + vendor("electron-linux-amd64-v7.1.11.zip") +
                                     " failed: disembedding " + kElectronAsset + " failed: Asset " + kElectronAsset +
                                     " not found");
  // The failed 7.1.11 is not recorded, and the earlier entry stays as it was.
  EXPECT_EQ(readText(vendor("status.json")), kFullStatus);
  EXPECT_FALSE(fs::exists(vendor("electron-linux-amd64-v7.1.11.zip")));
  // The failure path logs the removal under the destination's name.
  EXPECT_THAT(takeLog(), HasSubstr("Removing " + vendor("electron-linux-amd64-v7.1.11.zip") + "..."));
}

TEST_F(ProvisionTest, EntriesPointingOutsideVendorAreRefused) {
  struct Case {
    const char* what;
    std::string asset;
    std::string zip;
  };
  // Four ways out: a .. segment, an absolute name, a link whose target climbs out of vendor, and a
  // file written through a link. Each must fail with kUnsafeEntry.
  const std::vector<Case> cases = {
      {"parent folder", kOstrelAsset,
       tessor::testing::zipBytes({zipFile("ostrel-0.40.0/main.js", "m"), zipFile("ostrel-0.40.0/../../escaped", "x")})},
      {"absolute path", kElectronAsset,
       tessor::testing::zipBytes({zipFile("electron", "#!/bin/sh\n", 0755), zipFile(root_ + "/escaped", "x")})},
      {"link out of vendor", kElectronAsset,
       tessor::testing::zipBytes({zipFile("electron", "#!/bin/sh\n", 0755), zipLink("escaped", "../../..")})},
      {"write through a link", kElectronAsset,
       tessor::testing::zipBytes({zipLink("lib", "."), zipFile("lib/electron", "#!/bin/sh\n", 0755)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(vendor());
    // All assets are reset to good ones and then one is replaced, so only the package under test
    // can fail.
    assets_ = {{kOstrelAsset, ostrelZip()}, {kElectronAsset, electronZip()}};
    assets_[c.asset] = c.zip;
    Status s = provision();
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is(ErrorDomain::Own, archive::kUnsafeEntry)) << s.error().message();
    const std::string package = c.asset == kOstrelAsset ? "ostrel" : "electron";
    EXPECT_THAT(s.error().message(), ::testing::StartsWith("provisioning " + package + " failed: unzipping "));
    EXPECT_THAT(s.error().message(), HasSubstr("unsafe archive entry"));
    // Nothing beside vendor, and nothing of the refused package in it.
    std::set<std::string> expected = {"log", "data", "data/vendor", "data/vendor/status.json"};
    if (package == "electron") {
      // When Electron is refused, the script was already provisioned before it and stays, together
      // with its archive.
      expected.insert({"data/vendor/ostrel", "data/vendor/ostrel-v0.40.0.zip"});
      for (const std::string& p : tree(vendor("ostrel"))) expected.insert("data/vendor/ostrel/" + p);
    }
    EXPECT_EQ(tree(root_), expected);
  }
}

TEST_F(ProvisionTest, StoppingRemovesPartialResults) {
  // Canceled before the call, so the first check in Disembed's copy loop stops the run and
  // Electron is never reached.
  Context ctx = Context().withCancel();
  ctx.cancel();
  Status s = provision("0.40.0", "7.1.10", ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorDomain::Own, archive::kStopped));
  EXPECT_EQ(s.error().message(), "provisioning ostrel failed: moving Ostrel failed: disembedding " + kOstrelAsset +
                                     " into " + vendor("ostrel-v0.40.0.zip") +
                                     " failed: copying disembedded data into " + vendor("ostrel-v0.40.0.zip") +
                                     " failed: context canceled");
  // Neither the temporary archive nor a package folder is left; only the status file written at
  // the end remains.
  EXPECT_EQ(tree(vendor()), (std::set<std::string>{"status.json"}));
}

TEST(ProvisionStatusTest, EncodesCompactlyWithALineFeed) {
  EXPECT_EQ(encodeProvisionStatus({}), "{}\n");
  EXPECT_EQ(encodeProvisionStatus({.ostrel = "0.40.0", .electron = {}}), "{\"ostrel\":{\"version\":\"0.40.0\"}}\n");
  // Electron keys come out sorted even though they are given in the other order.
  EXPECT_EQ(encodeProvisionStatus({.ostrel = std::nullopt, .electron = {{"windows-amd64", "7"}, {"linux-amd64", "8"}}}),
            R"({"electron":{"linux-amd64":{"version":"8"},"windows-amd64":{"version":"7"}}})"
            "\n");
}

}  // namespace
}  // namespace tessor::ostrel
