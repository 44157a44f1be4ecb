// The identity-provider client against a loopback HTTPS stand-in: token refresh (and when it
// must not happen), the device-code polling, ID-token e-mails and the user credentials.
#include "common/auth/auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "runtime/utils/text.h"
#include "testing/https_stub.h"

namespace {

namespace fs = std::filesystem;
using namespace vantle::auth;
using vantle::testing::HttpsStub;

// Exercises token refresh, revocation, device login polling and per-call credentials by scripting
// answers into a stub, calling the client, then comparing the result with the requests the stub
// recorded. The certificates are made once for the suite and trusted through a process-wide
// setting, while the stub and its client are new for each fixture test, so recorded requests do
// not carry over between tests. The tests of provider choice and ID tokens need no server.
// Expiries are built relative to the current time in whole Unix seconds, far enough from the
// limits that a slow run does not change the outcome.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the folder name keeps test processes that run at the same time from
    // overwriting each other's certificates.
    dir_ = new fs::path(fs::temp_directory_path() / ("auth_test." + std::to_string(getpid())));
    fs::create_directories(*dir_);
    ASSERT_TRUE(vantle::testing::MakeCertificates(dir_->string()));
    // Set before SetUp builds a client, so that the stub's certificate, which the system's store
    // does not know, is accepted.
    SetIdentityProviderCaFileForTesting((*dir_ / "ca.crt").string());
  }
  static void TearDownTestSuite() {
    // The setting outlives the suite, so it is cleared before the folder goes; otherwise it would
    // name a deleted file.
    SetIdentityProviderCaFileForTesting("");
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    // The stub comes first because the port it listens on becomes part of the client's domain
    // below.
    stub_ = std::make_unique<HttpsStub>((*dir_ / "server.crt").string(),
                                        (*dir_ / "server.key").string());
    ovex::environment::client::AuthConfig config;
    config.set_provider("auth0");
    config.set_domain("localhost:" + std::to_string(stub_->port()));
    config.set_client_id("cid");
    client_ = NewAuth0Client(config);
  }

  // `expires_in` counts seconds from now: 20 is still to come, -100 is past, and nullopt leaves
  // the expiry unset. The refresh token is "r1" throughout, which lets tests see whether it was
  // sent, kept or replaced. The lower-case "bearer" lets the credentials tests see the type
  // rewritten.
  static ovex::api::User User(const std::string& access, std::optional<int64_t> expires_in) {
    ovex::api::User user;
    user.set_email("u@example.test");
    user.set_access_token(access);
    user.set_token_type("bearer");
    user.set_refresh_token("r1");
    if (expires_in) user.mutable_expiry()->set_seconds(Now() + *expires_in);
    return user;
  }

  // A static pointer because the suite's static set-up creates the path and its static tear-down
  // deletes it, outside the life of a single test object.
  static fs::path* dir_;
  std::unique_ptr<HttpsStub> stub_;
  std::shared_ptr<Auth0Client> client_;
};
fs::path* AuthTest::dir_ = nullptr;

TEST(GetAuthClientTest, ProvidersAndDomains) {
  ovex::environment::client::AuthConfig config;
  // Provider names are matched by case: "Auth0" is unknown while "auth0" below is accepted.
  config.set_provider("Auth0");
  EXPECT_EQ(GetAuthClient(&config).error().Text(), "unknown backend #{config.AuthProvider}");
  // A missing configuration gives the same error as an unknown provider, rather than being
  // dereferenced.
  EXPECT_EQ(GetAuthClient(nullptr).error().Text(), "unknown backend #{config.AuthProvider}");
  config.set_provider("auth0");
  ASSERT_TRUE(GetAuthClient(&config).ok());
  // No domain is set here, so the three URLs fall back to the default host, while the unset client
  // id stays empty.
  auto client = NewAuth0Client(config);
  EXPECT_EQ(client->token_url, "https://auth.plexum.io/oauth/token");
  EXPECT_EQ(client->device_code_url, "https://auth.plexum.io/oauth/device/code");
  EXPECT_EQ(client->revoke_url, "https://auth.plexum.io/oauth/revoke");
  EXPECT_EQ(client->plx_client_id, "");

  // Any domain makes a client; one that is no host cannot reach another host through the URL.
  struct Row {
    std::string domain;
    std::string token_url;
  };
  const std::string long_domain(40000, 'a');
  // Dots, underscores, brackets and the port's colon stay as they are, but characters that would
  // end or split the host part are percent-encoded. So "evil.test/x?" becomes "evil.test%2Fx%3F",
  // one odd host name, instead of the host evil.test with a path.
  for (const Row& row : std::vector<Row>{
           {"idp.example.test:8443", "https://idp.example.test:8443/oauth/token"},
           {"idp.example.test.", "https://idp.example.test./oauth/token"},
           {"my_idp.example.test", "https://my_idp.example.test/oauth/token"},
           {"[::1]:8443", "https://[::1]:8443/oauth/token"},
           {long_domain, "https://" + long_domain + "/oauth/token"},
           {"evil.test/x?", "https://evil.test%2Fx%3F/oauth/token"},
           {"user@evil.test", "https://user%40evil.test/oauth/token"},
           {"a b#c", "https://a%20b%23c/oauth/token"},
       }) {
    config.set_domain(row.domain);
    // Only the first 40 characters are printed on failure, as one row's domain is 40000 long.
    ASSERT_TRUE(GetAuthClient(&config).ok()) << row.domain.substr(0, 40);
    EXPECT_EQ(NewAuth0Client(config)->token_url, row.token_url) << row.domain.substr(0, 40);
  }
}

