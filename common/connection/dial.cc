#include "common/connection/dial.h"

#include <grpc/compression.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <iostream>
#include <mutex>

#include "common/auth/auth.h"
#include "common/cli_configv2/config.h"
#include "common/cli_configv2/refresh.h"
#include "common/clientenv/environment.h"
#include "common/platform/files.h"
#include "common/platform/signals.h"
#include "common/rsa/jws.h"
#include "common/rsa/rsa.h"
#include "runtime/object/json.h"
#include "runtime/utils/text.h"

namespace vantle::connection {

namespace env = ovex::environment::client;
using quarnel::utils::Error;
using quarnel::utils::Result;

const char kDefaultServiceConfig[] =
    R"({"loadBalancingConfig":[{"round_robin":{}}],)"
    R"("methodConfig":[{"name":[{"service":"","method":""}],)"
    R"("retryPolicy":{"maxAttempts":5,"initialBackoff":"1s","maxBackoff":"3s",)"
    R"("backoffMultiplier":1.2,"retryableStatusCodes":["UNAVAILABLE"]}}]})";

DialOption WithUserAgent(std::string user_agent) {
  return [user_agent = std::move(user_agent)](TransportSettings& s) { s.user_agent = user_agent; };
}
DialOption WithMaxReceiveMessageSize(int bytes) {
  return [bytes](TransportSettings& s) { s.max_receive_message_size = bytes; };
}
DialOption WithKeepAlive(TransportSettings::KeepAlive keep_alive) {
  return [keep_alive](TransportSettings& s) { s.keep_alive = keep_alive; };
}

// By default gRPC 1.51's TCP reader allocates, each time its buffers are used up, as much as the
// longest burst it has read in one go: tens of megabytes after a fast stream, which alone could
// take a transport holding a large message past its memory cap. Without the experiment
// "tcp_read_chunks" a read takes one buffer of at most GRPC_ARG_TCP_MAX_READ_CHUNK_SIZE (4 MiB,
// set in Dial). A list the user set in GRPC_EXPERIMENTS goes after it and so has the last word.
void PrepareTransport() {
  static const bool set = [] {
    std::string experiments = "-tcp_read_chunks";
    if (const char* given = std::getenv("GRPC_EXPERIMENTS"); given != nullptr) {
      experiments += ",";
      experiments += given;
    }
    return setenv("GRPC_EXPERIMENTS", experiments.c_str(), 1) == 0;
  }();
  (void)set;
}

namespace {

// The largest buffer a read of the transport takes (GRPC_ARG_TCP_MAX_READ_CHUNK_SIZE).
constexpr int kReadBuffer = 4 << 20;

// What the transport may hold beside a message at the receive limit: read ahead of it, up to
// twice the largest window that BDP probing announces (32 MiB); two read buffers; the free pools
// of its memory allocators; and room to spare.
constexpr size_t kTransportMemoryMargin = 96 << 20;

class StaticToken final : public CallCredentials {
 public:
  explicit StaticToken(std::string token) : token_(std::move(token)) {}
  Result<std::map<std::string, std::string>> RequestMetadata() override {
    return std::map<std::string, std::string>{{"authorization", "Bearer " + token_}};
  }
  // A token given for one command is what a plain-text environment lets a command pass without
  // an account; it stays off the wire there.
  bool LeftOffWithoutTls() const override { return true; }

 private:
  std::string token_;
};

class ServiceAccountToken final : public CallCredentials {
 public:
  ServiceAccountToken(ovex::api::ServiceAccount key, std::string authority)
      : key_(std::move(key)), authority_(std::move(authority)) {}
  Result<std::map<std::string, std::string>> RequestMetadata() override {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto token = SignServiceAccountToken(key_, "https://" + authority_ + "/", now);
    if (!token.ok()) return token.error();
    return std::map<std::string, std::string>{{"authorization", "Bearer " + *token}};
  }

