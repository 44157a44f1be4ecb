#include "common/clientenv/environment.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "common/platform/files.h"
#include "common/settings.h"

namespace ovex::environment::client {

namespace {

const EndpointConfig* Entry(const ClientEnvironment& env, const std::string& key) {
  auto it = env.endpoint_configs().find(key);
  return it == env.endpoint_configs().end() ? nullptr : &it->second;
}

bool IsCertificate(const std::string& block) {
  BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  if (bio == nullptr) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_free(cert);
  return cert != nullptr;
}

// Trusted certificates as PEM text, each block kept once. The system's folders hold the bundle's
// certificates again (a file each, and hash links to those files), and the transport parses every
// block of the pool on each connection attempt: four copies of each cost four times the time.
struct CertificatePool {
  std::string text;
  std::unordered_set<std::string> blocks;
};

// Adds the PEM "CERTIFICATE" blocks of a text, each followed by a newline; other content is left
// out. Only with `parse` is every block read as a certificate, and one that does not read is left
// out too: the transport would stop at the first block it cannot read and drop every certificate
// after it. The system's store is not read that way, so that its certificates are parsed once per
// dial, by the transport.
void AddCertificateBlocks(const std::string& text, bool parse, CertificatePool& pool) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string::npos) {
    const size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    std::string block = text.substr(at, end + kEnd.size() - at) + "\n";
    at = end + kEnd.size();
    if (pool.blocks.count(block) > 0 || (parse && !IsCertificate(block))) continue;
    pool.text += block;
    pool.blocks.insert(std::move(block));
  }
}

int system_store_reads = 0;

// The system's trusted certificates: the bundle that SSL_CERT_FILE names, else the first of the
// usual bundles that can be read; and the certificates of every file in the folders that
// SSL_CERT_DIR lists (separated by ":"), else, only when no bundle was found, in the usual
// folders (the bundles hold the same certificates).
struct SystemStoreRead {
  CertificatePool certificates;
  StoreSources sources;
};

// What the system said of a file it could not give ("No such file or directory"), without the
// read's own words and the file's name.
std::string ReasonOf(const quarnel::utils::Error& error, const std::string& path) {
  const std::string text = error.Text();
  const std::string named = path + ": ";
  const size_t at = text.find(named);
  return at == std::string::npos ? text : text.substr(at + named.size());
}

// Each file is read as a CA file is, within the deadline of the dial that first reads the store,
// so that a FIFO nobody writes holds up no run past it, and to the bound of the configuration's
// own file, far above any bundle of every CA there is, so that a device without end (/dev/zero)
// fills no memory.
SystemStoreRead ReadSystemStore(const std::string& file_variable, const std::string& dir_variable,
                                vantle::platform::Deadline deadline) {
  SystemStoreRead read;
  StoreSources& sources = read.sources;
  sources.file_variable = file_variable;
  sources.dir_variable = dir_variable;
  CertificatePool& store = read.certificates;
  const auto read_file = [deadline](const std::string& file, bool& cut) {
    return vantle::platform::ReadNamedFile(file, deadline, vantle::platform::kSavedFileBound, &cut);
  };
  std::vector<std::string> files = {"/etc/ssl/certs/ca-certificates.crt",
                                    "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"};
  if (!file_variable.empty()) files = {file_variable};
  for (const std::string& file : files) {
    bool cut = false;
    auto text = read_file(file, cut);
    if (text.ok()) {
      AddCertificateBlocks(*text, /*parse=*/false, store);
      sources.bundle = file;
      break;
    }
    // A bundle that cannot be read within the bound and the deadline is a store that cannot be
    // loaded: the calls start from none of its certificates, and say nothing.
    if (cut) {
      sources.cut = text.error().Text();
      sources.bundle_cut = true;
      return read;
    }
    if (!file_variable.empty()) sources.file_unread = ReasonOf(text.error(), file);
  }
  std::vector<std::string> dirs;
  if (!dir_variable.empty()) {
    std::istringstream list(dir_variable);
    for (std::string dir; std::getline(list, dir, ':');) dirs.push_back(dir);
  } else if (sources.bundle.empty()) {
    dirs = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
  }
  for (const std::string& dir : dirs) {
    const size_t before = store.text.size();
    for (const std::string& file : vantle::platform::ListFiles(dir)) {
      bool cut = false;
      auto text = read_file(file, cut);
      if (text.ok()) {
        AddCertificateBlocks(*text, /*parse=*/false, store);
      } else if (cut && sources.cut.empty()) {
        sources.cut = text.error().Text();
      }
    }
    if (dir_variable.empty() && store.text.size() > before) sources.usual_folders.push_back(dir);
  }
  return read;
}

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Read once per process, by the first dial: every dial of a process, and every request to the
// identity provider, trusts the same store.
const SystemStoreRead& SystemStore(
    vantle::platform::Deadline deadline = vantle::platform::kNoDeadline) {
  static const SystemStoreRead store = [deadline] {
    ++system_store_reads;
    return ReadSystemStore(Variable("SSL_CERT_FILE"), Variable("SSL_CERT_DIR"), deadline);
  }();
  return store;
}

}  // namespace

std::string GetEndpoint(const ClientEnvironment& env, const std::string& service) {
  if (const EndpointConfig* e = Entry(env, service); e != nullptr && !e->endpoint().empty()) {
    return e->endpoint();
  }
  if (env.default_domain().empty()) return "";
  return service + "." + env.default_domain() + ":443";
}

