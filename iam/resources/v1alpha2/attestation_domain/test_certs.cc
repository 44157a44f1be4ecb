/*
 * Makes X.509 certificates in memory with OpenSSL and writes them out as DER or PEM. MakeCert
 * signs with the issuer's key, or with the subject's own when no issuer is given, so a chain is
 * built from the root down. A step wrapped in Check throws std::runtime_error on failure, which
 * fails the running test.
 */
#include "iam/resources/v1alpha2/attestation_domain/test_certs.h"

#include <openssl/x509v3.h>

#include <stdexcept>

#include "common/rsa/rsa.h"

namespace ovex::iam::v1alpha2::testcerts {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + vantle::rsa::OpenSslError(""));
}

// The context tells OpenSSL which certificate is subject and which is issuer; values such as
// "hash" and "keyid" are computed from them.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

}  // namespace

Key NewEcKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "EC key");
  return Key(key, EVP_PKEY_free);
}

const Key& EndorsementKey() {
  // If generation throws, the static stays uninitialised and the next call tries again.
  static const Key key = [] {
    auto made = vantle::rsa::GenerateKeyPair(2048);
    Check(made.ok(), "RSA key");
    return *made;
  }();
  return key;
}

std::string PublicDer(const Key& key) {
  auto der = vantle::rsa::PublicKeyDer(key.get());
  Check(der.ok(), "public key");
  return *der;
}

Cert MakeCert(const CertFields& fields) {
  static long serial = 1;
  Cert cert(X509_new(), X509_free);
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), fields.valid_from_seconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), fields.valid_until_seconds);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(fields.common_name.c_str()), -1,
                             -1, 0);
  X509* issuer = fields.issuer ? fields.issuer.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  // Must precede the extensions, because "hash" digests this public key.
  X509_set_pubkey(cert.get(), fields.key.get());
  AddExtension(cert.get(), issuer, NID_basic_constraints,
               fields.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  // "keyid" copies the issuer's subject key identifier.
  if (fields.issuer && fields.authority_key_id)
    AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
  if (!fields.issuer_url.empty()) {
    AddExtension(cert.get(), issuer, NID_info_access, "caIssuers;URI:" + fields.issuer_url);
  }
  if (fields.unknown_critical) {
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.55555.7", 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    // The bytes are a DER NULL; the length is explicit because the second one is zero.
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>("\x05\x00"), 2);
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value);
    Check(ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1, "critical extension");
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(oid);
  }
  // Signing comes last, since the signature covers every field set above.
  const Key& signer = fields.issuer ? fields.issuer_key : fields.key;
  Check(X509_sign(cert.get(), signer.get(), EVP_sha256()) > 0, "signature");
  return cert;
}

std::string Der(const Cert& cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer, which is freed after the copy.
  const int size = i2d_X509(cert.get(), &der);
  Check(size > 0, "certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return out;
}

std::string Pem(const Cert& cert) { return vantle::rsa::EncodePem("CERTIFICATE", Der(cert)); }

}  // namespace ovex::iam::v1alpha2::testcerts
