// The real issuer fetcher against a loopback HTTPS server: an issuer fetched for a chain, the
// status codes of failed fetches, and what it refuses (other schemes, plain-http redirects, long
// redirect chains, oversized bodies, cancelled calls).
#include "iam/resources/v1alpha2/attestation_domain/issuer_fetcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "iam/resources/v1alpha2/attestation_domain/ekcert.h"
#include "iam/resources/v1alpha2/attestation_domain/test_certs.h"
#include "testing/https_stub.h"

namespace ovex::iam::v1alpha2 {
namespace {

namespace fs = std::filesystem;
using quarnel::utils::CallContext;
using quarnel::utils::Code;
using vantle::testing::HttpsStub;

// Certificates are made once for the suite because they can be shared, while each test gets its
// own stub server and fetcher. Request counts therefore start at zero in each test.
class IssuerFetcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("issuer_fetcher_test." + std::to_string(getpid())));
    fs::create_directories(*dir_);
    ASSERT_TRUE(vantle::testing::MakeCertificates(dir_->string()));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    stub_ = std::make_unique<HttpsStub>((*dir_ / "server.crt").string(),
                                        (*dir_ / "server.key").string());
    // The fetcher is given the suite's own authority in place of the system's store, so peer
    // verification stays on and the stub still passes it. The other limits keep their defaults, on
    // which the expected messages rely.
    fetcher_ = std::make_unique<CurlIssuerFetcher>(
        CurlIssuerFetcher::Limits{.ca_file = (*dir_ / "ca.crt").string()});
  }

  // Reads the port from the running stub, so it must be called while stub_ is set.
  std::string Url(const std::string& path) const {
    return "https://localhost:" + std::to_string(stub_->port()) + path;
  }

  // Static because the suite-wide set-up runs before any test object exists. TearDownTestSuite
  // deletes it.
  static fs::path* dir_;
  std::unique_ptr<HttpsStub> stub_;
  std::unique_ptr<CurlIssuerFetcher> fetcher_;
};
fs::path* IssuerFetcherTest::dir_ = nullptr;

// The policy holds the root alone and the endorsement certificate is signed by the CA in between,
// so the chain can be completed only by fetching that CA from the address in the certificate.
TEST_F(IssuerFetcherTest, FetchesAnIssuerForAChain) {
  using namespace testcerts;
  const Key root_key = NewEcKey(), ca_key = NewEcKey();
  const Cert root = MakeCert({.common_name = "Root", .key = root_key});
  const Cert ca =
      MakeCert({.common_name = "CA", .key = ca_key, .issuer = root, .issuer_key = root_key});
  const Cert ek = MakeCert({.common_name = "EK",
                            .key = EndorsementKey(),
                            .issuer = ca,
                            .issuer_key = ca_key,
                            .ca = false,
                            .issuer_url = Url("/ca/Maker.crt")});
  // The stub serves the CA certificate as DER bytes.
  stub_->Script({{200, Der(ca)}});
  AttestationDomain_Policy policy;
  policy.set_manufacturer_root_ca_certs_pem(Pem(root));
  auto error = verifyEkcert(CallContext(), policy, PublicDer(EndorsementKey()), Der(ek), *fetcher_);
  EXPECT_FALSE(error.has_value()) << error->Text();
  // Exactly one request shows that the issuer really came over the network and that the root was
  // not asked for.
  ASSERT_EQ(stub_->Requests().size(), 1u);
  EXPECT_EQ(stub_->Requests()[0].path, "/ca/Maker.crt");
}