TEST_F(AuthTest, UsableTokensAreNotRefreshed) {
  // Neither user needs a refresh: one has no expiry, and the other's 20 seconds lie outside the
  // 10-second margin.
  for (auto user : {User("a", std::nullopt), User("a", 20)}) {
    auto got = client_->GetToken(user);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_FALSE(got->second);
    EXPECT_EQ(got->first.access_token, "a");
  }
  // The zero time stored for "no expiry" reads back as no expiry.
  auto user = User("a", std::nullopt);
  // This is the start of year 1 in Unix seconds. Taken as a real expiry it would be long past and
  // force a refresh.
  user.mutable_expiry()->set_seconds(-62135596800);
  EXPECT_FALSE(client_->GetToken(user)->second);
  // The stub saw nothing in the whole test, so the unchanged flag above does not merely hide a
  // refresh that returned the same token.
  EXPECT_TRUE(stub_->Requests().empty());
}

TEST_F(AuthTest, RefreshSendsTheGrantAndKeepsTheRefreshToken) {
  // The answer leaves out refresh_token, which is why the old "r1" must still be in the result.
  stub_->Script({{200, R"({"access_token":"a2","token_type":"Bearer","expires_in":3600})"}});
  // The token has 5 seconds left, so it still works, but it falls within the 10-second margin and
  // is refreshed early.
  auto got = client_->GetToken(User("a", 5));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->second);
  EXPECT_EQ(got->first.access_token, "a2");
  EXPECT_EQ(got->first.refresh_token, "r1");
  ASSERT_TRUE(got->first.expiry_unix_seconds);
  // The clock is read again after the request, so the expected expiry may be slightly later than
  // the one the client computed; 5 seconds allow for that.
  EXPECT_NEAR(static_cast<double>(*got->first.expiry_unix_seconds), Now() + 3600, 5);
  auto requests = stub_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/oauth/token");
  EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=r1");
  // The client id goes in the Basic header with an empty secret, hence the trailing colon, and is
  // absent from the form.
  EXPECT_EQ(requests[0].headers["authorization"], "Basic " + quarnel::utils::Base64Encode("cid:"));

  // An empty access token is refreshed at once.
  EXPECT_TRUE(client_->GetToken(User("", std::nullopt))->second);
}

TEST_F(AuthTest, RefreshFallsBackToTheClientIdInTheForm) {
  // The 401 answers the attempt with the Basic header; the client then tries once more within the
  // same GetToken call, and the 200 serves that second request.
  stub_->Script({{401, R"({"error":"invalid_client"})"}, {200, R"({"access_token":"a3"})"}});
  auto got = client_->GetToken(User("a", -100));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  auto requests = stub_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The id moves from the header into the form. The comparison is exact, so the order of the
  // fields matters too.
  EXPECT_EQ(requests[1].body, "client_id=cid&grant_type=refresh_token&refresh_token=r1");
  EXPECT_EQ(requests[1].headers.count("authorization"), 0u);
}

