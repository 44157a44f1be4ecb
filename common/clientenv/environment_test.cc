// Addresses, TLS records and switches of the services of an environment; trusted certificates.
#include "common/clientenv/environment.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/platform/files.h"
#include "testing/https_stub.h"

namespace ovex::environment::client {
namespace {

ClientEnvironment Env(const std::string& text) {
  ClientEnvironment env;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &env)) << text;
  return env;
}

TEST(EnvironmentTest, Addresses) {
  const auto plain = Env("default_domain: 'example.test'");
  EXPECT_EQ(GetEndpoint(plain, "sentrel"), "sentrel.example.test:443");
  const auto entry =
      Env("default_domain: 'example.test' endpoint_configs {key: 'sentrel' value {endpoint: "
          "'10.0.0.5:8443'}}"
          " endpoint_configs {key: 'audit' value {tls_config {server_name: 'x'}}}"
          " endpoint_configs {key: 'audit.eu1' value {endpoint: 'eu:1'}}");
  EXPECT_EQ(GetEndpoint(entry, "sentrel"), "10.0.0.5:8443");
  EXPECT_EQ(GetEndpoint(entry, "audit"), "audit.example.test:443");
  EXPECT_EQ(GetTlsConfig(entry, "audit").server_name(), "x");
  EXPECT_EQ(GetEndpoint(Env(""), "sentrel"), "");
  EXPECT_EQ(GetLocalKsServiceEndpoint(Env("ks_service_suffix: '.local'"), "audit"),
            "audit.local:443");
  EXPECT_EQ(GetLocalKsServiceEndpoint(Env(""), "audit"), "audit-service:443");
  EXPECT_EQ(GetRegionalEndpoint(plain, "audit", "eu1", "eu1.example.test"),
            "audit.eu1.example.test:443");
  EXPECT_EQ(GetRegionalEndpoint(entry, "audit", "eu1", "x"), "eu:1");
  EXPECT_EQ(GetRegionalEndpoint(entry, "sentrel", "us", ""), "sentrel.:443");
}

