// Certificates for the endorsement-key tests, made in memory with OpenSSL: EC P-256 keys for the
// authorities (deep chains stay fast) and an RSA endorsement key, as TPMs have.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace ovex::iam::v1alpha2::testcerts {

using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

Key NewEcKey();
// One RSA 2048 key shared by every test of the process.
const Key& EndorsementKey();

// The DER SubjectPublicKeyInfo of a key.
std::string PublicDer(const Key& key);

struct CertFields {
  std::string common_name = {};
  Key key = nullptr;         // the subject's key
  Cert issuer = nullptr;     // nullptr: self-signed
  Key issuer_key = nullptr;  // the signer when not self-signed
  bool ca = true;
  std::string issuer_url = {};      // CA Issuers address; none when empty
  bool unknown_critical = false;    // carries a critical extension nobody handles
  long valid_from_seconds = -3600;  // relative to now
  long valid_until_seconds = 86400;
  bool authority_key_id = true;  // names its issuer's key; without it only the issuer's name does
};

Cert MakeCert(const CertFields& fields);
std::string Der(const Cert& cert);
std::string Pem(const Cert& cert);

}  // namespace ovex::iam::v1alpha2::testcerts
