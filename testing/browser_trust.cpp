/*
 * Adds a PEM root to an NSS certificate database under a home directory by running certutil as a
 * child process, creating the database first when its cert9.db file is absent.
 */
#include "testing/browser_trust.h"

#include <chrono>
#include <filesystem>

#include "testing/files.h"
#include "testing/process.h"

namespace tessor::testing {

namespace {

Status runCertutil(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> argv = {"/usr/bin/certutil"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c({.argv = argv, .env = Child::environment(), .stdoutPath = log, .stderrPath = log});
  if (!c.started()) return Error("certutil could not be started: " + c.error());
  auto status = c.waitExit(std::chrono::seconds(60));
  // Output and errors of certutil share one log, whose text becomes the error when the exit status
  // is nonzero; args.front() is the certutil command, such as -N.
  if (status != 0) return Error("certutil " + args.front() + " failed: " + readFile(log));
  return Status::Ok();
}

}  // namespace

Status trustRootForBrowser(const std::string& home, const std::string& rootPemPath) {
  namespace fs = std::filesystem;
  const std::string db = (fs::path(home) / ".pki" / "nssdb").string();
  std::error_code ec;
  fs::create_directories(db, ec);
  if (ec) return Error("could not make " + db + ": " + ec.message());
  const std::string log = db + "/certutil.log";
  if (!fs::exists(fs::path(db) / "cert9.db")) {
    TRY(runCertutil({"-N", "-d", "sql:" + db, "--empty-password"}, log));
  }
  // "sql:" selects the SQLite format that cert9.db belongs to; the trust flags "C,," make the root
  // a trusted issuer of server certificates only.
  return runCertutil({"-A", "-d", "sql:" + db, "-n", "Tessor test root", "-t", "C,,", "-i", rootPemPath}, log);
}

}  // namespace tessor::testing
