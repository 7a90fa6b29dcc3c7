/*
 * Tests the archive check, the marker format, the command line and the updater program as a whole.
 * The Integrity and Marker tests call the functions directly from table cases. The Apply fixture
 * stages a signed archive and marker, then calls ApplyUpdate on a temporary installation. The
 * Program fixture runs the built binary through /bin/sh in a chosen folder, with a settings file
 * carrying the test key. The last test uses inotify to send SIGKILL while files are being written,
 * then runs the updater again.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib/log.h"
#include "testing/assert.h"
#include "testing/bounds.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/update_signing.h"
#include "testing/zip_writer.h"
#include "updater/apply.h"
#include "updater/integrity.h"
#include "updater/marker.h"

namespace tessor::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::zipDir;
using testing::zipFile;
using testing::zipLink;

// Creates missing parent folders first, so deep paths in a fresh temp folder can be written.
// Truncation replaces an existing marker.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every file, folder and link below `root`, with a file's content or a link's target.
std::map<std::string, std::string> tree(const std::string& root) {
  // Paths are relative to `root`, and folders get a trailing slash, so snapshots of the same tree
  // compare equal with ==.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code form makes a missing root yield an empty map instead of throwing. The iterator
  // does not descend through links to folders, so a planted link appears as "-> target".
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = readFile(it->path().string());
    }
  }
  return out;
}

mode_t currentUmask() {
  // The umask can only be read by setting it, so it is set to 0 and the old value put straight
  // back.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// The logger as the tests found it.
struct LoggerReset {
  // Runs when each apply() call ends, putting the sinks back to {1} and the level to Warning,
  // whatever the call left set.
  ~LoggerReset() {
    log::global().setSinks({1});
    log::global().setLevel(log::Level::Warning);
  }
};

// A signature over the raw digest alone, as archives were once signed: it names no version.
std::string signedDigestOnly(const std::string& sha256Hex) {
  // Turns each pair of hex digits into one byte, so 64 hex characters become 32 raw bytes. An odd
  // trailing digit is dropped. The signed text holds those bytes alone, with no version or
  // platform.
  std::string raw;
  for (size_t i = 0; i + 1 < sha256Hex.size(); i += 2)
    raw += static_cast<char>(std::stoi(sha256Hex.substr(i, 2), nullptr, 16));
  return testing::signText(raw);
}

TEST(Integrity, DigestAndSignatureOverVersionAndPlatformMustAllHold) {
  TempDir tmp;
  const std::string archive = testing::zipBytes({zipFile("a.txt", "release")});
  writeText(tmp / "a.zip", archive);
  const std::string key = testing::testUpdatePublicKey();
  const testing::UpdateSignature good = testing::signUpdate(archive, "0.3.1");
  const testing::UpdateSignature other = testing::signUpdate(archive, "0.3.1", testing::otherSigningKey());
  const std::string digestOnly = signedDigestOnly(good.sha256);
  std::string tampered = archive;
  // Flipping one bit in the middle byte changes the digest but keeps the file's size.
  tampered[tampered.size() / 2] ^= 1;
  writeText(tmp / "tampered.zip", tampered);
  std::string upper = good.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Signs the real archive with the test key, but for the given version and platform text, so only
  // that part of the signed text differs from `good`.
  auto signedFor = [&](std::string_view version, std::string_view platform) {
    return testing::signUpdate(archive, version, {}, platform).signature;
  };

  struct Case {
    const char* name;
    std::string file, version, sha256, signature, key;
    int code;  // 0: verifies
  };
  const Case cases[] = {
      {"signed with the key", "a.zip", "0.3.1", good.sha256, good.signature, key, 0},
      {"digest in upper case", "a.zip", "0.3.1", upper, good.signature, key, 0},
      {"tampered archive", "tampered.zip", "0.3.1", good.sha256, good.signature, key, kDigestMismatch},
      {"tampered archive with its own digest", "tampered.zip", "0.3.1", testing::signUpdate(tampered, "0.3.1").sha256,
       good.signature, key, kBadSignature},
      {"signed with another key", "a.zip", "0.3.1", other.sha256, other.signature, key, kBadSignature},
      // An older release's signed archive offered as a newer one, and the other way round.
      {"signed for an older version", "a.zip", "9.9.9", good.sha256, good.signature, key, kBadSignature},
      {"signed for a newer version", "a.zip", "0.3.0", good.sha256, signedFor("0.3.1", ""), key, kBadSignature},
      {"signed for another platform", "a.zip", "0.3.1", good.sha256, signedFor("0.3.1", "windows/amd64"), key,
       kBadSignature},
      {"signed for another architecture", "a.zip", "0.3.1", good.sha256, signedFor("0.3.1", "linux/arm64"), key,
       kBadSignature},
      {"signed over the digest alone", "a.zip", "0.3.1", good.sha256, digestOnly, key, kBadSignature},
      {"no version", "a.zip", "", good.sha256, good.signature, key, kNoSignature},
      // Only the plain form is signed: the text must not be stretched by what the version holds.
      {"version with a prefix", "a.zip", "v0.3.1", good.sha256, signedFor("v0.3.1", ""), key, kNoSignature},
      {"version of two parts", "a.zip", "0.3", good.sha256, signedFor("0.3", ""), key, kNoSignature},
      {"version holding the platform", "a.zip", "0.3.1 linux/amd64", good.sha256, signedFor("0.3.1 linux/amd64", ""),
       key, kNoSignature},
      {"no key built in", "a.zip", "0.3.1", good.sha256, good.signature, "", kNoPublicKey},
      {"a key that is not one", "a.zip", "0.3.1", good.sha256, good.signature, "bm90IGEga2V5", kBadPublicKey},
      {"no signature", "a.zip", "0.3.1", good.sha256, "", key, kNoSignature},
      {"no digest", "a.zip", "0.3.1", "", good.signature, key, kNoSignature},
      {"signature not base64", "a.zip", "0.3.1", good.sha256, "!!" + good.signature.substr(2), key, kNoSignature},
      {"short signature", "a.zip", "0.3.1", good.sha256, good.signature.substr(0, 40), key, kNoSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = verifyArchive(tmp / c.file, c.version, c.sha256, c.signature, c.key);
    if (c.code == 0) {
      EXPECT_OK(s);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().is(ErrorDomain::Own, c.code)) << s.error().message();
    }
  }
  // A missing archive fails with the file's own ENOENT, not one of the Own codes.
  Status missing = verifyArchive(tmp / "missing.zip", "0.3.1", good.sha256, good.signature, key);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorDomain::Errno, ENOENT)) << missing.error().message();
}

TEST(Marker, FirstLineIsThePathAndTheNextThreeTheIntegrity) {
  TempDir tmp;
  const std::string path = tmp / ".update";
  ASSERT_OK(writeMarker(path, {"/data/updates/a.zip", "ab12", "c2ln", "0.3.1"}));
  // Four lines and no trailing newline, as writeMarker joins them.
  EXPECT_EQ(readFile(path), "/data/updates/a.zip\nab12\nc2ln\n0.3.1");
  // The requested 0644 is filtered by the process umask, so the expectation masks it the same way.
  EXPECT_EQ(modeOf(path), 0644u & ~static_cast<unsigned>(currentUmask()));
  auto m = readMarker(path);
  ASSERT_OK(m);
  EXPECT_EQ(m->archivePath, "/data/updates/a.zip");
  EXPECT_EQ(m->sha256, "ab12");
  EXPECT_EQ(m->signature, "c2ln");
  EXPECT_EQ(m->version, "0.3.1");
  // A successful write leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // A marker of the path alone (the form without integrity), one of the form before the version
  // (which therefore names none) and one with CR LF line ends.
  writeText(path, "/data/updates/b.zip");
  m = readMarker(path);
  ASSERT_OK(m);
  EXPECT_EQ(m->archivePath, "/data/updates/b.zip");
  EXPECT_EQ(m->sha256, "");
  writeText(path, "/data/updates/b.zip\nab\nsig");
  m = readMarker(path);
  ASSERT_OK(m);
  EXPECT_EQ(m->signature, "sig");
  EXPECT_EQ(m->version, "");
  writeText(path, "/data/updates/c.zip\r\nab\r\nsig\r\n0.3.2\r\n");
  m = readMarker(path);
  ASSERT_OK(m);
  EXPECT_EQ(m->archivePath, "/data/updates/c.zip");
  EXPECT_EQ(m->signature, "sig");
  EXPECT_EQ(m->version, "0.3.2");

  // The first line is cut at 4,096 bytes.
  writeText(path, std::string(5000, 'x') + "\nab\nsig");
  m = readMarker(path);
  ASSERT_OK(m);
  EXPECT_EQ(m->archivePath, std::string(4096, 'x'));
}

TEST(Marker, MissingEmptyOrUnreadableMarkersFail) {
  TempDir tmp;
  auto missing = readMarker(tmp / ".update");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorDomain::Errno, ENOENT));
  writeText(tmp / ".update", "");
  auto empty = readMarker(tmp / ".update");
  ASSERT_FALSE(empty.ok());
  // An empty file gets the exact message: the read phrase wrapping "EOF".
  EXPECT_EQ(empty.error().message(), "could not read from '" + tmp / ".update" + "': EOF");
  writeText(tmp / ".update", "\nab\nsig");
  EXPECT_FALSE(readMarker(tmp / ".update").ok());
  fs::remove(tmp / ".update");
  // A folder at the marker's path opens for reading, so the refusal comes from the regular-file
  // check, under the read phrase.
  fs::create_directory(tmp / ".update");
  auto dir = readMarker(tmp / ".update");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message().rfind("could not read from '" + tmp / ".update" + "': ", 0), 0u)
      << dir.error().message();
}

TEST(CommandLine, TheThreeOptionsInTheSingleDashForm) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool version;
    std::string dataDir, binaryPath, error;
  };
  // Rules the table pins down: one or two dashes work, a value follows "=" or comes as the next
  // argument, and a repeated flag keeps its last value. Parsing stops at the first non-flag or at
  // "--". A flag that needs a value takes the next argument even if it starts with a dash. -h and
  // -help fail with an empty message.
  const Case cases[] = {
      {{}, true, false, "", "", ""},
      {{"-version"}, true, true, "", "", ""},
      {{"--version"}, true, true, "", "", ""},
      {{"-version=false"}, true, false, "", "", ""},
      {{"-version=yes"}, false, false, "", "", "invalid boolean value \"yes\" for -version: parse error"},
      {{"-data-dir", "/d", "-binary-path", "/opt/t/tessoruploader"}, true, false, "/d", "/opt/t/tessoruploader", ""},
      {{"-data-dir=/d", "-binary-path=/b c"}, true, false, "/d", "/b c", ""},
      {{"-data-dir", "-binary-path"}, true, false, "-binary-path", "", ""},
      {{"-data-dir=/a", "-data-dir=/b"}, true, false, "/b", "", ""},
      {{"-data-dir", "/d", "rest", "-x"}, true, false, "/d", "", ""},
      {{"-data-dir", "/d", "--", "-x"}, true, false, "/d", "", ""},
      {{"-data-dir"}, false, false, "", "", "flag needs an argument: -data-dir"},
      {{"-x"}, false, false, "", "", "flag provided but not defined: -x"},
      {{"-data-dir=/d", "-bogus=1"}, false, false, "", "", "flag provided but not defined: -bogus"},
      {{"---data-dir", "/d"}, false, false, "", "", "bad flag syntax: ---data-dir"},
      {{"-=x"}, false, false, "", "", "bad flag syntax: -=x"},
      {{"-h"}, false, false, "", "", ""},
      {{"-help"}, false, false, "", "", ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto cl = parseCommandLine(c.args);
    ASSERT_EQ(cl.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(cl.error().message(), c.error);
      continue;
    }
    EXPECT_EQ(cl->version, c.version);
    EXPECT_EQ(cl->dataDir, c.dataDir);
    EXPECT_EQ(cl->binaryPath, c.binaryPath);
  }
}

// The updater program itself, run in `cwd` with the test key as the build's update key.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    writeText(tmp_ / "settings.json", "{\"update_public_key\": \"" + testing::testUpdatePublicKey() + "\"}");
  }

  struct Run {
    int status;
    std::string out, err;
  };
  Run run(const std::vector<std::string>& args, const std::string& cwd) {
    // Inside the script, $0 is "sh" and $1 is the folder. shift drops the folder, and exec
    // replaces the shell with the updater, so the exit status is the updater's own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"",
                                     "sh",      cwd,  TESSOR_UPDATER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // Each run gets its own out/err files, so several runs in one test do not overwrite each
    // other's output.
    const std::string n = std::to_string(runs_++);
    testing::Child child({argv, testing::Child::environment({"TESSOR_SETTINGS=" + tmp_ / "settings.json"}),
                          tmp_ / ("out." + n), tmp_ / ("err." + n)});
    EXPECT_TRUE(child.started()) << child.error();
    auto status = child.waitExit(60s);
    EXPECT_TRUE(status.has_value());
    // If the child does not exit within 60s, the status is -1 and the earlier expectation has
    // already failed.
    return {status.value_or(-1), readFile(tmp_ / ("out." + n)), readFile(tmp_ / ("err." + n))};
  }

  TempDir tmp_;
  int runs_ = 0;
};

TEST_F(Program, VersionPrintsTheBuildAndLogsInTheWorkingFolder) {
  fs::create_directories(tmp_ / "cwd");
  Run r = run({"-version"}, tmp_ / "cwd");
  EXPECT_EQ(r.status, 0);
  // With no data folder given, the log is created under logs/ in the working folder.
  EXPECT_EQ(r.out, "Date:\t\tUNKNOWN\nVersion:\t1.0.0\nCommit:\t\tUNKNOWN\nRepo:\t\tUNKNOWN\n");
  EXPECT_TRUE(fs::is_regular_file(tmp_ / "cwd/logs/updater.log"));
  EXPECT_EQ(modeOf(tmp_ / "cwd/logs/updater.log") & 0644u, 0644u);
}

TEST_F(Program, ExitStatusesOfTheCommandLine) {
  fs::create_directories(tmp_ / "cwd");
  const std::string data = tmp_ / "data";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string inOut, inErr, inLog;
  };
  // Status 1: a required setting is missing, and the error goes to standard output in key=value
  // form. Status 2: a flag error, with the usage on standard error. Status 0: no marker to apply,
  // logged at info.
  const Case cases[] = {
      {{}, 1, "level=error msg=\"data-dir is not set\"", "", ""},
      {{"-data-dir", data}, 1, "level=error msg=\"binary-path is not set\"", "", "binary-path is not set"},
      {{"-data-dir", data, "-binary-path="}, 1, "binary-path is not set", "", ""},
      {{"-x"},
       2,
       "",
       "flag provided but not defined: -x\nUsage of " TESSOR_UPDATER_BINARY ":\n  -binary-path string\n",
       ""},
      {{"-h"}, 2, "", "Usage of " TESSOR_UPDATER_BINARY ":\n", ""},
      {{"-data-dir"}, 2, "", "flag needs an argument: -data-dir\n", ""},
      // Nothing to apply: the marker's read failure is logged and the end is normal.
      {{"-data-dir", data, "-binary-path", tmp_ / "install/tessoruploader"},
       0,
       "could not apply update: could not read from",
       "",
       "level=info msg=\"could not apply update: could not read from '" + data + "/updates/.update': open " + data +
           "/updates/.update: No such file or directory\""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    // Removing the data folder before each case means no log or marker from an earlier case is
    // found.
    fs::remove_all(data);
    Run r = run(c.args, tmp_ / "cwd");
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.out.find(c.inOut), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
    if (c.status == 2) {
      // Every usage text must include the binary-path flag's description.
      EXPECT_NE(r.err.find("    \tapp binary path\n"), std::string::npos) << r.err;
    }
    if (!c.inLog.empty()) {
      std::string logText = readFile(data + "/logs/updater.log");
      EXPECT_NE(logText.find(c.inLog), std::string::npos) << logText;
      // When a data folder is given, the test expects its logs folder to be made with mode 0750.
      EXPECT_EQ(modeOf(data + "/logs"), 0750u);
    }
  }
}

// An installation (the uploader's folder), a data directory with the folders the uploader
// restores, and a signed archive with its marker.
class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    // The program starts executable. kept.txt is absent from every archive here, and the resources
    // and vendor folders are expected to be gone after a successful apply.
    writeText(install_ + "/tessoruploader", "old program");
    ::chmod((install_ + "/tessoruploader").c_str(), 0755);
    writeText(install_ + "/kept.txt", "not in the archive");
    writeText(install_ + "/notes.txt", "old notes");
    writeText(data_ + "/resources/icon.png", "icon");
    writeText(data_ + "/vendor/status.json", "{}");
    fs::create_directories(outside_);
  }

  // Writes the archive and a marker naming it as release 0.3.1, signed with `key` (the test key
  // when empty).
  void stage(const std::vector<testing::ZipEntry>& entries, const std::string& key = {}) {
    const std::string bytes = testing::zipBytes(entries);
    writeText(archive_, bytes);
    testing::UpdateSignature sig = testing::signUpdate(bytes, "0.3.1", key);
    fs::create_directories(data_ + "/updates");
    // The marker names the archive inside data/updates, with the digest, signature and version
    // that signUpdate produced.
    ASSERT_OK(writeMarker(markerPath(data_), {archive_, sig.sha256, sig.signature, "0.3.1"}));
  }
  Status apply() {
    LoggerReset reset;
    return ApplyUpdate(data_, install_ + "/tessoruploader", testing::testUpdatePublicKey());
  }

  TempDir tmp_;
  std::string install_ = tmp_ / "install";
  std::string data_ = tmp_ / "data";
  std::string outside_ = tmp_ / "outside";
  std::string archive_ = tmp_ / "data/updates/tessoruploader-0.3.1.zip";
};

TEST_F(Apply, ReplacesTheInstallationAndRemovesTheMarker) {
  // Each entry carries its own mode, so the test can check which recorded modes are kept and which
  // are overridden.
  stage({zipFile("tessoruploader", "new program", 0644), zipFile("notes.txt", "new notes", 0600),
         zipFile("sub/dir/file.txt", "deep"), zipFile("tool.sh", "#!/bin/sh\n", 0750), zipDir("empty/", 0700)});
  ASSERT_OK(apply());
  EXPECT_EQ(readFile(install_ + "/tessoruploader"), "new program");
  // The program stays runnable although the archive recorded 0644.
  EXPECT_EQ(modeOf(install_ + "/tessoruploader"), 0755u);
  EXPECT_EQ(readFile(install_ + "/notes.txt"), "new notes");
  EXPECT_EQ(modeOf(install_ + "/notes.txt"), 0600u);
  EXPECT_EQ(readFile(install_ + "/sub/dir/file.txt"), "deep");
  EXPECT_EQ(modeOf(install_ + "/tool.sh"), 0750u);
  EXPECT_TRUE(fs::is_directory(install_ + "/empty"));
  EXPECT_EQ(modeOf(install_ + "/empty"), 0700u);
  EXPECT_EQ(readFile(install_ + "/kept.txt"), "not in the archive");
  EXPECT_FALSE(fs::exists(data_ + "/resources"));
  EXPECT_FALSE(fs::exists(data_ + "/vendor"));
  EXPECT_FALSE(fs::exists(markerPath(data_)));
  EXPECT_FALSE(fs::exists(data_ + "/updates/.update.failed"));
  // Applying leaves the archive itself where it was. Only the marker goes.
  EXPECT_TRUE(fs::exists(archive_));
  // No temporary ".tmp-" name may remain anywhere in the installation.
  for (const auto& [name, content] : tree(install_)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;

  // A second run finds no marker and touches nothing.
  auto before = tree(install_);
  Status again = apply();
  ASSERT_FALSE(again.ok());
  // The second run fails only because the marker is gone. The error wraps the open's ENOENT.
  EXPECT_EQ(again.error().message(), "could not read from '" + markerPath(data_) + "': open " + markerPath(data_) +
                                         ": No such file or directory");
  EXPECT_EQ(tree(install_), before);
}

TEST_F(Apply, AnArchiveThatFailsItsCheckTouchesNothingAndIsSetAside) {
  for (const char* how : {"tampered", "signed with another key"}) {
    SCOPED_TRACE(how);
    if (std::string(how) == "tampered") {
      stage({zipFile("tessoruploader", "new program")});
      std::string bytes = readFile(archive_);
      bytes[bytes.size() / 2] ^= 1;
      writeText(archive_, bytes);
    } else {
      stage({zipFile("tessoruploader", "new program")}, testing::otherSigningKey());
    }
    // The marker's text is kept so the set-aside copy can be compared byte for byte.
    const std::string marker = readFile(markerPath(data_));
    auto before = tree(tmp_.path());
    Status s = apply();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message().rfind("could not replace bundle: ", 0), 0u) << s.error().message();
    EXPECT_FALSE(fs::exists(markerPath(data_)));
    EXPECT_EQ(readFile(data_ + "/updates/.update.failed"), marker);
    auto after = tree(tmp_.path());
    // The marker is expected to be renamed, not removed. Dropping the new name from one snapshot
    // and the old name from the other leaves everything else to compare equal.
    after.erase("data/updates/.update.failed");
    before.erase("data/updates/.update");
    EXPECT_EQ(after, before);
    // Clears the set-aside marker so the next reason starts without one.
    fs::remove(data_ + "/updates/.update.failed");
  }
}

TEST_F(Apply, EntriesThatWouldLandOutsideTheInstallationAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::vector<testing::ZipEntry> entries;
    bool applied;
    // A link already on disk is met while writing: what was written before stays, inside.
    std::function<void()> prepare = {};
  };
  // Copies so the prepare lambda can capture plain strings by value.
  const std::string outside = outside_;
  const std::string install = install_;
  const Case cases[] = {
      {"parent step", {zipFile("tessoruploader", "new"), zipFile("../outside/x", "evil")}, false},
      {"absolute path", {zipFile("tessoruploader", "new"), zipFile(outside + "/abs", "evil")}, false},
      {"inner parent steps", {zipFile("tessoruploader", "new"), zipFile("x/../../outside/y", "evil")}, false},
      {"back-slashes", {zipFile("tessoruploader", "new"), zipFile("..\\outside\\y", "evil")}, false},
      {"back-slash inside", {zipFile("tessoruploader", "new"), zipFile("sub\\..\\y", "evil")}, false},
      // A drive letter means nothing here: the entry lands in a folder named "C:" inside.
      {"drive letter", {zipFile("tessoruploader", "new"), zipFile("C:/x", "inside")}, true},
      {"a link then a file through it",
       {zipFile("tessoruploader", "new"), zipLink("lnk", "sub"), zipFile("lnk/x", "evil")},
       false},
      {"a link that climbs out", {zipFile("tessoruploader", "new"), zipLink("lnk", "../outside")}, false},
      {"a link planted in the installation",
       {zipFile("tessoruploader", "new"), zipFile("planted/x", "evil")},
       false,
       [install, outside] { fs::create_directory_symlink(outside, install + "/planted"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a one-file installation and no updates folder. prepare runs before
    // stage.
    fs::remove_all(install_);
    writeText(install_ + "/tessoruploader", "old program");
    fs::remove_all(data_ + "/updates");
    if (c.prepare) c.prepare();
    stage(c.entries);
    Status s = apply();
    // In every case, refused or applied, nothing may appear in the outside folder.
    EXPECT_TRUE(tree(outside_).empty()) << "written outside";
    if (c.applied) {
      EXPECT_OK(s);
      EXPECT_EQ(readFile(install_ + "/C:/x"), "inside");
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message().rfind("could not replace bundle: ", 0), 0u) << s.error().message();
    EXPECT_TRUE(fs::exists(data_ + "/updates/.update.failed"));
    // With a link already on disk, files before the link may already be written, so the
    // single-file check below does not hold.
    if (c.prepare) continue;
    // Refused before anything was written: the old program is still there, and nothing else.
    EXPECT_EQ(readFile(install_ + "/tessoruploader"), "old program");
    // Exactly one entry, the old program, proves nothing from the archive was written.
    EXPECT_EQ(tree(install_).size(), 1u) << tree(install_).rbegin()->first;
    EXPECT_TRUE(fs::exists(data_ + "/updates/.update.failed"));
    EXPECT_FALSE(fs::exists(markerPath(data_)));
  }
}

// The program on hand-made markers: only an archive whose signature names the marker's version
// and this platform is applied; any other leaves the installation and the data directory as they
// were and its marker set aside.
TEST_F(Program, AppliesOnlyAnArchiveSignedForTheMarkersVersionAndThisPlatform) {
  const std::string install = tmp_ / "install";
  const std::string data = tmp_ / "data";
  const std::string archive = data + "/updates/next.zip";
  const std::string bytes = testing::zipBytes({zipFile("tessoruploader", "new program", 0755)});
  const testing::UpdateSignature good = testing::signUpdate(bytes, "0.3.1");
  auto signedFor = [&](std::string_view version, std::string_view platform) {
    return testing::signUpdate(bytes, version, {}, platform).signature;
  };
  struct Case {
    const char* name;
    std::string marker;  // after the archive's path
    bool applied;
  };
  const Case cases[] = {
      {"signed for the marker's version", good.sha256 + "\n" + good.signature + "\n0.3.1", true},
      {"signed for an older version than the marker's", good.sha256 + "\n" + good.signature + "\n9.9.9", false},
      {"signed for another platform", good.sha256 + "\n" + signedFor("0.3.1", "windows/amd64") + "\n0.3.1", false},
      {"signed for another architecture", good.sha256 + "\n" + signedFor("0.3.1", "linux/arm64") + "\n0.3.1", false},
      {"a marker of the form before the version", good.sha256 + "\n" + signedDigestOnly(good.sha256), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install);
    fs::remove_all(data);
    writeText(install + "/tessoruploader", "old program");
    writeText(data + "/resources/icon.png", "icon");
    writeText(archive, bytes);
    // Markers are written by hand, not with writeMarker, so any trailing layout can be tested.
    writeText(markerPath(data), archive + "\n" + c.marker);
    auto before = tree(install);
    Run r = run({"-data-dir", data, "-binary-path", install + "/tessoruploader"}, tmp_.path());
    // A refused archive still ends with status 0. The refusal shows only in the output and in the
    // set-aside marker.
    EXPECT_EQ(r.status, 0);
    if (c.applied) {
      EXPECT_EQ(readFile(install + "/tessoruploader"), "new program");
      EXPECT_FALSE(fs::exists(markerPath(data)));
      EXPECT_FALSE(fs::exists(data + "/resources"));
      continue;
    }
    EXPECT_NE(r.out.find("could not apply update: could not replace bundle: "), std::string::npos) << r.out;
    EXPECT_EQ(tree(install), before);
    EXPECT_EQ(readFile(data + "/resources/icon.png"), "icon");
    EXPECT_FALSE(fs::exists(markerPath(data)));
    // The set-aside marker keeps the exact text it had.
    EXPECT_EQ(readFile(data + "/updates/.update.failed"), archive + "\n" + c.marker);
  }
}

// Waits (bounded) for a file whose name starts with `prefix` to be made in the folder `dir`.
bool waitForCreation(int inotify, const std::string& prefix, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + tessor::testing::bound(bound);
  // Aligned so the buffer can be read as inotify_event records.
  alignas(inotify_event) char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{inotify, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Waits for the time left, but at least 1ms, since a 0 timeout would return at once. A timeout
    // or error just loops back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
    // On the non-blocking descriptor a failed read returns a negative count, and the loop below
    // then does not run.
    ssize_t n = ::read(inotify, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      auto* e = reinterpret_cast<inotify_event*>(buf + at);
      if (e->len > 0 && std::string(e->name).rfind(prefix, 0) == 0) return true;
      // Events vary in length: the fixed header plus `len` bytes of name, so each step skips both.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return false;
}

TEST_F(Program, KilledMidApplyLeavesAnInstallationThatStartsOrIsAppliedAgain) {
  const std::string install = tmp_ / "install";
  const std::string data = tmp_ / "data";
  writeText(install + "/tessoruploader", "old program");
  ::chmod((install + "/tessoruploader").c_str(), 0755);
  writeText(install + "/z.txt", "old z");
  // 96 MiB makes the write long enough for the kill to land while files are half written.
  const std::string big(std::size_t{96} << 20, 'b');
  const std::map<std::string, std::string> next = {
      {"tessoruploader", "new program"}, {"big.bin", big}, {"z.txt", "new z"}};
  const std::string bytes = testing::zipBytes(
      {zipFile("tessoruploader", next.at("tessoruploader"), 0755), zipFile("big.bin", big), zipFile("z.txt", "new z")});
  const std::string archive = data + "/updates/next.zip";
  writeText(archive, bytes);
  testing::UpdateSignature sig = testing::signUpdate(bytes, "0.3.1");
  ASSERT_OK(writeMarker(markerPath(data), {archive, sig.sha256, sig.signature, "0.3.1"}));

  // The watch is set before the child starts, so the first ".tmp-" creation cannot be missed.
  int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(inotify, 0);
  ASSERT_GE(::inotify_add_watch(inotify, install.c_str(), IN_CREATE), 0);
  const std::vector<std::string> args = {"-data-dir", data, "-binary-path", install + "/tessoruploader"};
  {
    std::vector<std::string> argv = {TESSOR_UPDATER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::Child child(
        {argv, testing::Child::environment({"TESSOR_SETTINGS=" + tmp_ / "settings.json"}), "", tmp_ / "killed.err"});
    ASSERT_TRUE(child.started()) << child.error();
    // The kill lands while the updater writes: its first temporary file is the sign.
    ASSERT_TRUE(waitForCreation(inotify, ".tmp-", 30s));
    child.signal(SIGKILL);
    auto status = child.waitExit(30s);
    ASSERT_TRUE(status.has_value());
    ::close(inotify);
    // Each file under its own name is whole: the old one or the new one.
    for (const auto& [name, content] : tree(install)) {
      if (name.find(".tmp-") != std::string::npos) continue;
      SCOPED_TRACE(name);
      if (name == "tessoruploader") {
        EXPECT_TRUE(content == "old program" || content == "new program");
        // Whichever program is in place must keep the owner's execute bit.
        EXPECT_EQ(modeOf(install + "/" + name) & 0100u, 0100u);
      } else if (name == "z.txt") {
        EXPECT_TRUE(content == "old z" || content == "new z");
      } else {
        ASSERT_EQ(name, "big.bin");
        // big.bin exists only in the new release, so if it is present at all it must be full size.
        EXPECT_EQ(content.size(), big.size());
      }
    }
    if (*status == 0) {
      // It finished before the kill arrived: applied, nothing pending.
      EXPECT_FALSE(fs::exists(markerPath(data)));
    } else {
      // A killed run reports 128 plus the signal. Its marker must still be there so the next start
      // tries again.
      EXPECT_EQ(*status, 128 + SIGKILL);
      EXPECT_TRUE(fs::exists(markerPath(data)));
    }
  }
  // Applied (again): the whole release is in place and nothing is pending.
  Run again = run(args, tmp_.path());
  EXPECT_EQ(again.status, 0);
  EXPECT_FALSE(fs::exists(markerPath(data)));
  // Compares as a bool so a mismatch does not print 96 MiB of content.
  for (const auto& [name, content] : next) EXPECT_EQ(readFile(install + "/" + name) == content, true) << name;
}

}  // namespace
}  // namespace tessor::updater
