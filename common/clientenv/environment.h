// Where and how the services of an environment are reached: the address of a service
// ("<service>.<domain>:443" unless the environment's table names another), its TLS record and its
// gRPC switches; the trusted certificates of a TLS connection.
#pragma once

#include <chrono>
#include <string>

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
// process; SSL_CERT_FILE and SSL_CERT_DIR name other places for it), plus every certificate of
// the TLS record's CA file, which may be any kind of stream (a pipe from a secret store, say). A CA
// file that cannot be read, or whose input has not ended by `deadline`, is an error.
quarnel::utils::Result<std::string> NewTlsCaPool(
    const TLSConfig& tls,
    std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max());
// Whether SSL_CERT_FILE or SSL_CERT_DIR was set, and not empty, as the system's store was read:
// the store is then the one the user gave, which every connection that carries a secret trusts,
// the identity provider's too.
bool SystemStoreNamed();
// How many times the process has read the system's store (tests).
int SystemStoreReadsForTesting();

}  // namespace ovex::environment::client
