// Dialing against loopback servers, plain and TLS with certificates made for the run: the
// endpoint and its overrides, the credentials of tokens and service accounts, composition errors.
#include "common/connection/dial.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <sstream>

#include "common/auth/auth.h"
#include "common/cli_configv2/config.h"
#include "common/platform/files.h"
#include "common/platform/saves.h"
#include "common/rsa/rsa.h"
#include "quarnel/gentest/fixture.grpc.pb.h"
#include "runtime/object/json.h"
#include "runtime/utils/text.h"
#include "testing/https_stub.h"

namespace {

namespace cfg = ovex::cli_configv2;
namespace conn = vantle::connection;
namespace fs = std::filesystem;

// The transport's own log lines are off, as the program turns them off: a handshake that a test
// fails on purpose is logged from the transport's threads, which may be late enough to land in
// what the next test captures of the standard error.
const bool kTransportQuiet = setenv("GRPC_VERBOSITY", "NONE", /*overwrite=*/0) == 0;
using quarnel::gentest::GetProbeRequest;
using quarnel::gentest::Probe;

// Remembers the metadata of the last call.
class Recorder final : public quarnel::gentest::ProbeService::Service {
 public:
  // Runs on a server thread while the test waits for its answer. The keys and values are views
  // into the call's own buffers, without a terminating zero, so they are copied by length before
  // the call ends. Clearing first keeps an earlier call's header from passing for this one's.
  grpc::Status GetProbe(grpc::ServerContext* ctx, const GetProbeRequest*, Probe* resp) override {
    std::lock_guard<std::mutex> lock(mu);
    seen.clear();
    for (const auto& [k, v] : ctx->client_metadata()) {
      seen[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    }
    resp->set_name("ok");
    return grpc::Status::OK;
  }
  // Guards `seen`, which the handler writes on a server thread and DialTest::Seen reads on the
  // test's thread.
  std::mutex mu;
  std::map<std::string, std::string> seen;
};

// Each test gets a fresh server with a TLS and a plain-text port on one recording service, while
// the certificates are made once for the suite. A test saves a configuration with Configure,
// adjusts the record from Options, runs Call, and then asks Seen what reached the server.
class DialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's folder,
    // which the teardown removes whole.
    dir_ = new fs::path(fs::temp_directory_path() / ("dial_test." + std::to_string(getpid())));
    fs::create_directories(*dir_);
    ASSERT_TRUE(vantle::testing::MakeCertificates(dir_->string()));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    // The path is the same for each test of a suite, so a file saved by an earlier test stays
    // there until Configure saves over it. A test has to leave the file writable for the next one.
    config_path_ = (*dir_ / "config.json").string();
    setenv("PLX_VANTLE_CONFIG", config_path_.c_str(), 1);
    cfg::ResetForTesting(&warnings_);
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back(
        {*vantle::platform::ReadFileOrError((*dir_ / "server.key").string()),
         *vantle::platform::ReadFileOrError((*dir_ / "server.crt").string())});
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. The number is written through the pointer when the
    // server starts, so tls_port_ and plain_port_ mean nothing before BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &tls_port_);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &plain_port_);
    // The server keeps a plain pointer to the service and does not own it. recorder_ is declared
    // before server_, so it is destroyed after it.
    builder.RegisterService(&recorder_);
    server_ = builder.BuildAndStart();
  }
  void TearDown() override {
    server_->Shutdown();
    unsetenv("PLX_VANTLE_CONFIG");
    // The configuration code was given a pointer to warnings_, which goes away with this fixture,
    // so it is handed a null one before that.
    cfg::ResetForTesting(nullptr);
  }

  // A configuration with the environment "e" (TLS unless `plain`), selected by context "c" with
  // `account` when given.
  void Configure(bool plain, std::optional<ovex::api::Account> account) {
    // The default environments and contexts are removed, which leaves "e" and "c" as the only
    // ones. Without an account the context names none, and a call then needs a token in its
    // options.
    cfg::Config config = cfg::DefaultConfig();
    config.mutable_environments()->clear();
    config.mutable_contexts()->clear();
    auto& env = (*config.mutable_environments())["e"];
    env.set_default_domain("example.test");
    env.mutable_default_tls()->set_disable(plain);
    auto& ctx = (*config.mutable_contexts())["c"];
    ctx.set_selected_env_name("e");
    if (account) {
      (*config.mutable_accounts())["a"] = *account;
      ctx.set_selected_account_name("a");
    }
    config.set_active_context_name("c");
    ASSERT_FALSE(cfg::Save(config));
    // The reset after the save makes the next load come from the file just written, as it would in
    // a new run of the program.
    cfg::ResetForTesting(&warnings_);
  }