TEST_F(AuthTest, RefreshFailuresAndUnchangedTokens) {
  // A refusal shows its body, or the start of a long one with its length; a body past the bound
  // is not read to its end.
  const std::string wide = std::string(511, 'w') + "\xe4\xb8\xad";  // a character across byte 512
  struct Refusal {
    std::string body;
    std::string shown;
  };
  // The rows sit on both sides of two limits. 512 bytes are shown whole and 513 are cut; 65536 are
  // still counted exactly, while 65537 give only "more than". In the `wide` row the three-byte
  // character fills bytes 512 to 514, so the cut falls back to 511 rather than splitting it, and
  // the length is 511 + 3 + 100 = 614.
  for (const Refusal& r : std::vector<Refusal>{
           {R"({"error":"invalid_grant"})", R"({"error":"invalid_grant"})"},
           {std::string(512, 'e'), std::string(512, 'e')},
           {std::string(513, 'e'), std::string(512, 'e') + "... (513 bytes)"},
           {wide + std::string(100, 'w'), std::string(511, 'w') + "... (614 bytes)"},
           {std::string(65536, 'e'), std::string(512, 'e') + "... (65536 bytes)"},
           {std::string(65537, 'e'), std::string(512, 'e') + "... (more than 65536 bytes)"},
           {std::string(20 << 20, 'e'), std::string(512, 'e') + "... (more than 65536 bytes)"},
       }) {
    stub_->Script({{400, r.body}});
    auto refused = client_->GetToken(User("a", -100));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Text(), "oauth2: cannot fetch token: 400\nResponse: " + r.shown)
        << r.body.size();
  }

  // A token that a request header cannot carry would fail every call until it runs out: it is
  // refused as the provider's refusal is, and nothing of it is shown.
  struct Unsendable {
    std::string answer;
    std::string field;
  };
  // The raw strings carry JSON escapes, so the answers are valid JSON and the control characters
  // appear only once parsed. The rows cover line breaks, NUL, tab, DEL and a letter outside ASCII.
  for (const Unsendable& u : std::vector<Unsendable>{
           {R"({"access_token":"a2\r\nx-injected: 1"})", "access_token"},
           {R"({"access_token":"a2\n"})", "access_token"},
           {R"({"access_token":"a2\u0000b"})", "access_token"},
           {R"({"access_token":"a2\tb"})", "access_token"},
           {R"({"access_token":"a2\u007fb"})", "access_token"},
           {R"({"access_token":"caf\u00e9"})", "access_token"},
           {R"({"access_token":"a2","token_type":"Bearer\r\nx-injected: 1"})", "token_type"},
           {R"({"access_token":"a2","token_type":"B\u0000"})", "token_type"},
       }) {
    stub_->Script({{200, u.answer}});
    auto refused = client_->GetToken(User("a", -100));
    ASSERT_FALSE(refused.ok()) << u.answer;
    // The whole text is compared, so the message can name the field but not quote the token.
    EXPECT_EQ(refused.error().Text(), "oauth2: the identity provider's " + u.field +
                                          " holds a character that a request header cannot carry")
        << u.answer;
  }

  // The provider hands back the same access token "a". The flag reports a changed token, not a
  // request made, so it stays false.
  stub_->Script({{200, R"({"access_token":"a"})"}});
  auto same = client_->GetToken(User("a", -100));
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->second);

  // A lifetime that is not a whole number is a malformed answer; one past the end of time ends
  // at the last moment an expiry can hold.
  stub_->Script({{200, R"({"access_token":"a4","expires_in":3600.5})"}});
  EXPECT_EQ(client_->GetToken(User("a", -100)).error().Text(),
            "oauth2: cannot parse json: cannot unmarshal 3600.5 into \"expires_in\" of type int64");
  // Nesting 100000 arrays deep must come back as a parse error; a parser that recursed for each
  // level could run out of stack.
  stub_->Script({{200, R"({"access_token":"a6","expires_in":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}"}});
  EXPECT_EQ(client_->GetToken(User("a", -100)).error().Text(),
            "oauth2: cannot parse json: invalid character in JSON answer of the identity provider");
  // The lifetime is the largest int64, so adding it to the current time would overflow. The result
  // is held at 253402300799, the last second of the year 9999.
  stub_->Script({{200, R"({"access_token":"a5","expires_in":9223372036854775807})"}});
  auto far = client_->GetToken(User("a", -100));
  ASSERT_TRUE(far.ok()) << far.error().Text();
  EXPECT_EQ(*far->first.expiry_unix_seconds, 253402300799);

  auto user = User("a", -100);
  // With the access token expired and no refresh token there is nothing to send, so the call fails
  // with an error of its own.
  user.clear_refresh_token();
  EXPECT_EQ(client_->GetToken(user).error().Text(),
            "oauth2: token expired and refresh token is not set");
}

