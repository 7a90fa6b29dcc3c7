// A run of the uploader's back end in a process of its own, for the end-to-end test that kills it
// mid-upload: signs in, adds the folder and uploads until it is killed.
//
//   e2e_upload_child DATA_DIR FOLDER FILE_CLOUD_SERVER
// with TESSOR_SETTINGS and SSL_CERT_FILE pointing at the test's stand-ins.

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "tests/upload_backend.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: e2e_upload_child DATA_DIR FOLDER FILE_CLOUD_SERVER\n");
    return 2;
  }
  tessor::e2e::Backend run(argv[1]);
  run.signIn(tessor::e2e::signedInRecord(argv[3]));
  if (!run.events.waitFor(tessor::ebus::LoggedIn, 1)) return 1;
  if (!run.folders->AddFolder(argv[2], false, "", false).ok()) return 1;
  // Until killed.
  for (;;) ::pause();
}