std::string GetLocalKsServiceEndpoint(const ClientEnvironment& env, const std::string& service) {
  if (const EndpointConfig* e = Entry(env, service); e != nullptr && !e->endpoint().empty()) {
    return e->endpoint();
  }
  if (!env.ks_service_suffix().empty()) return service + env.ks_service_suffix() + ":443";
  return service + "-service:443";
}

std::string GetRegionalEndpoint(const ClientEnvironment& env, const std::string& service,
                                const std::string& region, const std::string& domain) {
  if (const EndpointConfig* e = Entry(env, service + "." + region);
      e != nullptr && !e->endpoint().empty()) {
    return e->endpoint();
  }
  return service + "." + domain + ":443";
}

TLSConfig GetTlsConfig(const ClientEnvironment& env, const std::string& service) {
  if (const EndpointConfig* e = Entry(env, service); e != nullptr && e->has_tls_config()) {
    return e->tls_config();
  }
  if (env.has_default_tls()) return env.default_tls();
  return TLSConfig();
}

TLSConfig GetLocalKsTlsConfig(const ClientEnvironment& env, const std::string& service) {
  if (const EndpointConfig* e = Entry(env, service); e != nullptr && e->has_tls_config()) {
    return e->tls_config();
  }
  // Certificates stay verified unless the environment's entry says otherwise.
  return TLSConfig();
}

GrpcOptions GetGrpcOptsConfig(const ClientEnvironment& env, const std::string& service) {
  if (const EndpointConfig* e = Entry(env, service); e != nullptr && e->has_grpc_options()) {
    return e->grpc_options();
  }
  if (env.has_default_grpc_options()) return env.default_grpc_options();
  return GrpcOptions();
}

EndpointConfig GetEndpointConfig(const ClientEnvironment& env, const std::string& service) {
  EndpointConfig c;
  *c.mutable_tls_config() = GetTlsConfig(env, service);
  *c.mutable_grpc_options() = GetGrpcOptsConfig(env, service);
  c.set_endpoint(GetEndpoint(env, service));
  return c;
}

EndpointConfig GetLocalKsEndpointConfig(const ClientEnvironment& env, const std::string& service) {
  EndpointConfig c;
  *c.mutable_tls_config() = GetLocalKsTlsConfig(env, service);
  *c.mutable_grpc_options() = GetGrpcOptsConfig(env, service);
  c.set_endpoint(GetLocalKsServiceEndpoint(env, service));
  return c;
}

EndpointConfig GetRegionalEndpointConfig(const ClientEnvironment& env, const std::string& service,
                                         const std::string& region, const std::string& domain) {
  const std::string key = service + "." + region;
  EndpointConfig c;
  *c.mutable_tls_config() = GetTlsConfig(env, key);
  *c.mutable_grpc_options() = GetGrpcOptsConfig(env, key);
  c.set_endpoint(GetRegionalEndpoint(env, service, region, domain));
  return c;
}

AuthConfig MakeDefaultAuthProvider() {
  AuthConfig auth;
  auth.set_provider(vantle::settings::kAuthProvider);
  auth.set_domain(vantle::settings::kIdentityProviderDomain);
  auth.set_tenant_id(vantle::settings::kTenantId);
  auth.set_client_id(vantle::settings::kClientId);
  return auth;
}

AuthConfig IdentityProvider(const ClientEnvironment* env) {
  if (env == nullptr || !env->has_auth()) return MakeDefaultAuthProvider();
  AuthConfig auth = env->auth();
  // The identity-provider client reads an empty domain as the built-in one.
  if (auth.domain().empty()) auth.set_domain(vantle::settings::kIdentityProviderDomain);
  return auth;
}

quarnel::utils::Result<std::string> NewTlsCaPool(const TLSConfig& tls,
                                                 std::chrono::system_clock::time_point deadline) {
  const CertificatePool& store = SystemStore(deadline).certificates;
  if (tls.ca_cert_file().empty()) return store.text;
  auto text = vantle::platform::ReadNamedFile(tls.ca_cert_file(), deadline);
  if (!text.ok()) return text.error();
  CertificatePool pool = store;
  AddCertificateBlocks(*text, /*parse=*/true, pool);
  return std::move(pool.text);
}

bool SystemStoreNamed() {
  const StoreSources& sources = SystemStore().sources;
  return !sources.file_variable.empty() || !sources.dir_variable.empty();
}

const StoreSources& SystemStoreSources() { return SystemStore().sources; }

std::string CertificatesTheTransportReads(const std::string& pool) {
  static const std::string kEnd = "-----END CERTIFICATE-----";
  size_t read = 0;
  for (size_t end; (end = pool.find(kEnd, read)) != std::string::npos;) {
    const size_t next = pool.find('\n', end);
    const size_t after = next == std::string::npos ? pool.size() : next + 1;
    if (!IsCertificate(pool.substr(read, after - read))) break;
    read = after;
  }
  return pool.substr(0, read);
}

std::pair<std::string, StoreSources> ReadSystemStoreForTesting(
    const std::string& file_variable, const std::string& dir_variable,
    std::chrono::system_clock::time_point deadline) {
  SystemStoreRead read = ReadSystemStore(file_variable, dir_variable, deadline);
  return {std::move(read.certificates.text), std::move(read.sources)};
}

int SystemStoreReadsForTesting() { return system_store_reads; }

}  // namespace ovex::environment::client