  quarnel::clipb::DialOptions Options(bool plain) {
    quarnel::clipb::DialOptions options;
    options.service_name = "sentrel";
    // The override leads to the loopback port whatever address the domain "example.test" would
    // give. `plain` must match the value given to Configure: it picks only the port here, while
    // the environment decides whether TLS is spoken.
    options.endpoint = "127.0.0.1:" + std::to_string(plain ? plain_port_ : tls_port_);
    options.timeout_nanos = 5'000'000'000;
    return options;
  }

  // Dials and makes one call; the call's status or the dial's error text.
  std::string Call(quarnel::clipb::DialOptions options) {
    // MakeGrpcConn may change the record it is given. `options` is this function's own copy, so a
    // test can call again with the same record.
    auto channel = conn::MakeGrpcConn(options, {conn::WithUserAgent("vantle-sentrel")});
    if (!channel.ok()) return "dial: " + channel.error().Text();
    auto stub = quarnel::gentest::ProbeService::NewStub(channel->channel);
    grpc::ClientContext ctx;
    // The credentials are asked before the request is sent, so their failure is reported as "call:
    // " although the server never sees a call. The "dial: " prefix is kept for errors from
    // composing or connecting.
    auto metadata = channel->CallMetadata();
    if (!metadata.ok()) return "call: " + metadata.error().Text();
    for (const auto& [key, value] : *metadata) ctx.AddMetadata(key, value);
    GetProbeRequest request;
    Probe response;
    grpc::Status status = stub->GetProbe(&ctx, request, &response);
    if (!status.ok()) return "call: " + status.error_message();
    return response.name();
  }

  std::string Seen(const std::string& key) {
    std::lock_guard<std::mutex> lock(recorder_.mu);
    auto it = recorder_.seen.find(key);
    // The marker tells a header that was not sent from one sent with an empty value.
    return it == recorder_.seen.end() ? "<none>" : it->second;
  }

  static fs::path* dir_;
  std::string config_path_;
  std::ostringstream warnings_;
  Recorder recorder_;
  std::unique_ptr<grpc::Server> server_;
  int tls_port_ = 0, plain_port_ = 0;
};
fs::path* DialTest::dir_ = nullptr;

TEST_F(DialTest, CompositionFailures) {
  Configure(/*plain=*/true, std::nullopt);
  EXPECT_EQ(Call(Options(true)),
            "dial: failed to compose cli grpc dial function: no active account");

  // An account with neither of its kinds set: it is found as the active account, but no
  // credentials can be made from it.
  ovex::api::Account neither;
  Configure(true, neither);
  EXPECT_EQ(Call(Options(true)),
            "dial: failed to compose cli grpc dial function: account is neither user nor service "
            "account");

  // The one-environment rule holds only when the active context is missing.
  cfg::Config config = cfg::Get();
  (*config.mutable_contexts())["c"].clear_selected_env_name();
  ASSERT_FALSE(cfg::Save(config));
  cfg::ResetForTesting(&warnings_);
  auto options = Options(true);
  options.token = "t";
  // The token takes the account out of the question, so the error is about the environment alone.
  // "e" is the only environment here, yet it is not chosen, because the active context exists and
  // selects none.
  EXPECT_EQ(Call(options), "dial: failed to compose cli grpc dial function: no active environment");
  config.clear_active_context_name();
  (*config.mutable_environments())["f"];
  ASSERT_FALSE(cfg::Save(config));
  cfg::ResetForTesting(&warnings_);
  // Now no context is active, but "e" and "f" both qualify, so neither is picked. Once "f" is
  // erased below, the same options connect through "e".
  EXPECT_EQ(Call(options), "dial: failed to compose cli grpc dial function: no active environment");
  config.mutable_environments()->erase("f");
  ASSERT_FALSE(cfg::Save(config));
  cfg::ResetForTesting(&warnings_);
  EXPECT_EQ(Call(options), "ok");
}

TEST_F(DialTest, StaticTokenOverTlsWithCaFile) {
  Configure(false, std::nullopt);
  auto options = Options(false);
  options.token = "secret";
  options.ca_cert_file = (*dir_ / "ca.crt").string();
  EXPECT_EQ(Call(options), "ok");
  EXPECT_EQ(Seen("authorization"), "Bearer secret");
  // Only the start is compared, because the transport appends its own name and version to the user
  // agent it is given.
  EXPECT_EQ(Seen("user-agent").rfind("vantle-sentrel", 0), 0u) << Seen("user-agent");

  // The name verified is the host of the address: "localhost" is in the certificate too.
  options.endpoint = "localhost:" + std::to_string(tls_port_);
  EXPECT_EQ(Call(options), "ok");
}

