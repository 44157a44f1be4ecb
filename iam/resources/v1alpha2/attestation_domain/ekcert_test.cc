// Endorsement-key certificate verification over chains made in the test: the stored forms of the
// certificate, the key comparison, the policy's roots, issuers fetched through a fake, the depth
// limit, the address rules, unhandled critical extensions and the validity period.
#include "iam/resources/v1alpha2/attestation_domain/ekcert.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/rsa/rsa.h"
#include "iam/resources/v1alpha2/attestation_domain/test_certs.h"
#include "runtime/utils/text.h"

namespace ovex::iam::v1alpha2 {
namespace {

using quarnel::utils::CallContext;
using quarnel::utils::CapturingLogger;
using quarnel::utils::Code;
using quarnel::utils::LogLevel;
using namespace testcerts;

// Serves fixed bodies by address and records every address asked for.
class FakeFetcher : public IssuerFetcher {
 public:
  // Addresses are matched exactly, letter case included, and an address missing from the map is
  // answered as a 404. Tests write here without taking the lock, so change it only between
  // verifications.
  std::map<std::string, std::string> bodies;

  // The address is recorded before the lookup, so a fetch that ends in the 404 counts towards
  // asked() just like a served one. The depth and outcome tests rely on that when they count
  // fetches.
  Outcome Get(const CallContext&, const std::string& url) const override {
    std::lock_guard<std::mutex> lock(mu_);
    asked_.push_back(url);
    const auto it = bodies.find(url);
    if (it == bodies.end()) return Failure{false, Code::kNotFound, "unexpected HTTP status 404"};
    return it->second;
  }
  // Answers a copy made under the lock, so a caller can compare or measure it without holding
  // anything. The list only grows during a test, which is why tests that run several verifications
  // subtract the size seen before each one.
  std::vector<std::string> asked() const {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  // Both members are mutable because Get is const in the interface, yet has to lock and record.
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;
};

// The fields expected on each log line that a test compares in full. They match what
// AttestationLog attaches, so a line written through another logger would fail the comparison.
const std::vector<quarnel::utils::LogField> kModule = {{"module", "attestation-domain"}};

// Every test gets its own fixture, with a fresh root key, a policy that trusts that root alone and
// a fetcher that serves nothing. Within one test the fetcher, policy and captured log lines carry
// over from one Verify call to the next, so loops over rows must reset what they depend on.
class EkcertTest : public ::testing::Test {
 protected:
  EkcertTest() {
    root_key = NewEcKey();
    root = MakeCert({.common_name = "Maker Root", .key = root_key});
    policy.set_manufacturer_root_ca_certs_pem(Pem(root));
  }

  // The endorsement-key certificate issued by `issuer`.
  Cert Ek(const Cert& issuer, const Key& issuer_key, const std::string& url = "",
          bool unknown_critical = false, long valid_until = 86400) {
    // The key is the same EndorsementKey() that Verify presents by default, so the key comparison
    // passes unless a test hands in another one. The validity end is given in seconds relative to
    // the present: the default of 86400 lasts a day, while -60 yields a certificate that expired a
    // minute ago.
    return MakeCert({.common_name = "EK",
                     .key = EndorsementKey(),
                     .issuer = issuer,
                     .issuer_key = issuer_key,
                     .ca = false,
                     .issuer_url = url,
                     .unknown_critical = unknown_critical,
                     .valid_until_seconds = valid_until});
  }

  // `n` intermediates below the root, each served at its own address; the first issues the
  // endorsement-key certificate, which is answered.
  Cert ChainOf(int n) {
    // The chain is built from the root downwards, since each certificate needs its issuer's key to
    // be signed. For n = 2 the root signs Intermediate 2, which signs Intermediate 1, which signs
    // the endorsement-key certificate. For n = 0 the loop is skipped and the root signs directly,
    // with no address named.
    Cert issuer = root;
    Key issuer_key = root_key;
    std::string url;
    for (int i = n; i >= 1; --i) {
      const Key key = NewEcKey();
      // At this point `url` still holds the address of the issuer made in the previous round, so
      // it must be used before the next statement replaces it. Intermediate n names no address,
      // because its issuer is the root the policy already holds.
      const Cert cert = MakeCert({.common_name = "Intermediate " + std::to_string(i),
                                  .key = key,
                                  .issuer = issuer,
                                  .issuer_key = issuer_key,
                                  .issuer_url = url});
      url = "https://ca.test/i" + std::to_string(i) + ".der";
      fetcher.bodies[url] = Der(cert);
      issuer = cert;
      issuer_key = key;
    }
    return Ek(issuer, issuer_key, url);
  }