 private:
  ovex::api::ServiceAccount key_;
  std::string authority_;
};

// What an account's credentials become on a plain-text connection: they are never sent in the
// clear, and the call does not go out as if it were authenticated.
class RefusedWithoutTls final : public CallCredentials {
 public:
  explicit RefusedWithoutTls(std::string address) : address_(std::move(address)) {}
  Result<std::map<std::string, std::string>> RequestMetadata() override {
    return Error::Plain(
        "the active account's credentials are sent only over TLS, and TLS is off for " + address_);
  }

 private:
  std::string address_;
};

// A user's token refreshed in the configuration's turn: the new record replaces the account's in
// this run's copy and is saved into the file, and a failed save is reported without failing the
// call.
class ConfigRefresh final : public vantle::auth::RefreshTurn {
 public:
  ConfigRefresh(std::shared_ptr<ovex::cli_configv2::Config> config, std::string account_name,
                std::unique_ptr<ovex::cli_configv2::UserRefresh> refresh)
      : config_(std::move(config)),
        account_name_(std::move(account_name)),
        refresh_(std::move(refresh)) {}
  const ovex::api::User& user() const override { return refresh_->user(); }
  bool Saves() const override { return refresh_->Saves(); }
  void Keep(const ovex::api::User& refreshed) override {
    std::cerr << "Refreshed access token for user " << refreshed.email() << "\n";
    ovex::cli_configv2::AddOrUpdateUser(*config_, account_name_, refreshed);
    // Not cut short by a user who insists on stopping: the save, and what it says, are over
    // before the run ends. A run that is stopping says where the new tokens went.
    // Tokens saved where the user would not look have a warning of their own, which is then the
    // one line that says where they went.
    const vantle::platform::SaveInHold saving;
    using Kind = ovex::cli_configv2::UserRefresh::Outcome::Kind;
    const auto saved = refresh_->Save(refreshed);
    if (saved.kind == Kind::kNowhere) {
      std::cerr << "WARNING: Failed to save config: " << saved.said << "\n";
    } else if (saved.kind == Kind::kElsewhere) {
      std::cerr << saved.said << "\n";
    } else if (vantle::platform::StopRequested()) {
      std::cerr << "The new tokens were saved in " << refresh_->SavedIn() << "\n";
    }
  }

 private:
  std::shared_ptr<ovex::cli_configv2::Config> config_;
  std::string account_name_;
  std::unique_ptr<ovex::cli_configv2::UserRefresh> refresh_;
};

// The host of "host:port" (brackets of an IPv6 address removed); empty without a port.
std::string HostOf(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return "";
    }
    return address.substr(1, close - 1);
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || address.find(':') != colon) return "";
  return address.substr(0, colon);
}

Result<std::pair<std::string, std::string>> LoadClientCertificate(
    const env::TLSConfig& tls, std::chrono::system_clock::time_point deadline) {
  auto fail = [](const std::string& why) {
    return Error::Plain("could not read cert file: " + why);
  };
  auto cert = vantle::platform::ReadNamedFile(tls.cert_file(), deadline);
  if (!cert.ok()) return cert.error().Wrap("could not read cert file: ");
  auto key = vantle::platform::ReadNamedFile(tls.key_file(), deadline);
  if (!key.ok()) return key.error().Wrap("could not read cert file: ");
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(cert->data(), static_cast<int>(cert->size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x509(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!x509) return fail("failed to find any PEM data in certificate input");
  const vantle::rsa::Key pkey = vantle::rsa::ParsePrivateKeyPEM(*key);
  if (!pkey) return fail("failed to find any PEM data in key input");
  if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    vantle::rsa::OpenSslError("");
    return fail("private key does not match public key");
  }
  return std::make_pair(std::move(*cert), std::move(*key));
}

// Keeps `channel` until the process ends. A channel's teardown (its subchannels shut a timer
// manager of the transport down) waits on the transport's threads: at the end of a command whose
// answer is complete it could only hold the end up, and behind a thread that never started it
// would wait without end. The program ends without tearing anything down (cli::End), so nothing of
// a channel needs to go before then.
void KeepUntilTheEnd(std::shared_ptr<grpc::Channel> channel) {
  struct Kept {
    std::mutex mutex;
    std::vector<std::shared_ptr<grpc::Channel>> channels;
  };
  // Never destroyed: a static's destructor would tear the channels down at exit after all.
  static Kept* const kept = new Kept;
  std::lock_guard<std::mutex> lock(kept->mutex);
  kept->channels.push_back(std::move(channel));
}

}  // namespace

