#pragma once
// The TLS trust of the service-API connection comes from the service's web site: the chain that
// the site presents, verified against the system's roots, is the only trust of the API host.

#include <chrono>
#include <stop_token>
#include <string>

#include "base/result.h"

namespace tessor::api {

// Connects to `address` ("host:port") over TLS, verifying it against the system's roots
// (SSL_CERT_FILE / SSL_CERT_DIR honoured) and the host name, and gives the verified chain as PEM
// "CERTIFICATE" blocks, leaf first, each certificate once. The whole fetch is bounded by `bound`,
// and ends at once when `stop` is requested, with an error of code ECANCELED.
Result<std::string> fetchCerts(const std::string& address, std::chrono::milliseconds bound = std::chrono::seconds(30),
                               std::stop_token stop = {});

// The number of certificates in a PEM text (0 when it holds none that parse).
int countPemCertificates(const std::string& pem);

}  // namespace tessor::api