TEST(EnvironmentTest, RecordsAndDefaults) {
  const auto env =
      Env("default_tls {insecure_skip_verify: true} default_grpc_options {with_block: true}");
  EXPECT_TRUE(GetTlsConfig(env, "any").insecure_skip_verify());
  EXPECT_TRUE(GetGrpcOptsConfig(env, "any").with_block());
  // The local endpoint keeps verification on when no entry says otherwise.
  EXPECT_FALSE(GetLocalKsTlsConfig(env, "any").insecure_skip_verify());
  const auto bare = GetEndpointConfig(Env("default_domain: 'd'"), "s");
  EXPECT_FALSE(bare.tls_config().disable());
  EXPECT_FALSE(bare.tls_config().insecure_skip_verify());
  EXPECT_FALSE(bare.grpc_options().with_keep_alive());
  EXPECT_EQ(bare.endpoint(), "s.d:443");
  EXPECT_EQ(MakeDefaultAuthProvider().client_id(), "Qw7ZrT2mLpX9vBn4Ks8JdHy3Gc6Ef5Ua");
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The store is read once per process, from the places the variables name: ctest gives this test
// a process of its own, and a run of the whole suite in one process skips it where another test
// read the store first.
TEST(EnvironmentTest, TheSystemStoreHoldsEachCertificateOnce) {
  if (SystemStoreReadsForTesting() != 0) GTEST_SKIP() << "the store was read already";
  const auto dir =
      std::filesystem::temp_directory_path() / ("env-store." + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "certs");
  ASSERT_TRUE(vantle::testing::MakeCertificates(dir.string()));
  auto ca = vantle::platform::ReadFileOrError((dir / "ca.crt").string());
  ASSERT_TRUE(ca.ok());
  // A bundle and a folder holding the same certificate, as the system's store does.
  std::ofstream(dir / "bundle.crt") << *ca << *ca;
  std::ofstream(dir / "certs" / "ca.pem") << *ca;
  std::filesystem::create_symlink(dir / "certs" / "ca.pem", dir / "certs" / "1a2b3c4d.0");
  setenv("SSL_CERT_FILE", (dir / "bundle.crt").c_str(), 1);
  setenv("SSL_CERT_DIR", (dir / "certs").c_str(), 1);
  auto pool = NewTlsCaPool(TLSConfig());
  ASSERT_TRUE(pool.ok());
  const std::string body = ca->substr(0, ca->find("-----END CERTIFICATE-----"));
  EXPECT_EQ(Count(*pool, body), 1u);
  TLSConfig tls;
  tls.set_ca_cert_file((dir / "bundle.crt").string());
  auto with_file = NewTlsCaPool(tls);
  ASSERT_TRUE(with_file.ok());
  EXPECT_EQ(*with_file, *pool);
  // The variables name a folder that is removed below: neither a test run after this one in the
  // same process nor a program that it starts is pointed at it.
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  std::filesystem::remove_all(dir);
}

TEST(EnvironmentTest, CaPool) {
  TLSConfig tls;
  tls.set_ca_cert_file("/nonexistent/ca.pem");
  auto missing = NewTlsCaPool(tls);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("/nonexistent/ca.pem"), std::string::npos);
  // Only blocks that hold a certificate are trusted; one that does not is no reason to drop
  // the ones after it.
  const auto dir =
      std::filesystem::temp_directory_path() / ("env-test." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(vantle::testing::MakeCertificates(dir.string()));
  auto ca = vantle::platform::ReadFileOrError((dir / "ca.crt").string());
  ASSERT_TRUE(ca.ok());
  const std::string file = (dir / "mixed.pem").string();
  std::ofstream(file)
      << "junk\n-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n"
      << *ca;
  tls.set_ca_cert_file(file);
  auto pool = NewTlsCaPool(tls);
  ASSERT_TRUE(pool.ok());
  const std::string body = ca->substr(0, ca->find("-----END CERTIFICATE-----"));
  EXPECT_NE(pool->find(body), std::string::npos);
  EXPECT_EQ(pool->find("bm90IGEgY2VydA=="), std::string::npos);
  EXPECT_EQ(pool->find("junk"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// The store is read within its bound and the deadline of the dial that reads it: a bundle that
// cannot be is a store that gives nothing, and a file of the folders that cannot be is left out;
// each is said, for the identity provider's refusals.
TEST(EnvironmentTest, TheSystemStoreIsReadWithinItsBoundAndDeadline) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("env-bound." + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "certs");
  ASSERT_TRUE(vantle::testing::MakeCertificates(dir.string()));
  const std::string ca = *vantle::platform::ReadFileOrError((dir / "ca.crt").string());
  std::filesystem::copy_file(dir / "ca.crt", dir / "certs" / "ca.pem");
  // A certificate followed by enough nothing to pass the bound, taking no room.
  const auto past_the_bound = [&ca](const std::filesystem::path& file) {
    std::ofstream(file) << ca;
    std::filesystem::resize_file(file, 17 << 20);
  };
  const auto huge = dir / "huge.pem";
  past_the_bound(huge);
  std::filesystem::create_directories(dir / "cut");
  std::filesystem::copy_file(dir / "ca.crt", dir / "cut" / "ca.pem");
  past_the_bound(dir / "cut" / "huge.pem");
  const auto fifo = dir / "bundle.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string past = ": the file holds more than 16 MiB";
  struct Case {
    std::string what, file, folders;
    bool trusted;     // the CA is in the store
    std::string cut;  // what the read of the file cut short said, or empty
    bool bundle_cut;
    std::string unread;  // why SSL_CERT_FILE's bundle could not be read
  };
  for (const Case& c : std::vector<Case>{
           {"a folder's file past the bound beside the CA", "", (dir / "cut").string(), true,
            "read " + (dir / "cut" / "huge.pem").string() + past, false, ""},
           {"a bundle past the bound beside a folder", huge.string(), (dir / "certs").string(),
            false, "read " + huge.string() + past, true, ""},
           {"a device without end", "/dev/zero", (dir / "certs").string(), false,
            "read /dev/zero" + past, true, ""},
           {"a FIFO nobody writes", fifo.string(), (dir / "certs").string(), false,
            "read " + fifo.string() + ": context deadline exceeded", true, ""},
           {"a bundle that is not there, beside a folder", (dir / "none.pem").string(),
            (dir / "certs").string(), true, "", false, "No such file or directory"},
       }) {
    SCOPED_TRACE(c.what);
    const auto [pool, sources] = ReadSystemStoreForTesting(
        c.file, c.folders, std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    EXPECT_EQ(pool.find(ca.substr(0, ca.find("-----END"))) != std::string::npos, c.trusted);
    EXPECT_EQ(sources.cut, c.cut);
    EXPECT_EQ(sources.bundle_cut, c.bundle_cut);
    EXPECT_EQ(sources.file_unread, c.unread);
  }
  std::filesystem::remove_all(dir);
}

// The transport stops at the first block it cannot read, so the certificates after it are not
// trusted by the calls, and must not be by anything else either.
TEST(EnvironmentTest, TheTransportReadsTheCertificatesBeforeABlockThatDoesNotParse) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("env-prefix." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(vantle::testing::MakeCertificates(dir.string()));
  const std::string ca = *vantle::platform::ReadFileOrError((dir / "ca.crt").string());
  const std::string server = *vantle::platform::ReadFileOrError((dir / "server.crt").string());
  const std::string bad =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string what, pool, read;
  };
  for (const Case& c : std::vector<Case>{
           {"none", "", ""},
           {"all read", ca + server, ca + server},
           {"a damaged last block", ca + server + bad, ca + server},
           {"a damaged block between", ca + bad + server, ca},
           {"a damaged first block", bad + ca, ""},
       }) {
    EXPECT_EQ(CertificatesTheTransportReads(c.pool), c.read) << c.what;
  }
  std::filesystem::remove_all(dir);
}

TEST(EnvironmentTest, TheSystemStoreIsReadOncePerProcess) {
  auto first = NewTlsCaPool(TLSConfig());
  ASSERT_TRUE(first.ok());
  TLSConfig other;
  other.set_insecure_skip_verify(true);
  for (int dial = 0; dial < 3; ++dial) {
    auto again = NewTlsCaPool(other);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
  }
  EXPECT_EQ(SystemStoreReadsForTesting(), 1);
}

}  // namespace
}  // namespace ovex::environment::client
