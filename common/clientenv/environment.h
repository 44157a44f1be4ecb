// Where and how the services of an environment are reached: the address of a service
// ("<service>.<domain>:443" unless the environment's table names another), its TLS record and its
// gRPC switches; the trusted certificates of a TLS connection.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "plexum/common/clientenv/config.pb.h"
#include "runtime/utils/error.h"

namespace ovex::environment::client {

std::string GetEndpoint(const ClientEnvironment& env, const std::string& service);
std::string GetLocalKsServiceEndpoint(const ClientEnvironment& env, const std::string& service);
std::string GetRegionalEndpoint(const ClientEnvironment& env, const std::string& service,
                                const std::string& region, const std::string& domain);
TLSConfig GetTlsConfig(const ClientEnvironment& env, const std::string& service);
TLSConfig GetLocalKsTlsConfig(const ClientEnvironment& env, const std::string& service);
GrpcOptions GetGrpcOptsConfig(const ClientEnvironment& env, const std::string& service);
EndpointConfig GetEndpointConfig(const ClientEnvironment& env, const std::string& service);
EndpointConfig GetLocalKsEndpointConfig(const ClientEnvironment& env, const std::string& service);
EndpointConfig GetRegionalEndpointConfig(const ClientEnvironment& env, const std::string& service,
                                         const std::string& region, const std::string& domain);

// The built-in identity-provider settings.
AuthConfig MakeDefaultAuthProvider();
// The identity provider at which a user of `env` refreshes: its `auth` record, an empty domain
// read as the built-in one, or the built-in record where it has none (or there is no environment).
AuthConfig IdentityProvider(const ClientEnvironment* env);

// The trusted certificates of a TLS connection, as PEM text: the system's store (read once per
// process, by the first call, within its `deadline`; SSL_CERT_FILE and SSL_CERT_DIR name other
// places for it), plus every certificate of the TLS record's CA file, which may be any kind of
// stream (a pipe from a secret store, say). A CA file that cannot be read, or whose input has not
// ended by `deadline`, is an error; a store that cannot be read within its bound and the deadline
// is one that cannot be loaded, and gives no certificate.
quarnel::utils::Result<std::string> NewTlsCaPool(
    const TLSConfig& tls,
    std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max());
// Whether SSL_CERT_FILE or SSL_CERT_DIR was set, and not empty, as the system's store was read:
// the store is then the one the user gave, which every connection that carries a secret trusts,
// the identity provider's too.
bool SystemStoreNamed();

// Where the certificates of the system's store came from, for what is said of the store where a
// connection is refused.
struct StoreSources {
  // SSL_CERT_FILE and SSL_CERT_DIR as the store was read; empty where unset.
  std::string file_variable, dir_variable;
  // The bundle that was read, or empty where none could be.
  std::string bundle;
  // Why the bundle that SSL_CERT_FILE names could not be read ("No such file or directory").
  std::string file_unread;
  // The usual folders whose files gave certificates, read for want of a bundle.
  std::vector<std::string> usual_folders;
  // Where a file of the store was cut short, at its bound or the deadline, what its read said
  // ("read <path>: the file holds more than 16 MiB"); `bundle_cut` where it was the bundle, which
  // leaves the whole store unread. A file of the folders that was cut short is left out.
  std::string cut;
  bool bundle_cut = false;
};
const StoreSources& SystemStoreSources();

// The blocks of a pool of trusted certificates that the transport trusts: those before the first
// that does not parse as a certificate, where the transport stops reading.
std::string CertificatesTheTransportReads(const std::string& pool);

// The system's store read anew, as NewTlsCaPool reads it, from the places that `file_variable`
// and `dir_variable` name as SSL_CERT_FILE and SSL_CERT_DIR would ("" for unset), within
// `deadline` (tests).
std::pair<std::string, StoreSources> ReadSystemStoreForTesting(
    const std::string& file_variable, const std::string& dir_variable,
    std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max());

// How many times the process has read the system's store (tests).
int SystemStoreReadsForTesting();

}  // namespace ovex::environment::client
