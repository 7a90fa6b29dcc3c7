#include "testing/pki.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace tessor::testing {

namespace {

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

PKeyPtr newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("EVP_EC_gen failed");
  return PKeyPtr(k, EVP_PKEY_free);
}

std::string keyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string certPem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

PKeyPtr readKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return PKeyPtr(k, EVP_PKEY_free);
}

X509Ptr readCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return X509Ptr(c, X509_free);
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::atomic<long> serial{1000};

// Signs a certificate for `key` named `cn` with `issuerKey`; `issuer` null makes it self-signed.
CertKey makeCert(const std::string& cn, bool ca, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                 const std::vector<std::string>& names) {
  X509Ptr cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tessor Test PKI"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  addExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  if (issuer) addExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
    addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& n : names) {
      unsigned char buf[16];
      bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
      if (!san.empty()) san += ",";
      san += (ip ? "IP:" : "DNS:") + n;
    }
    if (!san.empty()) addExt(cert.get(), iss, NID_subject_alt_name, san);
  }
  if (!X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256())) throw std::runtime_error("X509_sign failed");
  return CertKey{certPem(cert.get()), keyPem(key)};
}

}  // namespace

TestPki::TestPki() {
  auto rootKey = newKey();
  root_ = makeCert("Tessor Test Root", true, rootKey.get(), nullptr, nullptr, {});
  auto rootCert = readCert(root_.certPem);
  auto interKey = newKey();
  intermediate_ = makeCert("Tessor Test Intermediate", true, interKey.get(), rootCert.get(), rootKey.get(), {});
  auto rogueKey = newKey();
  rogue_ = makeCert("Rogue Root", true, rogueKey.get(), nullptr, nullptr, {});
}

Leaf TestPki::issueLeaf(const std::vector<std::string>& names, bool rogue) const {
  const CertKey& issuer = rogue ? rogue_ : intermediate_;
  auto issuerCert = readCert(issuer.certPem);
  auto issuerKey = readKey(issuer.keyPem);
  auto key = newKey();
  std::string cn = names.empty() ? "localhost" : names.front();
  CertKey leaf = makeCert(cn, false, key.get(), issuerCert.get(), issuerKey.get(), names);
  Leaf out;
  out.cert = leaf;
  out.chainPem = leaf.certPem + (rogue ? std::string() : intermediate_.certPem);
  return out;
}

std::string TestPki::writeFile(const std::string& dir, const std::string& name, const std::string& pem) {
  std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << pem;
  return path;
}

const TestPki& sharedPki() {
  static const TestPki* pki = new TestPki();
  return *pki;
}

bool useLeaf(SSL_CTX& ctx, const Leaf& leaf) {
  BIO* b = BIO_new_mem_buf(leaf.chainPem.data(), static_cast<int>(leaf.chainPem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  if (!cert || SSL_CTX_use_certificate(&ctx, cert) != 1) {
    X509_free(cert);
    BIO_free(b);
    return false;
  }
  X509_free(cert);
  while (X509* extra = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add_extra_chain_cert(&ctx, extra) != 1) {  // takes ownership on success
      X509_free(extra);
      BIO_free(b);
      return false;
    }
  }
  ERR_clear_error();
  BIO_free(b);
  BIO* kb = BIO_new_mem_buf(leaf.cert.keyPem.data(), static_cast<int>(leaf.cert.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!key) return false;
  bool ok = SSL_CTX_use_PrivateKey(&ctx, key) == 1;
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace tessor::testing
