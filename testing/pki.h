#pragma once
// A throw-away PKI made at test time: root -> intermediate -> leaf certificates for named hosts
// (and 127.0.0.1), plus an unrelated rogue root that signs its own leaves.

#include <string>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace tessor::testing {

struct CertKey {
  std::string certPem;
  std::string keyPem;
};

struct Leaf {
  CertKey cert;
  // Leaf followed by its intermediate (what a server presents).
  std::string chainPem;
};

class TestPki {
 public:
  // Makes the root, the intermediate and the rogue root (EC P-256, valid from an hour ago).
  TestPki();

  // A server certificate for the names (DNS names, and IP addresses written as such) issued by the
  // intermediate, or by the rogue root when `rogue` is set.
  Leaf issueLeaf(const std::vector<std::string>& names = {"localhost", "127.0.0.1"}, bool rogue = false) const;

  const CertKey& root() const { return root_; }
  const CertKey& intermediate() const { return intermediate_; }
  const CertKey& rogueRoot() const { return rogue_; }

  // Writes a PEM bundle (e.g. the root) to a file; returns the path.
  static std::string writeFile(const std::string& dir, const std::string& name, const std::string& pem);

 private:
  CertKey root_;
  CertKey intermediate_;
  CertKey rogue_;
};

// Makes `ctx` present the leaf with its chain and use its key; false when they do not load.
bool useLeaf(ssl_ctx_st& ctx, const Leaf& leaf);

// The process-wide test PKI (made once; making keys costs a few milliseconds).
const TestPki& sharedPki();

}  // namespace tessor::testing