TEST_F(DialTest, UntrustedServerFailsUnlessVerificationIsSkipped) {
  Configure(false, std::nullopt);
  auto options = Options(false);
  options.token = "secret";
  // A failed handshake does not end a blocking connect, which goes on trying until its deadline.
  // The test therefore lasts as long as this timeout, and one second keeps it short. The error
  // names the deadline and not the certificate.
  options.timeout_nanos = 1'000'000'000;
  EXPECT_EQ(Call(options), "dial: context deadline exceeded");
  options.insecure_skip_verify = true;
  EXPECT_EQ(Call(options), "ok");
  EXPECT_EQ(Seen("authorization"), "Bearer secret");
}

TEST_F(DialTest, PlainTextSendsNoCredentials) {
  Configure(true, std::nullopt);
  auto options = Options(true);
  options.token = "secret";
  EXPECT_EQ(Call(options), "ok");
  // The token was given and the call succeeded, yet no header arrived: a plain-text connection has
  // no credentials, so CallMetadata returns nothing to add.
  EXPECT_EQ(Seen("authorization"), "<none>");
}

TEST_F(DialTest, ZeroTimeoutFailsAtOnceAndTheLongestOneWaits) {
  Configure(true, std::nullopt);
  auto options = Options(true);
  options.token = "t";
  // Zero is a deadline that has already come, not a way to ask for no timeout.
  options.timeout_nanos = 0;
  EXPECT_EQ(Call(options), "dial: context deadline exceeded");
  // About 292 years in nanoseconds. Added to the present time it does not fit in 64 bits, and a
  // sum that wrapped round would be a deadline in the past and fail like the zero above.
  options.timeout_nanos = std::numeric_limits<int64_t>::max();  // past the clock's end
  EXPECT_EQ(Call(options), "ok");
}

TEST_F(DialTest, ClientCertificateFileThatCannotBeRead) {
  cfg::Config config = cfg::DefaultConfig();
  Configure(false, std::nullopt);
  config = cfg::Get();
  (*config.mutable_environments())["e"].mutable_default_tls()->set_cert_file(
      (*dir_ / "missing.crt").string());
  ASSERT_FALSE(cfg::Save(config));
  cfg::ResetForTesting(&warnings_);
  auto options = Options(false);
  options.token = "t";
  // The comparison stops before the path, which differs from run to run. The "dial: " prefix shows
  // that the file is read while connecting, before any call is made.
  EXPECT_EQ(Call(options).rfind("dial: could not read cert file: open ", 0), 0u);
}

std::string Base64UrlDecode(std::string_view text) {
  return *quarnel::utils::Base64UrlDecode(text);
}

TEST_F(DialTest, ServiceAccountSignsATokenPerCall) {
  auto pair = vantle::rsa::CreateRSAKeyPairPEM(2048);
  ASSERT_TRUE(pair.ok());
  ovex::api::Account account;
  auto* sa = account.mutable_service_account();
  sa->set_type("service_account");
  sa->set_client_email("robot@example.test");
  sa->set_private_key_id("kid-1");
  sa->set_private_key(pair->second);
  Configure(false, account);
  auto options = Options(false);
  options.insecure_skip_verify = true;
  ASSERT_EQ(Call(options), "ok");

  const std::string auth = Seen("authorization");
  ASSERT_EQ(auth.rfind("Bearer ", 0), 0u);
  const std::string token = auth.substr(7);
  // A signed token is header.claims.signature, so its first and last dots differ. With one dot
  // both searches find the same place, and with none both return npos, so the assertion below
  // catches either.
  const size_t dot1 = token.find('.'), dot2 = token.rfind('.');
  ASSERT_NE(dot1, dot2);
  EXPECT_EQ(Base64UrlDecode(token.substr(0, dot1)), R"({"alg":"RS256","typ":"JWT","kid":"kid-1"})");
  const std::string claims = Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  EXPECT_NE(claims.find(R"("iss":"robot@example.test","sub":"robot@example.test",)"
                        R"("aud":"https://127.0.0.1/")"),
            std::string::npos)
      << claims;

  // The signature verifies with the key's public half.
  const vantle::rsa::Key key = vantle::rsa::ParsePrivateKeyPEM(pair->second);
  ASSERT_NE(key, nullptr);
  const std::string signature = Base64UrlDecode(token.substr(dot2 + 1));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()), 1);
  // The signature covers the header and claims as encoded, with the dot between them, which are
  // the first dot2 bytes of the token. The decoded text would not verify.
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(token.data()),
                             dot2),
            1);
  EVP_MD_CTX_free(md);

  // A key of another type composes, and every call fails naming the type.
  sa->set_type("user_key");
  Configure(false, account);
  // The key type is looked at only when a token is to be signed, so the dial succeeds and the
  // error comes from CallMetadata, hence "call: ".
  EXPECT_EQ(Call(options),
            "call: rpc error: code = Unauthenticated desc = credentials: unsupported key type "
            "\"user_key\"");
}