  // An empty `ekpub` stands for the matching endorsement key, so an empty key itself cannot be
  // tested through this helper. Each call builds a new context around the same logger, which lets
  // a test inspect the lines of all its calls together.
  std::optional<quarnel::utils::Error> Verify(const std::string& ekcert,
                                              const std::string& ekpub = "") {
    return verifyEkcert(CallContext(logger), policy,
                        ekpub.empty() ? PublicDer(EndorsementKey()) : ekpub, ekcert, fetcher);
  }

  Key root_key;
  Cert root;
  AttestationDomain_Policy policy;
  FakeFetcher fetcher;
  std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
};

// The root signs this certificate directly, so the address it names is not needed even when
// verification succeeds. The check at the end therefore covers the accepted rows as well as the
// refused ones.
TEST_F(EkcertTest, StoredFormsAndKeyComparisonBeforeAnyFetch) {
  const std::string der = Der(Ek(root, root_key, "https://ca.test/never"));
  // Three fixed bytes are followed by the certificate's length as two bytes, high byte first: 500
  // bytes would be written as 01 F4. The explicit count of 3 keeps the zero byte, at which a plain
  // string literal would end.
  const std::string nv_header = std::string("\x10\x01\x00", 3) +
                                static_cast<char>(der.size() >> 8) +
                                static_cast<char>(der.size() & 0xFF);
  // Flipping one bit of the last byte keeps the length and everything before it equal, so only a
  // comparison of the whole key can notice the difference.
  std::string other_key = PublicDer(EndorsementKey());
  other_key.back() ^= 1;
  // Needed because these rows compare Text(), which includes the status code. Tests that compare
  // Message() leave this outer prefix out.
  const std::string chain_prefix = "rpc error: code = InvalidArgument desc = ";

  struct Row {
    const char* name;
    std::string ekcert;
    std::string ekpub;  // empty: the endorsement key's
    std::string error;  // empty: verifies
  };
  // The row with the overlong header drops one byte after the header was computed. For a 400-byte
  // certificate the header announces 400 and 399 follow, and the expected error shows that the
  // length is checked before the certificate is parsed.
  const std::vector<Row> rows = {
      {"bare DER", der, "", ""},
      {"NV header and padding", nv_header + der + std::string(40, '\xff'), "", ""},
      {"DER and padding", der + "\x00\x00", "", ""},
      {"NV header longer than the data", nv_header + der.substr(1), "",
       chain_prefix + "failed to parse EKcert: NV header announces " + std::to_string(der.size()) +
           " certificate bytes, " + std::to_string(der.size() - 1) + " follow"},
      {"one byte of the key differs", der, other_key,
       chain_prefix + "EKpub differs from the subject pubkey of EKcert"},
      {"no certificate", "", "",
       chain_prefix +
           "EKcert not provided (note for devs: if you're using TPM simulator, ensure that "
           "insecure_skip_manufacturer_ekcert_verification policy option is enabled)"},
  };
  for (const Row& row : rows) {
    auto error = Verify(row.ekcert, row.ekpub);
    if (row.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, which is exactly when
      // `error` holds a value, so the dereference is valid.
      EXPECT_FALSE(error.has_value()) << row.name << ": " << error->Text();
    } else {
      // This must be an ASSERT: the next statement dereferences `error`, which would be undefined
      // if the row had verified.
      ASSERT_TRUE(error.has_value()) << row.name;
      EXPECT_EQ(error->Text(), row.error) << row.name;
    }
  }
  // Only the status and the start of the message are pinned, which leaves the detail after the
  // colon free to change.
  auto garbage = Verify("\x30\x03\x02\x01");
  ASSERT_TRUE(garbage.has_value());
  EXPECT_EQ(garbage->StatusCode(), static_cast<int>(Code::kInvalidArgument));
  EXPECT_TRUE(garbage->Message().starts_with("failed to parse EKcert: ")) << garbage->Text();
  EXPECT_TRUE(fetcher.asked().empty());
}

TEST_F(EkcertTest, RootsComeOnlyFromCertificateBlocksThatParse) {
  const std::string der = Der(Ek(root, root_key));
  const std::string public_key = vantle::rsa::EncodePem("PUBLIC KEY", PublicDer(root_key));
  // None of the three texts yields a root: the first has no block, the second has only a block of
  // another type, and the third adds a CERTIFICATE block whose content does not parse. All three
  // must end in the same error, so an unusable policy is told apart from an untrusted device.
  for (const std::string& pem :
       {std::string(), public_key, public_key + vantle::rsa::EncodePem("CERTIFICATE", "junk")}) {
    policy.set_manufacturer_root_ca_certs_pem(pem);
    auto error = Verify(der);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->Text(),
              "rpc error: code = FailedPrecondition desc = failed to load manufacturer certs "
              "from provided PEM");
  }
  // Skipped blocks do not hide the good one after them.
  policy.set_manufacturer_root_ca_certs_pem(public_key + Pem(root));
  // The same certificate that was refused three times now verifies, which shows that the policy
  // alone caused the refusals.
  EXPECT_FALSE(Verify(der).has_value());
}

TEST_F(EkcertTest, ChainsUpToTheDepthLimit) {
  const std::string prefix = "failed to verify EKcert CA chain: rpc error: code = ";
  // The lengths cover both sides of the limit. Ten intermediates still verify, while eleven fail,
  // and the 11 in the message is the depth that was reached, not the limit.
  for (const auto& [n, error] : std::vector<std::pair<int, std::string>>{
           {0, ""},
           {1, ""},
           {kMaxCaChainDepth, ""},
           {kMaxCaChainDepth + 1,
            prefix + "FailedPrecondition desc = max CA verification chain depth reached (11)"}}) {
    // Chains of different lengths reuse addresses such as i1.der, so the bodies of the previous
    // chain are dropped before the next one is built.
    fetcher.bodies.clear();
    const Cert ek = ChainOf(n);
    const size_t before = fetcher.asked().size();
    auto got = Verify(Der(ek));
    if (error.empty()) {
      EXPECT_FALSE(got.has_value()) << n << ": " << got->Text();
    } else {
      ASSERT_TRUE(got.has_value()) << n;
      // Message() leaves out the outer status, but the status of the inner chain error is part of
      // its text. The outer code is checked separately below and must agree with it.
      EXPECT_EQ(got->Message(), error);
      EXPECT_EQ(got->StatusCode(), static_cast<int>(Code::kFailedPrecondition));
    }
    // Every needed issuer is fetched once; the one past the limit is fetched but not used.
    EXPECT_EQ(fetcher.asked().size() - before, static_cast<size_t>(n)) << n;
  }
}

// Verification may end at any certificate the policy lists, even one that another certificate
// issued. The policy here does not hold the intermediate's own issuer, and no address is named, so
// success shows that the issuer was not needed.
TEST_F(EkcertTest, ARootMayBeAnIntermediate) {
  const Key key = NewEcKey();
  const Cert intermediate = MakeCert(
      {.common_name = "Maker Intermediate", .key = key, .issuer = root, .issuer_key = root_key});
  policy.set_manufacturer_root_ca_certs_pem(Pem(intermediate));
  EXPECT_FALSE(Verify(Der(Ek(intermediate, key))).has_value());
}

TEST_F(EkcertTest, ChainOutcomes) {
  const Key other_key = NewEcKey();
  const Cert other = MakeCert({.common_name = "Other CA", .key = other_key});
  const Key ca_key = NewEcKey();
  const Cert ca =
      MakeCert({.common_name = "Maker CA", .key = ca_key, .issuer = root, .issuer_key = root_key});
  // Shares its name and key with `ca`, so the endorsement-key certificate's signature checks out
  // against either one. Only the validity period differs, which makes expiry the sole reason for
  // the row that uses it to fail.
  const Cert expired_ca = MakeCert({.common_name = "Maker CA",
                                    .key = ca_key,
                                    .issuer = root,
                                    .issuer_key = root_key,
                                    .valid_from_seconds = -7200,
                                    .valid_until_seconds = -60});
  // A root named like the real issuer but holding another key, which a certificate that does not
  // name its issuer's key cannot tell apart by name.
  const Cert decoy = MakeCert({.common_name = "Maker CA", .key = NewEcKey()});
  const std::string url = "https://ca.test/issuer";
  // The signature was made with `ca_key`, so it does not fit the decoy's key although the names
  // agree. Both rows that use this certificate expect one fetch: a matching name among the roots
  // must not end the search for the real issuer.
  const Cert ek_named_issuer_only = MakeCert({.common_name = "EK",
                                              .key = EndorsementKey(),
                                              .issuer = ca,
                                              .issuer_key = ca_key,
                                              .ca = false,
                                              .issuer_url = url,
                                              .authority_key_id = false});
  const std::string prefix = "failed to verify EKcert CA chain: rpc error: code = ";

  struct Row {
    const char* name;
    Cert ek;
    // Without a value nothing is served, so the fake answers any fetch with its 404.
    std::optional<std::string> served;  // the body at `url`
    Code code;                          // kOk: verifies
    // Compared as a prefix of the real message, so a row can stop before the details that follow a
    // parse failure.
    std::string message;
    // An exact count, so a row also fails when an address is asked for needlessly or twice.
    size_t fetches;
    std::string roots = {};  // empty: the maker's root
  };
  // The expected fetch counts matter as much as the messages. An expired endorsement-key
  // certificate is refused with 0 fetches even though it names an address, and so are addresses
  // with a wrong scheme or a line break. Those messages also show the address after normalization:
  // scheme and host are in lower case, http has become https, and the line break is escaped inside
  // quotes.
  const std::vector<Row> rows = {
      {"untrusted issuer, no address", Ek(other, other_key), std::nullopt,
       Code::kFailedPrecondition,
       prefix + "FailedPrecondition desc = reached a root certificate (CN=Other CA), but it's not "
                "on the expected root certs list",
       0},
      {"fetched issuer is an untrusted root", Ek(other, other_key, url), Der(other),
       Code::kFailedPrecondition,
       prefix + "FailedPrecondition desc = reached a root certificate (CN=Other CA), but it's not "
                "on the expected root certs list",
       1},
      {"issuer not served", Ek(other, other_key, url), std::nullopt, Code::kNotFound,
       prefix + "NotFound desc = failed to fetch next certificate in chain from " + url +
           ": unexpected HTTP status 404",
       1},
      {"served text is no certificate", Ek(other, other_key, url), "not a certificate",
       Code::kInternal,
       prefix + "Internal desc = failed to decode and parse next certificate in chain from " + url +
           ": rpc error: code = Internal desc = failed to parse certificate as PEM or DER: ",
       1},
      {"served PEM block is no certificate", Ek(other, other_key, url),
       vantle::rsa::EncodePem("CERTIFICATE", "junk"), Code::kInternal,
       prefix + "Internal desc = failed to decode and parse next certificate in chain from " + url +
           ": rpc error: code = Internal desc = failed to parse certificate as PEM: ",
       1},
      {"expired, issuer unknown", Ek(other, other_key, url, false, -60), std::nullopt,
       Code::kInternal,
       prefix + "Internal desc = unexpected certificate verification error: certificate has "
                "expired (subject: CN=EK)",
       0},
      {"expired, issued by the root", Ek(root, root_key, "", false, -60), std::nullopt,
       Code::kInternal,
       prefix + "Internal desc = unexpected certificate verification error: certificate has "
                "expired (subject: CN=EK)",
       0},
      {"decoy root named like the issuer, beside the real root", ek_named_issuer_only, Der(ca),
       Code::kOk, "", 1, Pem(decoy) + Pem(root)},
      {"decoy root alone", ek_named_issuer_only, std::nullopt, Code::kNotFound,
       prefix + "NotFound desc = failed to fetch next certificate in chain from " + url +
           ": unexpected HTTP status 404",
       1, Pem(decoy)},
      // An issuer that cannot be used leaves no chain, whatever its issuer.
      {"fetched issuer expired", Ek(expired_ca, ca_key, url), Der(expired_ca),
       Code::kFailedPrecondition,
       prefix + "FailedPrecondition desc = reached a root certificate (CN=Maker Root), but it's "
                "not on the expected root certs list",
       1},
      {"address of another scheme", Ek(other, other_key, "FTP://CA.test/x"), std::nullopt,
       Code::kInvalidArgument,
       prefix + "InvalidArgument desc = failed to fetch next certificate in chain from "
                "\"ftp://ca.test/x\": only https addresses are fetched",
       0},
      {"address with a line break", Ek(other, other_key, "HTTP://CA.test/a\nb"), std::nullopt,
       Code::kInvalidArgument,
       prefix + "InvalidArgument desc = failed to fetch next certificate in chain from "
                "\"https://ca.test/a\\nb\": only printable ASCII addresses are fetched",
       0},
  };
  for (const Row& row : rows) {
    // Bodies and roots are set anew for every row, so no row can pass thanks to an issuer or a
    // root left over from the one before.
    fetcher.bodies.clear();
    if (row.served) fetcher.bodies[url] = *row.served;
    policy.set_manufacturer_root_ca_certs_pem(row.roots.empty() ? Pem(root) : row.roots);
    const size_t before = fetcher.asked().size();
    auto got = Verify(Der(row.ek));
    if (row.code == Code::kOk) {
      EXPECT_FALSE(got.has_value()) << row.name << ": " << got->Text();
    } else if (!got.has_value()) {
      // Reports the row and goes on, so one unexpected success does not hide the results of the
      // remaining rows.
      ADD_FAILURE() << row.name << ": verified";
    } else {
      EXPECT_EQ(got->StatusCode(), static_cast<int>(row.code)) << row.name;
      // A message shorter than the expected prefix makes substr answer the whole message, which
      // then differs and fails the row without throwing.
      EXPECT_EQ(got->Message().substr(0, row.message.size()), row.message) << row.name;
    }
    EXPECT_EQ(fetcher.asked().size() - before, row.fetches) << row.name;
  }
  // Addresses come from certificates not yet trusted: none reaches the log raw.
  for (const CapturingLogger::Line& line : logger->Lines()) {
    // A line equal to its own escaped form had nothing left to escape. The check covers the lines
    // of every row above, including the one whose address holds a line break.
    EXPECT_EQ(line.message, quarnel::utils::EscapeControls(line.message));
  }
}

TEST_F(EkcertTest, HttpAddressesAreFetchedOverHttpsKeepingThePath) {
  const Key key = NewEcKey();
  const Cert intermediate =
      MakeCert({.common_name = "Intermediate", .key = key, .issuer = root, .issuer_key = root_key});
  // Served as PEM behind a block of another type.
  fetcher.bodies["https://ca.example.test/Certs/Inter.PEM"] =
      vantle::rsa::EncodePem("PUBLIC KEY", PublicDer(key)) + Pem(intermediate);
  // The fake matches addresses exactly, so this succeeds only if scheme and host are put in lower
  // case, http is replaced by https and the path keeps its capitals. Lower-casing the path as well
  // would lead to a 404.
  EXPECT_FALSE(Verify(Der(Ek(intermediate, key, "HTTP://CA.Example.TEST/Certs/Inter.PEM"))));
  EXPECT_EQ(fetcher.asked(), std::vector<std::string>{"https://ca.example.test/Certs/Inter.PEM"});
  // The logged address is already in lower case but still has its http scheme, so the line is
  // written between those two steps. Comparing the whole list also rules out any further line.
  EXPECT_EQ(logger->Lines(), (std::vector<CapturingLogger::Line>{
                                 {LogLevel::kDebug,
                                  "cert at http://ca.example.test/Certs/Inter.PEM is using http "
                                  "scheme, forcing https",
                                  kModule}}));
}

TEST_F(EkcertTest, UnhandledCriticalExtensionsAreReportedOnceAndAccepted) {
  // The chain runs from the root through Top and Low to the endorsement-key certificate. Low and
  // the endorsement-key certificate carry the unknown critical extension, while Top does not.
  const Key top_key = NewEcKey(), low_key = NewEcKey();
  const Cert top =
      MakeCert({.common_name = "Top", .key = top_key, .issuer = root, .issuer_key = root_key});
  const Cert low = MakeCert({.common_name = "Low",
                             .key = low_key,
                             .issuer = top,
                             .issuer_key = top_key,
                             .issuer_url = "https://ca.test/top",
                             .unknown_critical = true});
  fetcher.bodies["https://ca.test/low"] = Der(low);
  fetcher.bodies["https://ca.test/top"] = Der(top);
  // The lower intermediate takes part in two verifications but is reported once.
  EXPECT_FALSE(Verify(Der(Ek(low, low_key, "https://ca.test/low", true))));
  // The warning names a certificate by its issuer, not its subject. The line with CN=Low is
  // therefore about the endorsement-key certificate, and the one with CN=Top is about Low.
  const std::string text =
      ") contains unhandled critical extensions, TODO we need to handle them: "
      "[1.3.6.1.4.1.55555.7]";
  // The list is compared in order: the endorsement-key certificate is reported first, then Low
  // once it takes part. A second report of either would make the list longer and fail the test.
  EXPECT_EQ(logger->Lines(), (std::vector<CapturingLogger::Line>{
                                 {LogLevel::kWarn, "certificate (issuer: CN=Low" + text, kModule},
                                 {LogLevel::kWarn, "certificate (issuer: CN=Top" + text, kModule},
                             }));
}

}  // namespace
}  // namespace ovex::iam::v1alpha2
