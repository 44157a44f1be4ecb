#include "iam/resources/v1alpha2/attestation_domain/ekcert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/rsa/rsa.h"
#include "runtime/utils/text.h"

namespace ovex::iam::v1alpha2 {

using quarnel::utils::CallContext;
using quarnel::utils::Code;
using quarnel::utils::Error;
using quarnel::utils::MaybeError;
using quarnel::utils::Result;
using vantle::rsa::OpenSslError;

namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

// A certificate of the chain under verification. Once its unhandled critical extensions have been
// reported they no longer stop verification, and they are not reported again.
struct ChainCert {
  Cert cert;
  bool extensions_handled = false;
};

// A DER certificate. `trailing_ok`: bytes after it are ignored, else they are a defect.
Result<Cert> ParseDer(std::string_view der, bool trailing_ok) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = start;
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert == nullptr) return Error::Plain(OpenSslError("malformed certificate"));
  if (!trailing_ok && p != start + der.size()) {
    return Error::Plain("trailing data after the certificate");
  }
  return cert;
}

// The certificate as a TPM stores it: optionally behind an NV-storage header (0x10 0x01 0x00 and
// a big-endian length) and followed by padding.
Result<Cert> ParseEkcertBytes(std::string_view bytes) {
  if (bytes.size() > 5 && bytes.starts_with(std::string_view("\x10\x01\x00", 3))) {
    const size_t length =
        static_cast<size_t>(static_cast<uint8_t>(bytes[3])) << 8 | static_cast<uint8_t>(bytes[4]);
    if (bytes.size() - 5 < length) {
      return Error::Plain("NV header announces " + std::to_string(length) + " certificate bytes, " +
                          std::to_string(bytes.size() - 5) + " follow");
    }
    bytes = bytes.substr(5, length);
  }
  return ParseDer(bytes, true);
}

// A distinguished name in its RFC 2253 text form; control characters escaped, UTF-8 kept.
std::string NameText(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    return "";
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : "";
}

std::string IssuerText(X509* cert) { return NameText(X509_get_issuer_name(cert)); }

// The dotted identifiers of the critical extensions that the parser does not understand.
std::vector<std::string> UnhandledCriticalExtensions(X509* cert) {
  std::vector<std::string> out;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (!X509_EXTENSION_get_critical(ext) || X509_supported_extension(ext)) continue;
    char oid[128];
    const int n = OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
    out.emplace_back(oid, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof oid) - 1)));
  }
  return out;
}

// Endorsement-key certificates carry extensions nobody registered; they are reported and then
// accepted rather than failing every such device.
void handleUnhandledCriticalExtensions(const CallContext& ctx, ChainCert& cert) {
  if (cert.extensions_handled) return;
  cert.extensions_handled = true;
  const std::vector<std::string> oids = UnhandledCriticalExtensions(cert.cert.get());
  if (oids.empty()) return;
  std::string list = "[";
  for (size_t i = 0; i < oids.size(); ++i) list += (i > 0 ? " " : "") + oids[i];
  list += "]";
  AttestationLog(ctx).Warn(
      "certificate (issuer: " + IssuerText(cert.cert.get()) +
      ") contains unhandled critical extensions, TODO we need to handle them: " + list);
}

// A candidate is the certificate's issuer only when its key verifies the certificate's signature,
// not merely when the names (and the key identifiers, where the certificate names its issuer's key)
// match: a root that shares the issuer's name but holds another key must not end the search for
// the real issuer.
int IssuedBy(X509_STORE_CTX*, X509* cert, X509* issuer) {
  const int named = X509_check_issued(issuer, cert);
  // Whether the issuer may sign certificates is judged once the chain is built.
  if (named != X509_V_OK && named != X509_V_ERR_KEYUSAGE_NO_CERTSIGN) return 0;
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  ERR_set_mark();
  const bool signed_by = key != nullptr && X509_verify(cert, key) == 1;
  ERR_pop_to_mark();
  return signed_by ? 1 : 0;
}

// The certificate blocks of the policy's PEM that parse; blocks with headers are not certificates.
Store LoadRoots(std::string_view pem, int& added) {
  Store store(X509_STORE_new());
  added = 0;
  if (store == nullptr) return store;
  X509_STORE_set_check_issued(store.get(), IssuedBy);
  size_t from = 0;
  while (auto block = vantle::rsa::NextPemBlock(pem, from)) {
    if (block->type != "CERTIFICATE" || block->has_headers) continue;
    auto cert = ParseDer(block->bytes, true);
    if (!cert.ok()) continue;
    if (X509_STORE_add_cert(store.get(), cert->get()) == 1) ++added;
  }
  OpenSslError("");  // drop what the skipped blocks left behind
  return store;
}

// The CA Issuers addresses of the certificate's Authority Information Access, in order.
std::vector<std::string> IssuerUrls(X509* cert) {
  std::vector<std::string> out;
  auto* aia = static_cast<AUTHORITY_INFO_ACCESS*>(
      X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
  if (aia == nullptr) return out;
  for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
    const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
    if (OBJ_obj2nid(ad->method) != NID_ad_ca_issuers || ad->location->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                     static_cast<size_t>(ASN1_STRING_length(uri)));
  }
  AUTHORITY_INFO_ACCESS_free(aia);
  return out;
}

