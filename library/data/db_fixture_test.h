#pragma once
// The fixture of the store's own tests: a store on a temporary directory (see StoreTest) with
// walks run to their end, a signed-in account record, and the sign-in as the account holder
// announces it.

#include <string>
#include <vector>

#include "library/data/store_fixture_test.h"
#include "testing/assert.h"

namespace tessor::data::testing {

inline account::Info signedIn(const std::string& token = "ACCESS-TOKEN-7f3a9c") {
  account::Info i;
  i.UserID = "5f1e0c9a2b3d4e5f60718293";
  i.Email = "ann@example.org";
  i.FirstName = "Ann";
  i.CloudToken = "CLOUD-TOKEN-51d2";
  i.Servers = {"https://c1.example.org"};
  i.Token.AccessToken = token;
  i.Token.TokenType = "Bearer";
  i.Token.RefreshToken = "REFRESH-TOKEN-88e1";
  return i;
}

// One class for every file's tests of the suite, as the test framework wants.
class Store : public StoreTest {
 protected:
  // Walks a folder to the end; the files it records are pending with waiting queue entries.
  void scan(const std::string& folder) {
    ASSERT_OK(folders->AddFolder(folder, false, "", false));
    db->WaitForWalks();
  }
  std::vector<std::string> paths(const Result<std::vector<File>>& files) {
    std::vector<std::string> out;
    for (const auto& f : *files) out.push_back(f.Path);
    return out;
  }
  size_t queued() { return *db->UploadItemsCount(); }
  void signIn(const account::Info& info) {
    {
      std::lock_guard l(mu);
      holder = info;
    }
    bus.Publish(ebus::LoggedIn, info);
  }
};

}  // namespace tessor::data::testing
