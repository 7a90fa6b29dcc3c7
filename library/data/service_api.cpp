/*
 * Every request for the shared service API fails, since this build has no connection.
 */
#include "library/data/service_api.h"

namespace tessor::data {

Result<std::shared_ptr<ServiceApi>> sharedServiceApi() {
  return Error("service API connection not available in this build");
}

}  // namespace tessor::data
