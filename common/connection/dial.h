// Connections to the services: the endpoint of a command tree's service in the active environment,
// the command line's overrides, per-call credentials of the active account (or --auth-token), TLS
// or plain text, keep-alive, the default service configuration and a blocking connect bounded by
// --timeout.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/auth/call_credentials.h"
#include "plexum/common/cli_configv2/configv2.pb.h"
#include "plexum/common/clientenv/config.pb.h"
#include "runtime/clipb/options.h"
#include "runtime/utils/error.h"

namespace vantle::connection {

// Per-call credentials (common/auth/call_credentials.h), by the name the dialing code uses.
using CallCredentials = vantle::auth::CallCredentials;

// Transport settings that dial options adjust; a later option overrides an earlier one.
struct TransportSettings {
  struct KeepAlive {
    int time_ms = 0;
    std::optional<int> timeout_ms;  // nullopt: the transport's default
    bool permit_without_calls = false;
  };
  bool block = false;
  std::shared_ptr<grpc::ChannelCredentials> transport;
  std::shared_ptr<CallCredentials> credentials;
  std::string server_name;  // TLS name to verify; empty: the dialled address
  std::string service_config;
  std::optional<KeepAlive> keep_alive;
  std::optional<int> max_receive_message_size;
  std::string user_agent;
};

using DialOption = std::function<void(TransportSettings&)>;
DialOption WithUserAgent(std::string user_agent);
DialOption WithMaxReceiveMessageSize(int bytes);
DialOption WithKeepAlive(TransportSettings::KeepAlive keep_alive);

// An open connection and the credentials each call on it carries.
struct Connection {
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<CallCredentials> credentials;  // nullptr on a plain-text connection

  // The metadata of the next call: nothing without credentials; a credentials failure is an
  // Unauthenticated error carrying the cause's text.
  quarnel::utils::Result<std::map<std::string, std::string>> CallMetadata() const;
};
// What every command tree dials with: its dial options record and the extra options.
using GrpcDialer = std::function<quarnel::utils::Result<Connection>(
    quarnel::clipb::DialOptions& options, const std::vector<DialOption>& extra)>;
// A composed dial: every call connects anew.
using DialFunc = std::function<quarnel::utils::Result<Connection>()>;

// "authorization: Bearer <token>" on every call.
std::shared_ptr<CallCredentials> StaticTokenCredentials(std::string token);
// A token signed with the service account's key for every call, for the audience
// "https://<authority>/".
std::shared_ptr<CallCredentials> ServiceAccountCredentials(ovex::api::ServiceAccount key,
                                                           std::string authority);
// The self-signed token itself (RS256), at `now` seconds since 1970.
quarnel::utils::Result<std::string> SignServiceAccountToken(const ovex::api::ServiceAccount& key,
                                                            const std::string& audience,
                                                            int64_t now);

// The default service configuration: round robin, up to 5 attempts on UNAVAILABLE.
extern const char kDefaultServiceConfig[];

// The name the connection is verified and addressed as: the TLS server name, else the host of
// the endpoint address.
std::string Authority(const ovex::environment::client::EndpointConfig& endpoint);

// Sets what the transport reads once, when it is first initialised (its experiments): called
// before anything of gRPC runs, as the program entry does.
void PrepareTransport();

// The transport settings of an endpoint and its credentials (nullptr for none); the files of its
// TLS record are read by `deadline`.
quarnel::utils::Result<TransportSettings> GetDefaultGRPCOptions(
    const ovex::environment::client::EndpointConfig& endpoint,
    const std::shared_ptr<CallCredentials>& credentials,
    std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max());

// Connects to the endpoint; a blocking connect that is not ready by `deadline` fails, and so does
// one whose CA, certificate or key file has not been read by then (a pipe that stays silent). The
// connection takes answers uncompressed only: a call answered compressed fails.
quarnel::utils::Result<Connection> Dial(std::chrono::system_clock::time_point deadline,
                                        const ovex::environment::client::EndpointConfig& endpoint,
                                        const std::shared_ptr<CallCredentials>& credentials,
                                        const std::vector<DialOption>& extra);

// The credentials of the dial options' token, else of the configuration's active account, for
// connections to `endpoint`.
quarnel::utils::Result<std::shared_ptr<CallCredentials>> GetCredentials(
    const std::shared_ptr<ovex::cli_configv2::Config>& config,
    const quarnel::clipb::DialOptions& options,
    const ovex::environment::client::EndpointConfig& endpoint);

quarnel::utils::Result<DialFunc> MakeGrpcConnFunc(const quarnel::clipb::DialOptions& options,
                                                  const std::vector<DialOption>& extra);
quarnel::utils::Result<Connection> MakeGrpcConn(quarnel::clipb::DialOptions& options,
                                                const std::vector<DialOption>& extra);
// A dialer that dials as `service_name` (it sets the record's service name first).
GrpcDialer MakeMixinGrpcConnDialer(std::string service_name);

}  // namespace vantle::connection