// Each row scripts the stub, makes one call and compares the whole failure together with the
// number of requests that reached the server. That number tells an address refused beforehand from
// one that was asked.
TEST_F(IssuerFetcherTest, RefusalsAndFailures) {
  using Failure = IssuerFetcher::Failure;
  // Points at the stub's own port, so that only the scheme can be the reason for the refusal.
  const std::string plain_http = "http://localhost:" + std::to_string(stub_->port()) + "/x";
  auto redirect = [&](const std::string& to) {
    return HttpsStub::Response{302, "", {{"Location", to}}};
  };
  // The request count covers one Get, redirects included. With a limit of three redirects, the
  // first request and three followed ones make 4.
  struct Row {
    const char* name;
    std::vector<HttpsStub::Response> script;
    std::string url;  // empty: the stub's /x
    Failure failure;
    size_t requests;
  };
  // The control-byte address needs its explicit length of 21, or the string would end at the zero
  // byte. The oversized body is one byte over the 65536 limit. The 503 page is over it too, yet
  // the status must win and while_reading must stay false.
  const std::vector<Row> rows = {
      {"another scheme",
       {},
       "FTP://localhost/x",
       {false, Code::kInvalidArgument,
        "refused \"FTP://localhost/x\": only https addresses are fetched"},
       0},
      {"control byte in the address",
       {},
       std::string("https://localhost/a\0b", 21),
       {false, Code::kInvalidArgument,
        "refused \"https://localhost/a\\x00b\": only printable ASCII addresses are fetched"},
       0},
      {"redirect to plain http",
       {redirect(plain_http)},
       "",
       {false, Code::kUnknown,
        "refused redirect to \"" + plain_http + "\": only https addresses are fetched"},
       1},
      {"too many redirects",
       {redirect(Url("/x"))},
       "",
       {false, Code::kUnknown, "stopped after 3 redirects"},
       4},
      {"oversized body",
       {{200, std::string(64 * 1024 + 1, 'a')}},
       "",
       {true, Code::kInternal, "answer body exceeds 65536 bytes"},
       1},
      {"not found", {{404, "no"}}, "", {false, Code::kNotFound, "unexpected HTTP status 404"}, 1},
      {"overloaded, with a long error page",
       {{503, std::string(100'000, 'e')}},
       "",
       {false, Code::kUnavailable, "unexpected HTTP status 503"},
       1},
  };
  for (const Row& row : rows) {
    stub_->Script(row.script);
    // The stub keeps its request list across rows, so each row is judged by the difference.
    const size_t before = stub_->Requests().size();
    const std::string url = row.url.empty() ? Url("/x") : row.url;
    IssuerFetcher::Outcome got = fetcher_->Get(CallContext(), url);
    const auto* failure = std::get_if<Failure>(&got);
    // Fatal, because the checks below dereference the pointer; it is null when the fetch returned
    // a body.
    ASSERT_NE(failure, nullptr) << row.name;
    EXPECT_EQ(failure->while_reading, row.failure.while_reading) << row.name;
    EXPECT_EQ(failure->code, row.failure.code) << row.name;
    EXPECT_EQ(failure->text, row.failure.text) << row.name;
    EXPECT_EQ(stub_->Requests().size() - before, row.requests) << row.name;
  }
}

// Exactly at the limit: three redirects are followed and the fourth request gets the body. One
// more redirect would give the failure in the table above.
TEST_F(IssuerFetcherTest, FollowsHttpsRedirectsWithinTheLimit) {
  const HttpsStub::Response hop{302, "", {{"Location", Url("/next")}}};
  stub_->Script({hop, hop, hop, {200, "body"}});
  IssuerFetcher::Outcome got = fetcher_->Get(CallContext(), Url("/x"));
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), "body");
}

TEST_F(IssuerFetcherTest, NoAnswerAndCancellation) {
  std::stop_source stop;
  // Stopped before the call, so Get returns ahead of creating a handle and the stub sees no
  // request.
  stop.request_stop();
  IssuerFetcher::Outcome cancelled =
      fetcher_->Get(CallContext(nullptr, stop.get_token()), Url("/x"));
  ASSERT_TRUE(std::holds_alternative<IssuerFetcher::Failure>(cancelled));
  EXPECT_EQ(std::get<IssuerFetcher::Failure>(cancelled).code, Code::kCanceled);
  EXPECT_TRUE(stub_->Requests().empty());

  // The address is taken first, because Url needs the stub that the next line destroys.
  const std::string closed = Url("/x");
  stub_.reset();  // nothing listens on the port any more
  IssuerFetcher::Outcome unanswered = fetcher_->Get(CallContext(), closed);
  ASSERT_TRUE(std::holds_alternative<IssuerFetcher::Failure>(unanswered));
  EXPECT_EQ(std::get<IssuerFetcher::Failure>(unanswered).code, Code::kUnavailable);
  // No status was received, so the failure counts as no answer and not as a body that broke off.
  EXPECT_FALSE(std::get<IssuerFetcher::Failure>(unanswered).while_reading);
}

// Verification fails during the TLS handshake, before a request is sent. Get then has no HTTP
// status to go by and reports the peer as unavailable.
TEST_F(IssuerFetcherTest, AServerNotTrustedIsNotAsked) {
  // Certificates of another authority: the stub's certificate does not chain to it.
  const fs::path other = *dir_ / "other";
  fs::create_directories(other);
  ASSERT_TRUE(vantle::testing::MakeCertificates(other.string()));
  CurlIssuerFetcher distrusting(CurlIssuerFetcher::Limits{.ca_file = (other / "ca.crt").string()});
  stub_->Script({{200, "body"}});
  IssuerFetcher::Outcome got = distrusting.Get(CallContext(), Url("/x"));
  ASSERT_TRUE(std::holds_alternative<IssuerFetcher::Failure>(got));
  EXPECT_EQ(std::get<IssuerFetcher::Failure>(got).code, Code::kUnavailable);
  EXPECT_TRUE(stub_->Requests().empty());
}

// 302 and 418 have no case of their own and lie outside 500 to 599, so they show the fallback to
// kUnknown.
TEST(CodeOfHttpStatusTest, ByClass) {
  const std::vector<std::pair<long, Code>> rows = {
      {400, Code::kInvalidArgument}, {401, Code::kUnauthenticated}, {403, Code::kPermissionDenied},
      {404, Code::kNotFound},        {408, Code::kUnavailable},     {429, Code::kUnavailable},
      {500, Code::kUnavailable},     {503, Code::kUnavailable},     {302, Code::kUnknown},
      {418, Code::kUnknown}};
  for (const auto& [status, code] : rows) EXPECT_EQ(CodeOfHttpStatus(status), code) << status;
}

}  // namespace
}  // namespace ovex::iam::v1alpha2
