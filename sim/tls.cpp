/*
 * Makes a new key and a self-signed certificate in memory and hands both to an HTTPS server. The
 * certificate is filled in step by step and signed last, since the signature covers the fields and
 * extensions set before it. A small helper turns failed OpenSSL steps into exceptions, so the
 * caller gets either a working server or none.
 */
#include "tls.h"

#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace sim {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

// The certificate is both issuer and subject here because it signs itself. The "hash" identifier
// is computed from the subject's public key, so the key must be set before that extension is
// added. X509_add_ext stores a copy; the local one is freed before the check, which may throw.
void add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok == 1, "add extension");
}

}  // namespace

std::unique_ptr<httplib::Server> make_tls_server(const std::string& cert_out) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  std::unique_ptr<X509, CertFree> cert(X509_new());
  check(cert != nullptr, "certificate");
  X509* x = cert.get();
  // X.509 counts versions from zero: 2 means v3, the version that allows extensions.
  check(X509_set_version(x, 2) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Keeps the serial within 16 bytes when encoded: DER integers are signed, so a first byte of
  // 0xff would need a zero byte before it, while 0x7f does not.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr, "serial");
  BN_free(bn);
  // Starting a day back lets a client whose clock runs some hours behind accept the certificate.
  check(X509_gmtime_adj(X509_getm_notBefore(x), -86400) != nullptr, "validity");
  check(X509_gmtime_adj(X509_getm_notAfter(x), 365L * 86400) != nullptr, "validity");
  check(X509_set_pubkey(x, key.get()) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(x);
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Tallywick Simulator"), -1, -1, 0) == 1,
        "subject");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0) == 1,
        "subject");
  check(X509_set_issuer_name(x, name) == 1, "issuer");
  add_ext(x, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_ext(x, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(x, NID_key_usage, "critical,digitalSignature");
  add_ext(x, NID_ext_key_usage, "serverAuth");
  add_ext(x, NID_subject_key_identifier, "hash");
  check(X509_sign(x, key.get(), EVP_sha256()) > 0, "signature");

  if (!cert_out.empty()) {
    FILE* f = std::fopen(cert_out.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + cert_out);
    const int ok = PEM_write_X509(f, x);
    std::fclose(f);
    check(ok == 1, "writing the certificate");
  }
  // The server takes its own references to both.
  auto svr = std::make_unique<httplib::SSLServer>(x, key.get());
  if (!svr->is_valid()) throw std::runtime_error("the TLS server could not use the generated certificate");
  return svr;
}

}  // namespace sim
