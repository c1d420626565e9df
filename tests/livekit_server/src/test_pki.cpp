/*
 * Creates a short-lived certificate authority and a server certificate signed by it, and hands
 * back both certificates and the server's key as PEM text. Certificates are built in steps:
 * make_cert fills in the fields, add_extension adds to them, and the signature comes last because
 * it covers everything before it. The authority's key is dropped when generate returns, so nothing
 * more can be signed with it. Failures in key generation, extensions and signing are thrown as
 * runtime errors.
 */
#include "livekit_test/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace livekit_test {

namespace {

// Takes the free function as a template argument, so the smart pointers need no stored function
// pointer and cannot be built with the wrong one.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

KeyPtr make_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context supplies what some values refer to: "hash" is computed from the subject's public
// key, and "keyid:always" copies the issuer's key identifier. The issuer must therefore already
// carry its own identifier. X509_add_ext stores a copy, which is why the extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Leaves the certificate unsigned. A null issuer makes it self-issued, under its own name.
CertPtr make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, long serial) {
  CertPtr cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until a day ahead, which tolerates a peer whose clock runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text has to be copied before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher given, the key is written unencrypted and loads without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

TestPki TestPki::generate(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
  KeyPtr ca_key = make_key();
  CertPtr ca = make_cert(ca_key.get(), "Zorv Test CA", nullptr, 1);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's length, or 0 on failure, hence the comparison with zero.
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

  KeyPtr key = make_key();
  CertPtr cert = make_cert(key.get(), dns_names.empty() ? "test server" : dns_names.front(), ca.get(), 2);
  std::string san;
  // Joins the names with commas: "a" and "b" become "DNS:a,DNS:b". With both lists empty the
  // string stays empty and the extension is left out.
  for (auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  if (!san.empty()) add_extension(cert.get(), ca.get(), NID_subject_alt_name, san);
  add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

  return TestPki{cert_pem(ca.get()), cert_pem(cert.get()), key_pem(key.get())};
}

}  // namespace livekit_test
