// How the process-wide store meets the rest of the program: the account holder, the shared
// service-API connection and error reporting.

#include "library/data/db.h"

namespace tessor::data {

Result<std::shared_ptr<ServiceApi>> sharedServiceApi();  // service_api.cpp

Options defaultOptions() {
  Options o;
  o.accountInfo = [] { return account::Instance().Info(); };
  o.setAccountInfo = [](const account::Info& info) { account::Instance().SetInfo(info); };
  o.apiClient = [] { return sharedServiceApi(); };
  return o;
}

}  // namespace tessor::data