// The address with its scheme and host in lower case. The path, query and user information keep
// their case: servers may tell them apart.
std::string LowerSchemeAndHost(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const size_t authority = scheme_end + 3;
  const size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const size_t at = url.rfind('@', authority_end - 1);
  const size_t host = at != std::string::npos && at >= authority ? at + 1 : authority;
  return quarnel::utils::AsciiLower(url.substr(0, scheme_end)) +
         url.substr(scheme_end, host - scheme_end) +
         quarnel::utils::AsciiLower(url.substr(host, authority_end - host)) +
         url.substr(authority_end);
}

// The fetched issuer: the first "CERTIFICATE" block when the answer holds PEM, else the whole
// answer as DER. Nothing is overlooked here, trailing bytes included.
Result<Cert> decodeAndParseCert(std::string_view raw) {
  size_t from = 0;
  while (auto block = vantle::rsa::NextPemBlock(raw, from)) {
    if (block->type != "CERTIFICATE") continue;
    auto cert = ParseDer(block->bytes, false);
    if (!cert.ok()) {
      return Error::Status(Code::kInternal,
                           "failed to parse certificate as PEM: " + cert.error().Text());
    }
    return cert;
  }
  auto cert = ParseDer(raw, false);
  if (!cert.ok()) {
    return Error::Status(Code::kInternal,
                         "failed to parse certificate as PEM or DER: " + cert.error().Text());
  }
  return cert;
}

// Accepts, at any depth, the unhandled critical extensions of a certificate whose extensions were
// already reported; every other verification error stands.
int AcceptHandledExtensions(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return 1;
  if (X509_STORE_CTX_get_error(store) != X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION) return 0;
  const auto* chain =
      static_cast<const std::vector<ChainCert>*>(X509_STORE_CTX_get_app_data(store));
  X509* current = X509_STORE_CTX_get_current_cert(store);
  const bool handled =
      chain != nullptr && std::any_of(chain->begin(), chain->end(), [&](const ChainCert& c) {
        return c.cert.get() == current && c.extensions_handled;
      });
  if (!handled) return 0;
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

enum class Verdict { kVerified, kUnknownAuthority, kFailed };

// Whether no chain to a root could be built: no issuer was found, or the one found cannot serve.
// Fetching further issuers may still close such a chain; a fault of the endorsement-key
// certificate itself (`depth` 0) cannot be mended by any issuer.
bool IsUnknownAuthority(int error, int depth) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    // The candidate issuer's key does not verify the signature below it.
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return true;
    // Failures of the verifier, not of a certificate.
    case X509_V_ERR_OUT_OF_MEM:
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_ERR_STORE_LOOKUP:
      return false;
    default:
      // A certificate above the endorsement-key certificate that cannot be used as an issuer:
      // outside its validity period, not a CA, past its path length, not allowed to sign.
      return depth > 0;
  }
}

std::string VerifyErrorText(int error, X509* cert) {
  std::string text = X509_verify_cert_error_string(error);
  if (cert != nullptr) text += " (subject: " + NameText(X509_get_subject_name(cert)) + ")";
  return text;
}

// Verifies the first certificate of the chain at the current time, with the others as
// intermediates and any extended key usage. A policy root need not be self-signed.
Verdict Verify(const std::vector<ChainCert>& chain, X509_STORE* roots, std::string& why) {
  X509* leaf = chain.front().cert.get();
  // A certificate outside its validity period cannot pass, whatever its issuers; none is fetched.
  const int after = X509_cmp_current_time(X509_get0_notAfter(leaf));
  const int before = X509_cmp_current_time(X509_get0_notBefore(leaf));
  if (after <= 0 || before >= 0) {
    why = VerifyErrorText(after == 0    ? X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD
                          : before == 0 ? X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD
                          : after < 0   ? X509_V_ERR_CERT_HAS_EXPIRED
                                        : X509_V_ERR_CERT_NOT_YET_VALID,
                          leaf);
    return Verdict::kFailed;
  }
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * stack) { sk_X509_free(stack); });
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> store(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
  if (!untrusted || !store) {
    why = OpenSslError("out of memory");
    return Verdict::kFailed;
  }
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].cert.get());
  if (X509_STORE_CTX_init(store.get(), roots, leaf, untrusted.get()) != 1) {
    why = OpenSslError("verification could not start");
    return Verdict::kFailed;
  }
  X509_STORE_CTX_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_verify_cb(store.get(), AcceptHandledExtensions);
  X509_STORE_CTX_set_app_data(store.get(), const_cast<std::vector<ChainCert>*>(&chain));
  if (X509_verify_cert(store.get()) == 1) return Verdict::kVerified;
  const int error = X509_STORE_CTX_get_error(store.get());
  why = error == X509_V_OK ? OpenSslError("verification failed")
                           : VerifyErrorText(error, X509_STORE_CTX_get_current_cert(store.get()));
  OpenSslError("");
  return error != X509_V_OK &&
                 IsUnknownAuthority(error, X509_STORE_CTX_get_error_depth(store.get()))
             ? Verdict::kUnknownAuthority
             : Verdict::kFailed;
}

