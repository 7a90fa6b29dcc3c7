// How the process-wide store meets the rest of the program: the account holder, the shared
// service-API connection, the public address and error reporting (the last two by default).

#include "api/connection.h"
#include "lib/utils/utils.h"
#include "library/data/db_internal.h"

namespace tessor::data {

Options defaultOptions(std::stop_token stop) {
  Options o;
  o.stop = stop;
  o.accountInfo = [] { return account::Instance().Info(); };
  o.setAccountInfo = [](const account::Info& info) { account::Instance().SetInfo(info); };
  // Once the program is ending, no build of the connection waits for the network.
  o.apiClient = [stop] { return api::ApiClient(stop); };
  o.externalIP = [] { return utils::ExternalIP(); };
  o.commandStore = [] { return Instance(); };
  return o;
}

}  // namespace tessor::data