std::shared_ptr<CallCredentials> StaticTokenCredentials(std::string token) {
  return std::make_shared<StaticToken>(std::move(token));
}

std::shared_ptr<CallCredentials> ServiceAccountCredentials(ovex::api::ServiceAccount key,
                                                           std::string authority) {
  return std::make_shared<ServiceAccountToken>(std::move(key), std::move(authority));
}

Result<std::string> SignServiceAccountToken(const ovex::api::ServiceAccount& key,
                                            const std::string& audience, int64_t now) {
  if (key.type() != "service_account") {
    return Error::Plain("credentials: unsupported key type " + quarnel::utils::GoQuote(key.type()));
  }
  const vantle::rsa::Key pkey = vantle::rsa::ParsePrivateKeyPEM(key.private_key());
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) {
    return Error::Plain("private key should be a PEM or plain PKCS1 or PKCS8; parse error");
  }
  using quarnel::object::JsonString;
  const std::string header =
      R"({"alg":"RS256","typ":"JWT","kid":)" + JsonString(key.private_key_id()) + "}";
  const std::string claims =
      "{\"iss\":" + JsonString(key.client_email()) + ",\"sub\":" + JsonString(key.client_email()) +
      ",\"aud\":" + JsonString(audience) + ",\"exp\":" + std::to_string(now + 3600) +
      ",\"iat\":" + std::to_string(now) + "}";
  auto token = vantle::rsa::SignRS256(pkey, header, claims);
  if (!token.ok()) return token.error().Wrap("credentials: ");
  return token;
}

std::string Authority(const env::EndpointConfig& endpoint) {
  std::string name = endpoint.tls_config().server_name();
  if (name.empty()) name = HostOf(endpoint.endpoint());
  if (name.empty()) {
    name = endpoint.endpoint();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ":443") == 0)
      name.resize(name.size() - 4);
  }
  return name;
}

Result<std::map<std::string, std::string>> Connection::CallMetadata() const {
  if (credentials == nullptr) return std::map<std::string, std::string>{};
  auto metadata = credentials->RequestMetadata();
  if (!metadata.ok()) {
    return Error::Status(quarnel::utils::Code::kUnauthenticated, metadata.error().Text());
  }
  return metadata;
}