// A user account whose token has run out, refreshed through the HTTPS stand-in.
class UserDialTest : public DialTest {
 protected:
  void SetUp() override {
    DialTest::SetUp();
    idp_ = std::make_unique<vantle::testing::HttpsStub>((*dir_ / "server.crt").string(),
                                                        (*dir_ / "server.key").string());
    // The answer carries no refresh token, so the tests can check that the stored "r1" survives a
    // refresh.
    idp_->Script({{200, R"({"access_token":"fresh","token_type":"bearer","expires_in":600})"}});
    vantle::auth::SetIdentityProviderCaFileForTesting((*dir_ / "ca.crt").string());
    ovex::api::Account account;
    auto* user = account.mutable_user();
    user->set_email("u@example.test");
    user->set_access_token("stale");
    user->set_refresh_token("r1");
    // 1000 seconds after the start of 1970 is long past, so the first call has to refresh "stale".
    user->mutable_expiry()->set_seconds(1000);
    Configure(false, account);
    config_ = cfg::Get();
    auto* auth = (*config_.mutable_environments())["e"].mutable_auth();
    auth->set_provider("auth0");
    auth->set_domain("localhost:" + std::to_string(idp_->port()));
    auth->set_client_id("cid");
    ASSERT_FALSE(cfg::Save(config_));
    cfg::ResetForTesting(&warnings_);
  }
  void TearDown() override {
    // This setting is not part of the fixture and would outlast it, so it is put back before the
    // next test.
    vantle::auth::SetIdentityProviderCaFileForTesting("");
    DialTest::TearDown();
  }
  // The call's result and what it wrote to standard error.
  std::pair<std::string, std::string> CallCapturingStderr(quarnel::clipb::DialOptions options) {
    ::testing::internal::CaptureStderr();
    std::string result = Call(std::move(options));
    return {result, ::testing::internal::GetCapturedStderr()};
  }

  std::unique_ptr<vantle::testing::HttpsStub> idp_;
  cfg::Config config_;
};