// A turn that keeps each refreshed record in `kept`, refreshing from `from` when given (another
// run's refresh), else from what the credentials hold.
BeginRefresh KeepIn(std::vector<ovex::api::User>& kept, int& begun,
                    std::optional<ovex::api::User> from = std::nullopt) {
  // The turn owns its copy of the record to refresh from but only refers to the caller's list, so
  // kept records outlive the turn.
  class Turn final : public RefreshTurn {
   public:
    Turn(ovex::api::User user, std::vector<ovex::api::User>& kept)
        : user_(std::move(user)), kept_(kept) {}
    const ovex::api::User& user() const override { return user_; }
    void Keep(const ovex::api::User& refreshed) override { kept_.push_back(refreshed); }

   private:
    ovex::api::User user_;
    std::vector<ovex::api::User>& kept_;
  };
  // `kept` and `begun` are captured by reference and must outlive the credentials that hold this
  // function; `from` is copied.
  return [&kept, &begun, from](
             const ovex::api::User& user) -> quarnel::utils::Result<std::unique_ptr<RefreshTurn>> {
    // Counts turns begun, including those that end without a record being kept.
    ++begun;
    return std::unique_ptr<RefreshTurn>(new Turn(from.value_or(user), kept));
  };
}

TEST_F(AuthTest, RotatingCredentialsRefreshOnceAndReportTheNewRecord) {
  // "DPoP" is none of the types that AuthorizationType rewrites, so it must reach the header as
  // given.
  stub_->Script({{200, R"({"access_token":"a2","token_type":"DPoP"})"}});
  std::vector<ovex::api::User> refreshed;
  int begun = 0;
  auto creds = NewAutoRotatingCredentials(client_, User("a", -100), KeepIn(refreshed, begun));
  // The first pass refreshes the expired token; the second must use the record the first one left
  // in the credentials.
  for (int i = 0; i < 2; ++i) {
    auto metadata = creds->RequestMetadata();
    ASSERT_TRUE(metadata.ok()) << metadata.error().Text();
    EXPECT_EQ(metadata->at("authorization"), "DPoP a2");
  }
  ASSERT_EQ(refreshed.size(), 1u);
  // The provider's answer holds neither an e-mail nor a refresh token, so both are carried over
  // from the old record.
  EXPECT_EQ(refreshed[0].email(), "u@example.test");
  EXPECT_EQ(refreshed[0].refresh_token(), "r1");
  EXPECT_EQ(refreshed[0].expiry().seconds(), -62135596800);  // no expiry given
  EXPECT_EQ(stub_->Requests().size(), 1u);
  EXPECT_EQ(begun, 1);  // a usable token is used without a turn

  // A refresh refused for a token no header can carry fails the call and reports no record, so
  // the configuration is not saved.
  stub_->Script({{200, R"({"access_token":"a3\r\n"})"}});
  // New credentials are needed, because the earlier ones now hold a usable token and would not ask
  // for a refresh.
  auto refusing = NewAutoRotatingCredentials(client_, User("a", -100), KeepIn(refreshed, begun));
  EXPECT_FALSE(refusing->RequestMetadata().ok());
  EXPECT_EQ(refreshed.size(), 1u);

  // A turn that cannot be had fails the call before the identity provider is asked: its refresh
  // token stays the one in force.
  const size_t asked = stub_->Requests().size();
  auto waiting = NewAutoRotatingCredentials(
      client_, User("a", -100),
      [](const ovex::api::User&) -> quarnel::utils::Result<std::unique_ptr<RefreshTurn>> {
        return quarnel::utils::Error::Plain("busy");
      });
  auto failed = waiting->RequestMetadata();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "busy");
  EXPECT_EQ(stub_->Requests().size(), asked);

  // Another run refreshed the token while this one waited for its turn: its record is used, and
  // nothing is refreshed or kept again.
  auto theirs = User("theirs", 3600);
  theirs.set_refresh_token("r2");
  // The expired record still makes the credentials begin a turn, but the turn's own record has an
  // hour left, so the provider is not asked.
  auto after_another =
      NewAutoRotatingCredentials(client_, User("a", -100), KeepIn(refreshed, begun, theirs));
  auto metadata = after_another->RequestMetadata();
  ASSERT_TRUE(metadata.ok()) << metadata.error().Text();
  EXPECT_EQ(metadata->at("authorization"), "Bearer theirs");
  EXPECT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(stub_->Requests().size(), asked);

  // Known types match whatever their case, so "BASIC" becomes "Basic".
  for (auto [type, written] : std::vector<std::pair<std::string, std::string>>{{"bearer", "Bearer"},
                                                                               {"", "Bearer"},
                                                                               {"mac", "MAC"},
                                                                               {"BASIC", "Basic"},
                                                                               {"DPoP", "DPoP"}}) {
    EXPECT_EQ(AuthorizationType(type), written);
  }
}