Result<TransportSettings> GetDefaultGRPCOptions(const env::EndpointConfig& endpoint,
                                                const std::shared_ptr<CallCredentials>& credentials,
                                                std::chrono::system_clock::time_point deadline) {
  TransportSettings settings;
  const env::GrpcOptions& switches = endpoint.grpc_options();
  settings.block = switches.with_block();
  // Nothing is recorded per call: the statistics switch has no handler to turn on.
  const env::TLSConfig& tls = endpoint.tls_config();
  if (endpoint.has_tls_config() && tls.disable()) {
    settings.transport = grpc::InsecureChannelCredentials();
    if (credentials != nullptr && !credentials->LeftOffWithoutTls()) {
      settings.credentials = std::make_shared<RefusedWithoutTls>(endpoint.endpoint());
    }
  } else {
    settings.server_name =
        tls.server_name().empty() ? HostOf(endpoint.endpoint()) : tls.server_name();
    auto roots = env::NewTlsCaPool(tls, deadline);
    if (!roots.ok()) return roots.error();
    std::optional<std::pair<std::string, std::string>> client;
    if (!tls.cert_file().empty() || !tls.key_file().empty()) {
      auto pair = LoadClientCertificate(tls, deadline);
      if (!pair.ok()) return pair.error();
      client = std::move(pair).value();
    }
    if (tls.insecure_skip_verify()) {
      grpc::experimental::TlsChannelCredentialsOptions options;
      std::vector<grpc::experimental::IdentityKeyCertPair> identity;
      if (client) identity.push_back({client->second, client->first});
      options.set_certificate_provider(
          std::make_shared<grpc::experimental::StaticDataCertificateProvider>(*roots, identity));
      options.watch_root_certs();
      if (client) options.watch_identity_key_cert_pairs();
      options.set_verify_server_certs(false);
      options.set_check_call_host(false);
      options.set_certificate_verifier(
          std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
      settings.transport = grpc::experimental::TlsCredentials(options);
    } else {
      grpc::SslCredentialsOptions options;
      options.pem_root_certs = *roots;
      if (client) {
        options.pem_cert_chain = client->first;
        options.pem_private_key = client->second;
      }
      settings.transport = grpc::SslCredentials(options);
    }
    settings.credentials = credentials;
    settings.service_config = kDefaultServiceConfig;
  }
  if (switches.with_keep_alive()) settings.keep_alive = {60'000, 30'000, false};
  if (settings.transport == nullptr) {
    return Error::Plain("could not create transport credentials");
  }
  return settings;
}

Result<Connection> Dial(std::chrono::system_clock::time_point deadline,
                        const env::EndpointConfig& endpoint,
                        const std::shared_ptr<CallCredentials>& credentials,
                        const std::vector<DialOption>& extra) {
  // The CA, certificate and key files may be pipes that a secret store writes: their reads take
  // their part of the time the connection may take, and the handshake has what is left.
  auto settings = GetDefaultGRPCOptions(endpoint, credentials, deadline);
  if (!settings.ok()) return settings.error();
  for (const auto& option : extra) option(*settings);
  grpc::ChannelArguments args;
  if (!settings->server_name.empty()) {
    args.SetSslTargetNameOverride(settings->server_name);
  }
  if (!settings->service_config.empty()) args.SetServiceConfigJSON(settings->service_config);
  if (settings->keep_alive) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, settings->keep_alive->time_ms);
    if (settings->keep_alive->timeout_ms) {
      args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, *settings->keep_alive->timeout_ms);
    }
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS,
                settings->keep_alive->permit_without_calls ? 1 : 0);
    // Pings go on for as long as the connection is idle, not only the transport's first two.
    if (settings->keep_alive->permit_without_calls) {
      args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    }
  }
  // gRPC inflates a compressed message whole before it applies the receive limit, so a few
  // megabytes on the wire could take gigabytes: an answer is taken uncompressed only, and one
  // that comes compressed fails as soon as its headers say so.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  if (settings->max_receive_message_size) {
    const int limit = *settings->max_receive_message_size;
    args.SetMaxReceiveMessageSize(limit);
    // The transport also holds a message whole before the limit applies. Its memory is capped
    // above the limit by what it may hold besides, so that a larger message fails ("Buffers
    // full") once that much of it has come, not once all of it has, while a stream of messages
    // within the limit, read however slowly, is never cut: the program has one stream open at a
    // time, and its read-ahead is bounded by the windows, which BDP probing grows to the link.
    if (limit > 0) {
      args.SetInt(GRPC_ARG_TCP_MAX_READ_CHUNK_SIZE, kReadBuffer);
      grpc::ResourceQuota quota;
      quota.Resize(static_cast<size_t>(limit) + kTransportMemoryMargin);
      args.SetResourceQuota(quota);
    }
  }
  if (!settings->user_agent.empty()) args.SetUserAgentPrefix(settings->user_agent);
  auto channel = grpc::CreateCustomChannel(endpoint.endpoint(), settings->transport, args);
  if (channel == nullptr) return Error::Plain("could not create a connection");
  KeepUntilTheEnd(channel);
  // A deadline that has already passed fails at once, even when a shared subchannel is ready.
  if (settings->block &&
      (std::chrono::system_clock::now() >= deadline || !channel->WaitForConnected(deadline))) {
    return Error::Plain("context deadline exceeded");
  }
  return Connection{channel, settings->credentials};
}

