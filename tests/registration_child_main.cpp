// A run of the uploader's back end in a process of its own that ends itself with SIGKILL at a
// chosen moment of the metadata registration: signs in, adds the folder with a playlist and
// uploads until that moment (or until it is killed).
//
//   e2e_registration_child DATA_DIR FOLDER FILE_CLOUD_SERVER STEP N
// STEP is a registration step ("planned", "artist", "album", "track", "item") at whose Nth
// occurrence the process ends, or "none". TESSOR_SETTINGS and SSL_CERT_FILE point at the test's
// stand-ins.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/upload_backend.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: e2e_registration_child DATA_DIR FOLDER FILE_CLOUD_SERVER STEP N\n");
    return 2;
  }
  const std::string step = argv[4];
  const int nth = std::atoi(argv[5]);
  std::atomic<int> seen{0};
  tessor::e2e::Backend run(argv[1], [&](std::string_view s) {
    if (s == step && seen.fetch_add(1) + 1 == nth) ::raise(SIGKILL);
  });
  run.signIn(tessor::e2e::signedInRecord(argv[3]));
  if (!run.events.waitFor(tessor::ebus::LoggedIn, 1)) return 1;
  if (!run.folders->AddFolder(argv[2], /*makePlaylist=*/true, "", false).ok()) return 1;
  // Until the chosen moment, or killed.
  for (;;) ::pause();
}
