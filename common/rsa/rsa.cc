/*
 * Makes RSA keys and converts them between OpenSSL objects, DER bytes and PEM text. Public key
 * text goes through the PEM scanner, whose decoded bytes go on to the DER parser; private key text
 * is handed to OpenSSL's own reader instead. Keys are returned in a shared pointer that frees
 * them. One function turns OpenSSL failures into text and empties the thread's error queue, so
 * that they do not linger for the next message.
 */
#include "common/rsa/rsa.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <optional>

#include "runtime/utils/text.h"

namespace vantle::rsa {

using quarnel::utils::Error;
using quarnel::utils::Result;

namespace {

Key Hold(EVP_PKEY* key) { return Key(key, EVP_PKEY_free); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string OpenSslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  unsigned long last = code;
  // The queue hands out its oldest error first, so the loop drains it and keeps the last code
  // taken: with A then B queued, B is reported.
  while (code != 0) {
    last = code;
    code = ERR_get_error();
  }
  if (last == 0) return std::string(fallback);
  char buffer[256];
  ERR_error_string_n(last, buffer, sizeof buffer);
  return buffer;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Each rejected candidate leaves from beyond its start, so the scan moves forward and can still
// find a good block inside or after a bad one.
std::optional<PemBlock> NextPemBlock(std::string_view text, size_t& from) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  while (true) {
    const size_t begin = text.find(kBegin, from);
    if (begin == std::string_view::npos) {
      from = text.size();
      return std::nullopt;
    }
    if (begin > 0 && text[begin - 1] != '\n') {  // a boundary starts a line
      from = begin + 1;
      continue;
    }
    from = begin + kBegin.size();
    const size_t type_end = text.find(kDashes, from);
    if (type_end == std::string_view::npos) {
      from = text.size();
      return std::nullopt;
    }
    const std::string_view type = text.substr(from, type_end - from);
    // A type cannot span lines: dashes found on a later line mean that this boundary was not
    // closed on its own.
    if (type.find('\n') != std::string_view::npos) continue;
    const std::string end_line = "-----END " + std::string(type) + "-----";
    const size_t body_start = type_end + kDashes.size();
    const size_t end = text.find(end_line, body_start);
    if (end == std::string_view::npos) continue;
    // "Name: value" lines before the base64 are headers; base64 never holds a colon.
    std::string_view body = text.substr(body_start, end - body_start);
    bool has_headers = false;
    // Each turn drops one header line, and the search for the next line start also skips the blank
    // line after the headers. With "Proc-Type: 4,ENCRYPTED", an empty line and "Mg==", the first
    // turn removes the header and the second stops at "Mg==".
    while (true) {
      const size_t line_start = body.find_first_not_of("\r\n");
      if (line_start == std::string_view::npos) break;
      const size_t line_end = body.find('\n', line_start);
      const std::string_view line = body.substr(line_start, line_end - line_start);
      if (line.find(':') == std::string_view::npos) break;
      has_headers = true;
      body.remove_prefix(line_end == std::string_view::npos ? body.size() : line_end + 1);
    }
    std::string base64;
    for (char c : body) {
      if (!IsSpace(c)) base64.push_back(c);
    }
    auto bytes = quarnel::utils::Base64Decode(base64);
    if (!bytes.ok()) continue;
    from = end + end_line.size();
    return PemBlock{std::string(type), std::move(bytes).value(), has_headers};
  }
}

std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  size_t from = 0;
  return NextPemBlock(text, from);
}

std::string EncodePem(std::string_view type, std::string_view bytes) {
  const std::string body = quarnel::utils::Base64Encode(bytes);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // A body of 100 characters becomes lines of 64 and 36; empty bytes give no body line.
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

Key ParsePrivateKeyPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  // No pass phrase is ever asked for: an encrypted key is simply not readable.
  pem_password_cb* no_pass_phrase = [](char*, int, int, void*) { return 0; };
  // With a null callback the call would use OpenSSL's default one, which prompts on the terminal.
  EVP_PKEY* raw =
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr;
  if (raw == nullptr) {
    // Called just to empty the error queue: the failure is reported as null, and its error must
    // not show up in a later message.
    OpenSslError("");
    return nullptr;
  }
  return Hold(raw);
}

Result<Key> DecodePubkeyPEMtoRSA(std::string_view pem) {
  auto block = FirstPemBlock(pem);
  if (!block) return Error::Plain("no PEM blocks found");
  // Just the first block counts; a "PUBLIC KEY" block after one of another type is not looked for.
  if (block->type != "PUBLIC KEY") {
    return Error::Plain("unexpected key type " + block->type + ", expected PUBLIC KEY");
  }
  return ParsePubkeyPKIXtoRSA(block->bytes);
}

Result<Key> ParsePubkeyPKIXtoRSA(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) {
    return Error::Plain("failed to parse PKIX: " + OpenSslError("malformed public key"));
  }
  // Held before the checks below, so that either refusal frees the key.
  Key key = Hold(raw);
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::Plain("failed to parse PKIX: trailing data after ASN.1 of public-key");
  }
  if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_RSA) return Error::Plain("decoded pubkey is not rsa");
  return key;
}

Result<std::string> PublicKeyDer(const EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer, which is copied into the string and freed
  // here.
  const int size = key != nullptr ? i2d_PUBKEY(key, &der) : 0;
  if (size <= 0) return Error::Plain(OpenSslError("unsupported public key type"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return out;
}

Result<Key> GenerateKeyPair(int rsa_bits) {
  // The range test also stops negative sizes before the cast to unsigned, where -1 would turn into
  // 4294967295.
  if (rsa_bits < 512 || rsa_bits > 16384) {
    return Error::Plain("rsa: invalid key size " + std::to_string(rsa_bits));
  }
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned int>(rsa_bits));
  if (raw == nullptr) return Error::Plain(OpenSslError("rsa: key generation failed"));
  return Hold(raw);
}

Result<std::pair<std::string, std::string>> RSAKeyPairToPEM(const Key& key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return Error::Plain("error encoding private key: not an RSA private key");
  }
  unsigned char* der = nullptr;
  int len = i2d_PublicKey(key.get(), &der);
  if (len <= 0) return Error::Plain(OpenSslError("rsa: public key encoding failed"));
  const std::string pub =
      EncodePem("RSA PUBLIC KEY", {reinterpret_cast<char*>(der), static_cast<size_t>(len)});
  OPENSSL_free(der);

  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  if (info == nullptr) {
    return Error::Plain("error encoding private key: " + OpenSslError("not a private key"));
  }
  // der still points at the freed buffer; a non-null pointer would make the next call write there
  // instead of allocating.
  der = nullptr;
  len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) {
    return Error::Plain("error encoding private key: " + OpenSslError("encoding failed"));
  }
  std::string priv =
      EncodePem("PRIVATE KEY", {reinterpret_cast<char*>(der), static_cast<size_t>(len)});
  // Freeing does not clear memory, so the private key bytes are overwritten first.
  OPENSSL_cleanse(der, static_cast<size_t>(len));
  OPENSSL_free(der);
  return std::make_pair(pub, std::move(priv));
}

Result<std::pair<std::string, std::string>> CreateRSAKeyPairPEM(int rsa_bits) {
  auto key = GenerateKeyPair(rsa_bits);
  // Just generation errors get this prefix; encoding errors are returned as they are.
  if (!key.ok()) return key.error().Wrap("failed to generate key pair: ");
  return RSAKeyPairToPEM(*key);
}

}  // namespace vantle::rsa