Result<std::shared_ptr<CallCredentials>> GetCredentials(
    const std::shared_ptr<ovex::cli_configv2::Config>& config,
    const quarnel::clipb::DialOptions& options, const env::EndpointConfig& endpoint) {
  namespace cfg = ovex::cli_configv2;
  if (!options.token.empty()) return StaticTokenCredentials(options.token);
  ovex::api::Account* account = cfg::GetActiveAccount(*config);
  if (account == nullptr) return Error::Plain("no active account");
  if (account->has_service_account()) {
    return ServiceAccountCredentials(account->service_account(), Authority(endpoint));
  }
  if (account->has_user()) {
    const env::AuthConfig auth = env::IdentityProvider(cfg::GetActiveEnvironment(*config));
    auto client = vantle::auth::GetAuthClient(&auth);
    if (!client.ok()) return client.error();
    return vantle::auth::NewAutoRotatingCredentials(
        *client, account->user(),
        // Another run's refresh is waited for as long as this run's connection may take.
        [config, account_name = cfg::GetActiveAccountName(*config),
         wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::nanoseconds(options.timeout_nanos))](
            const ovex::api::User& user) -> Result<std::unique_ptr<vantle::auth::RefreshTurn>> {
          auto refresh = cfg::UserRefresh::Begin(*config, account_name, user, wait);
          if (!refresh.ok()) return refresh.error();
          return std::unique_ptr<vantle::auth::RefreshTurn>(
              new ConfigRefresh(config, account_name, std::move(refresh).value()));
        });
  }
  return Error::Plain("account is neither user nor service account");
}

Result<DialFunc> MakeGrpcConnFunc(const quarnel::clipb::DialOptions& options,
                                  const std::vector<DialOption>& extra) {
  namespace cfg = ovex::cli_configv2;
  auto config = std::make_shared<cfg::Config>(cfg::Get());
  const env::ClientEnvironment* environment = cfg::GetActiveEnvironment(*config);
  if (environment == nullptr) return Error::Plain("no active environment");
  env::EndpointConfig endpoint = env::GetEndpointConfig(*environment, options.service_name);
  endpoint.mutable_grpc_options()->set_with_block(true);
  endpoint.mutable_grpc_options()->set_with_stats_handler(false);
  endpoint.mutable_grpc_options()->set_with_keep_alive(true);
  if (!options.endpoint.empty()) endpoint.set_endpoint(options.endpoint);
  if (options.insecure_skip_verify) endpoint.mutable_tls_config()->set_insecure_skip_verify(true);
  if (!options.ca_cert_file.empty()) {
    endpoint.mutable_tls_config()->set_ca_cert_file(options.ca_cert_file);
  }
  auto credentials = GetCredentials(config, options, endpoint);
  if (!credentials.ok()) return credentials.error();
  std::vector<DialOption> all{WithMaxReceiveMessageSize(64 * 1024 * 1024),
                              WithKeepAlive({60'000, std::nullopt, true})};
  all.insert(all.end(), extra.begin(), extra.end());
  const auto timeout = std::chrono::nanoseconds(options.timeout_nanos);
  return DialFunc([endpoint, credentials = *credentials, all, timeout] {
    using Clock = std::chrono::system_clock;
    const Clock::time_point now = Clock::now();
    const auto span = std::chrono::duration_cast<Clock::duration>(timeout);
    // A timeout beyond the clock's range waits without end instead of wrapping around.
    const Clock::time_point deadline =
        span > Clock::time_point::max() - now ? Clock::time_point::max() : now + span;
    return Dial(deadline, endpoint, credentials, all);
  });
}

Result<Connection> MakeGrpcConn(quarnel::clipb::DialOptions& options,
                                const std::vector<DialOption>& extra) {
  auto dial = MakeGrpcConnFunc(options, extra);
  if (!dial.ok()) {
    return Error::Plain("failed to compose cli grpc dial function: " + dial.error().Text());
  }
  return (*dial)();
}

GrpcDialer MakeMixinGrpcConnDialer(std::string service_name) {
  return [service_name = std::move(service_name)](quarnel::clipb::DialOptions& options,
                                                  const std::vector<DialOption>& extra) {
    options.service_name = service_name;
    return MakeGrpcConn(options, extra);
  };
}

}  // namespace vantle::connection