// Verifies the chain, fetching the issuer of its last certificate while no root can be reached,
// up to kMaxCaChainDepth fetched certificates.
MaybeError verifyCertChain(const CallContext& ctx, std::vector<ChainCert>& chain, X509_STORE* roots,
                           const IssuerFetcher& fetcher) {
  const quarnel::utils::FieldLogger log = AttestationLog(ctx);
  for (int depth = 0;; ++depth) {
    if (depth > kMaxCaChainDepth) {
      return Error::Status(Code::kFailedPrecondition, "max CA verification chain depth reached (" +
                                                          std::to_string(depth) + ")");
    }
    for (size_t i = 1; i < chain.size(); ++i) handleUnhandledCriticalExtensions(ctx, chain[i]);
    std::string why;
    switch (Verify(chain, roots, why)) {
      case Verdict::kVerified:
        return std::nullopt;
      case Verdict::kFailed:
        return Error::Status(Code::kInternal, "unexpected certificate verification error: " + why);
      case Verdict::kUnknownAuthority:
        break;
    }

    X509* last = chain.back().cert.get();
    const std::vector<std::string> urls = IssuerUrls(last);
    if (urls.empty()) {
      return Error::Status(Code::kFailedPrecondition, "reached a root certificate (" +
                                                          IssuerText(last) +
                                                          "), but it's not on the expected root "
                                                          "certs list");
    }
    const std::string named = LowerSchemeAndHost(urls.front());
    const bool plain_http = named.starts_with("http://");
    const std::string url = plain_http ? "https" + named.substr(4) : named;
    const std::string fetch_failed = "failed to fetch next certificate in chain from ";
    // The address comes from a certificate not trusted yet: one that is not to be asked for is
    // refused before any fetcher or log line sees it, and shown quoted. Every address printed
    // after this point is printable ASCII.
    if (const auto why = RefusedAddress(url)) {
      return Error::Status(Code::kInvalidArgument,
                           fetch_failed + quarnel::utils::GoQuote(url) + ": " + *why);
    }
    if (plain_http) log.Debug("cert at " + named + " is using http scheme, forcing https");
    IssuerFetcher::Outcome answer = fetcher.Get(ctx, url);
    if (const auto* failure = std::get_if<IssuerFetcher::Failure>(&answer)) {
      if (failure->while_reading) {
        return Error::Status(Code::kInternal, "failed to read next certificate in chain from " +
                                                  url + ": " + failure->text);
      }
      return Error::Status(failure->code, fetch_failed + url + ": " + failure->text);
    }
    auto next = decodeAndParseCert(std::get<std::string>(answer));
    if (!next.ok()) {
      return next.error().WrapStatus("failed to decode and parse next certificate in chain from " +
                                     url + ": ");
    }
    chain.push_back({std::move(next).value()});
  }
}

}  // namespace

MaybeError verifyEkcert(const CallContext& ctx, const AttestationDomain_Policy& policy,
                        std::string_view ekpub, std::string_view ekcert,
                        const IssuerFetcher& fetcher) {
  if (ekcert.empty()) {
    return Error::Status(Code::kInvalidArgument,
                         "EKcert not provided (note for devs: if you're using TPM simulator, "
                         "ensure that insecure_skip_manufacturer_ekcert_verification policy "
                         "option is enabled)");
  }
  auto cert = ParseEkcertBytes(ekcert);
  if (!cert.ok()) {
    return Error::Status(Code::kInvalidArgument, "failed to parse EKcert: " + cert.error().Text());
  }
  auto encoded = vantle::rsa::PublicKeyDer(X509_get0_pubkey(cert->get()));
  if (!encoded.ok()) {
    return Error::Status(Code::kInvalidArgument,
                         "failed to marshal EKcert pubkey: " + encoded.error().Text());
  }
  if (!vantle::rsa::ConstantTimeEqual(ekpub, *encoded)) {
    return Error::Status(Code::kInvalidArgument, "EKpub differs from the subject pubkey of EKcert");
  }
  int added = 0;
  const Store roots = LoadRoots(policy.manufacturer_root_ca_certs_pem(), added);
  if (roots == nullptr || added == 0) {
    return Error::Status(Code::kFailedPrecondition,
                         "failed to load manufacturer certs from provided PEM");
  }
  std::vector<ChainCert> chain;
  chain.push_back({std::move(cert).value()});
  handleUnhandledCriticalExtensions(ctx, chain.front());
  if (MaybeError error = verifyCertChain(ctx, chain, roots.get(), fetcher)) {
    return error->WrapStatus("failed to verify EKcert CA chain: ");
  }
  return std::nullopt;
}

}  // namespace ovex::iam::v1alpha2