TEST_F(AuthTest, ADomainThatIsNoHostSendsNothing) {
  ovex::environment::client::AuthConfig config;
  config.set_provider("auth0");
  // Put into a URL unescaped, this domain would reach the running stub with the path /steal. An
  // empty request list therefore shows that nothing was sent, not merely that no server was
  // listening.
  config.set_domain("localhost:" + std::to_string(stub_->port()) + "/steal?");
  auto client = NewAuth0Client(config);
  auto revoked = client->RevokeUser(User("a", std::nullopt));
  // A value here is an error: the revocation must fail, not pass silently.
  ASSERT_TRUE(revoked.has_value());
  EXPECT_NE(revoked->Text().find("URL"), std::string::npos) << revoked->Text();
  EXPECT_FALSE(client->GetToken(User("a", -100)).ok());
  EXPECT_TRUE(stub_->Requests().empty());
}

TEST_F(AuthTest, DevicePollingWaitsThroughPendingAnswers) {
  stub_->Script({{400, R"({"error":"authorization_pending"})"},
                 {400, R"({"error":"slow_down"})"},
                 {200, R"({"access_token":"a","refresh_token":"r","id_token":"x.y.z",)"
                       R"("expiry":"2030-01-02T03:04:05Z"})"}});
  // The interval of 0 asks for no wait between polls. Both 400 answers must be taken as "ask
  // again", giving three requests in all.
  auto answer = client_->AwaitAuthorization("dc", 0);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(answer->id_token, "x.y.z");
  // The answer gives an absolute time in `expiry` instead of a lifetime, so the exact second can
  // be compared.
  EXPECT_EQ(*answer->token.expiry_unix_seconds, 1893553445);
  auto requests = stub_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body,
            "client_id=cid&device_code=dc&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%"
            "3Adevice_code");

  // An error other than the two pending kinds ends the polling at once and is shown as code, colon
  // and description.
  stub_->Script({{403, R"({"error":"access_denied","error_description":"User refused"})"}});
  EXPECT_EQ(client_->AwaitAuthorization("dc", 0).error().Text(), "access_denied: User refused");

  // An expiry whose offset takes it out of the years 1 to 9999 is refused as any time that does
  // not parse.
  stub_->Script({{200, R"({"access_token":"a","expiry":"0001-01-01T00:00:00+01:00"})"}});
  // One hour east of UTC, this midnight is 23:00 on the last day of the year 0 in UTC, just before
  // the accepted range.
  EXPECT_EQ(client_->AwaitAuthorization("dc", 0).error().Text(),
            R"(parsing time "0001-01-01T00:00:00+01:00" as RFC 3339: invalid time)");
}

TEST(IdTokenTest, EmailClaim) {
  auto b64 = [](const std::string& s) { return quarnel::utils::Base64UrlEncode(s); };
  const std::string header = b64(R"({"alg":"RS256"})");
  EXPECT_EQ(*ExtractEmailFromIDToken(header + "." + b64(R"({"email":"u@x.test"})") + ".sig"),
            "u@x.test");
  // A payload that decodes but is not JSON gives an empty e-mail, not an error, as does a claim
  // that is not a string.
  EXPECT_EQ(*ExtractEmailFromIDToken(header + "." + b64("not json") + ".sig"), "");
  EXPECT_EQ(*ExtractEmailFromIDToken(header + "." + b64(R"({"email":7})") + ".sig"), "");
  EXPECT_EQ(ExtractEmailFromIDToken("a.b").error().Text(),
            "token contains an invalid number of segments");
  // "!!" is not base64url, so a bad first segment fails the call even though the claim is read
  // from the second.
  EXPECT_FALSE(ExtractEmailFromIDToken("!!.e30.sig").ok());
}

}  // namespace