TEST_F(UserDialTest, TokenIsRefreshedAndSavedWithTheEnvironmentAsLoaded) {
  auto options = Options(false);
  // These two overrides apply to this dial only. The comparison of the environment below shows
  // that the refresh, which saves the configuration during the same run, does not write them into
  // the file.
  options.insecure_skip_verify = true;
  options.ca_cert_file = (*dir_ / "ca.crt").string();
  auto [result, err] = CallCapturingStderr(options);
  ASSERT_EQ(result, "ok");
  EXPECT_EQ(Seen("authorization"), "Bearer fresh");
  EXPECT_EQ(err, "Refreshed access token for user u@example.test\n");

  // Without the reset the checks would see the configuration held in memory and prove nothing
  // about the file.
  cfg::ResetForTesting(&warnings_);
  cfg::Config saved = cfg::Get();
  EXPECT_EQ(saved.accounts().at("a").user().access_token(), "fresh");
  EXPECT_EQ(saved.accounts().at("a").user().refresh_token(), "r1");
  EXPECT_EQ(saved.environments().at("e").SerializeAsString(),
            config_.environments().at("e").SerializeAsString());
  EXPECT_EQ(fs::status(config_path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(UserDialTest, ARefreshIsSavedIntoTheFileAsItStandsWhenItsTurnComes) {
  // This run loads the file; another run then saves an account of its own into it (or the user
  // edits it by hand): the refresh keeps that account.
  (void)cfg::Get();
  cfg::Config other = config_;
  (*other.mutable_accounts())["b"].mutable_user()->set_refresh_token("rb");
  // The file is written directly and not through cfg::Save, so this process still holds the
  // configuration loaded above, as a run would that started before the other one saved.
  ASSERT_FALSE(
      vantle::platform::WriteWholeFile(config_path_, *quarnel::object::MessageToJson(other)));
  auto options = Options(false);
  options.insecure_skip_verify = true;
  auto [result, err] = CallCapturingStderr(options);
  ASSERT_EQ(result, "ok");
  EXPECT_EQ(err, "Refreshed access token for user u@example.test\n");

  cfg::ResetForTesting(&warnings_);
  cfg::Config saved = cfg::Get();
  EXPECT_EQ(saved.accounts().at("a").user().access_token(), "fresh");
  ASSERT_EQ(saved.accounts().count("b"), 1u) << "the other run's account was lost";
  EXPECT_EQ(saved.accounts().at("b").user().refresh_token(), "rb");

  // An account removed by hand meanwhile is not brought back, and its token is not refreshed:
  // the identity provider is not asked.
  cfg::ResetForTesting(&warnings_);
  // Puts the stale token back, since the refresh above saved a fresh one and the next call would
  // otherwise have nothing to refresh.
  ASSERT_FALSE(cfg::Save(config_));
  cfg::ResetForTesting(&warnings_);
  (void)cfg::Get();
  other = config_;
  other.mutable_accounts()->erase("a");
  ASSERT_FALSE(
      vantle::platform::WriteWholeFile(config_path_, *quarnel::object::MessageToJson(other)));
  // The count is taken before the call because the first half of the test has already made a
  // request. An unchanged count afterwards proves that the refresh token was not spent for an
  // account that is gone.
  const size_t asked = idp_->Requests().size();
  std::tie(result, err) = CallCapturingStderr(options);
  EXPECT_EQ(result, "call: rpc error: code = Unauthenticated desc = access token not refreshed: " +
                        config_path_ +
                        ": the file no longer holds the account \"a\" of u@example.test");
  EXPECT_EQ(err, "");
  EXPECT_EQ(idp_->Requests().size(), asked);
  cfg::ResetForTesting(&warnings_);
  EXPECT_EQ(cfg::Get().accounts().count("a"), 0u) << "the removed account came back";
}

TEST_F(UserDialTest, AFailedSaveWarnsAndTheCallGoesOn) {
  (void)cfg::Get();  // loaded from the real file
  // The file can still be read but not opened for writing, so the refresh works and its save
  // fails. This relies on the test running as an ordinary user, since root is not held back by
  // file permissions.
  fs::permissions(config_path_, fs::perms::owner_read);
  auto options = Options(false);
  options.insecure_skip_verify = true;
  auto [result, err] = CallCapturingStderr(options);
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(Seen("authorization"), "Bearer fresh");
  // The order matters: the token is refreshed first and the failed save is reported after it. The
  // call then carries the new token although the file still holds the old one.
  EXPECT_EQ(err,
            "Refreshed access token for user u@example.test\nWARNING: Failed to save config: "
            "open " +
                config_path_ + ": Permission denied\n");
  // The next test of the suite saves to the same path and needs it writable.
  fs::permissions(config_path_, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(DialOptionsTest, MixinDialerDialsAsItsServiceAndAuthorityRules) {
  quarnel::clipb::DialOptions options;
  options.service_name = "meta_mixin";
  setenv("PLX_VANTLE_CONFIG", "/nonexistent-dir/config.json", 1);
  std::ostringstream warnings;
  cfg::ResetForTesting(&warnings);
  (void)conn::MakeMixinGrpcConnDialer("sentrel")(options, {});
  // The dialer writes its service name into the caller's record, replacing "meta_mixin". The
  // dial's own result is ignored above, because only this effect is under test and no server is
  // running.
  EXPECT_EQ(options.service_name, "sentrel");
  unsetenv("PLX_VANTLE_CONFIG");
  // `warnings` is local to this test, so the configuration code must let go of it before the test
  // returns.
  cfg::ResetForTesting(nullptr);

  ovex::environment::client::EndpointConfig endpoint;
  endpoint.set_endpoint("svc.example.test:443");
  EXPECT_EQ(conn::Authority(endpoint), "svc.example.test");
  endpoint.set_endpoint("svc.example.test");
  EXPECT_EQ(conn::Authority(endpoint), "svc.example.test");
  // A TLS server name wins over the endpoint's host, which stays set here to show the precedence.
  endpoint.mutable_tls_config()->set_server_name("named.example.test");
  EXPECT_EQ(conn::Authority(endpoint), "named.example.test");
}

}  // namespace
