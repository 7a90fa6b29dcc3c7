#pragma once
// Trust in the test PKI for Chromium, the standard way on Linux: the root in the NSS database of
// the user's HOME ($HOME/.pki/nssdb), made with certutil (libnss3-tools). Only for the HOME of a
// test or of the local demo; certificate checks stay on.

#include <string>

#include "base/result.h"

namespace tessor::testing {

// Makes $home/.pki/nssdb when it is not there and adds the PEM root in `rootPemPath` as a
// trusted authority for servers.
Status trustRootForBrowser(const std::string& home, const std::string& rootPemPath);

}  // namespace tessor::testing
