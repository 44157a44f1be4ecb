// The scripted peer as the end-to-end tests use it: a TLS server started as a separate process,
// reached through the program's own dialer with a token; answers, headers, stream items and
// statuses come from the scenario, and every call is recorded with its metadata.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/cli_configv2/config.h"
#include "common/connection/dial.h"
#include "quarnel/gentest/fixture.grpc.pb.h"
#include "runtime/utils/text.h"
#include "testing/https_stub.h"
#include "testing/process.h"

namespace {

namespace fs = std::filesystem;

// Runs one scenario from start to end over one connection. The calls are made one after another,
// and the checks of the record at the end go by position, so adding or moving a call shifts the
// indices used there.
TEST(GrpcPeerTest, AnswersFromTheScenarioAndRecordsCalls) {
  const fs::path dir = fs::temp_directory_path() / ("peer_test." + std::to_string(getpid()));
  fs::create_directories(dir);
  ASSERT_TRUE(vantle::testing::MakeCertificates(dir.string()));
  // Goes into the scenario as Base64 and must come back as the last item of the WatchProbes
  // stream, after the two written as JSON.
  quarnel::gentest::WatchProbesResponse raw;
  raw.set_resume_token("raw");
  quarnel::gentest::ListProbesResponse from_file;
  from_file.set_next_page_token("file");
  const fs::path page_file = dir / "page";
  // The temporary stream closes at the end of this statement, so the page is complete on disk
  // before the peer starts. The peer reads a rawfile while it parses the scenario, not when the
  // call comes.
  std::ofstream(page_file, std::ios::binary) << from_file.SerializeAsString();
  auto peer = vantle::testing::PeerProcess::Start(GRPC_PEER_PATH, dir.string(),
                                                  R"(# two answers for GetProbe, one stream
call /quarnel.gentest.ProbeService/GetProbe
header x-answer: first
item {"name": "projects/p/regions/r/probes/a", "count": 3}
call /quarnel.gentest.ProbeService/GetProbe
status 5 probe is gone
call /quarnel.gentest.ProbeService/WatchProbes
item {"probeChanges": [{"removed": {"name": "projects/p/regions/r/probes/a"}}]}
item {"resumeToken": "t"}
raw )" + quarnel::utils::Base64Encode(raw.SerializeAsString()) +
                                                      R"(
trailer x-end: yes
# pages that move on, then one from a file, recorded without its requests
call /quarnel.gentest.ProbeService/ListProbes
repeat 2
item {"nextPageToken": "t{call}", "prevPageToken": "{call}{call}"}
call /quarnel.gentest.ProbeService/ListProbes
unrecorded
rawfile )" + page_file.string() + R"(
# an answer that waits for a file of the test's
call /quarnel.gentest.ProbeService/Ping
await )" + (dir / "go").string() + R"(
item {"name": "pong"}
)",
                                                  /*tls=*/true);
  ASSERT_NE(peer, nullptr);
  const int port = peer->port();

  setenv("PLX_VANTLE_CONFIG", (dir / "config.json").c_str(), 1);
  std::ostringstream warnings;
  ovex::cli_configv2::ResetForTesting(&warnings);
  quarnel::clipb::DialOptions options;
  options.service_name = "sentrel";
  options.token = "tok";
  options.endpoint = "localhost:" + std::to_string(port);
  options.ca_cert_file = (dir / "ca.crt").string();
  auto conn = vantle::connection::MakeGrpcConn(options, {});
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto stub = quarnel::gentest::ProbeService::NewStub(conn->channel);
  // Run on a fresh context for each call, since a gRPC client context serves only one. The lambda
  // returns void because ASSERT_TRUE leaves the function it stands in with a plain return.
  auto call_context = [&](grpc::ClientContext& ctx) {
    auto metadata = conn->CallMetadata();
    ASSERT_TRUE(metadata.ok());
    for (const auto& [k, v] : *metadata) ctx.AddMetadata(k, v);
  };

  quarnel::gentest::GetProbeRequest request;
  request.set_name("projects/p/regions/r/probes/a");
  quarnel::gentest::Probe probe;
  {
    grpc::ClientContext ctx;
    call_context(ctx);
    ASSERT_TRUE(stub->GetProbe(&ctx, request, &probe).ok());
    EXPECT_EQ(probe.count(), 3);
    auto header = ctx.GetServerInitialMetadata().find("x-answer");
    ASSERT_NE(header, ctx.GetServerInitialMetadata().end());
    // The metadata value is a view without a terminating null, so the string is built from its
    // pointer and size.
    EXPECT_EQ(std::string(header->second.data(), header->second.size()), "first");
  }
  for (int i = 0; i < 2; ++i) {  // the last block repeats
    grpc::ClientContext ctx;
    call_context(ctx);
    grpc::Status status = stub->GetProbe(&ctx, request, &probe);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "probe is gone");
  }
  {
    grpc::ClientContext ctx;
    call_context(ctx);
    auto reader = stub->WatchProbes(&ctx, {});
    quarnel::gentest::WatchProbesResponse item;
    std::vector<std::string> seen;
    // Read() turns false when the stream has ended; Finish() then gives the status, and only after
    // it may the trailing metadata be read. An item without probe changes is noted by its resume
    // token.
    while (reader->Read(&item)) {
      seen.push_back(item.probe_changes_size() ? item.probe_changes(0).removed().name()
                                               : item.resume_token());
    }
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(seen, (std::vector<std::string>{"projects/p/regions/r/probes/a", "t", "raw"}));
    EXPECT_EQ(ctx.GetServerTrailingMetadata().count("x-end"), 1u);
  }
  {
    grpc::ClientContext ctx;
    call_context(ctx);
    // The scenario has no block for this method, so the peer answers with its fallback status. The
    // call is still recorded.
    EXPECT_EQ(stub->CreateProbe(&ctx, {}, &probe).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  std::vector<std::string> pages;
  for (int i = 0; i < 4; ++i) {  // the block from the file repeats
    grpc::ClientContext ctx;
    call_context(ctx);
    quarnel::gentest::ListProbesRequest list;
    // Tells the four calls apart in the record.
    list.set_page_size(i);
    quarnel::gentest::ListProbesResponse page;
    ASSERT_TRUE(stub->ListProbes(&ctx, list, &page).ok());
    pages.push_back(page.next_page_token() + "/" + page.prev_page_token());
  }
  // The first block answers calls 1 and 2, and its placeholder becomes the call's number in six
  // digits, as long as "{call}" itself, so the lengths inside the encoded message still hold. The
  // second block answers call 3, and call 4 too because the last block repeats.
  EXPECT_EQ(pages, (std::vector<std::string>{"t000001/000001000001", "t000002/000002000002",
                                             "file/", "file/"}));

  // No answer comes before the file does; then it comes.
  for (const bool go : {false, true}) {
    // An empty file is enough, since the peer looks only for its existence, every 10 ms.
    if (go) std::ofstream(dir / "go") << "";
    grpc::ClientContext ctx;
    call_context(ctx);
    // Without the file the peer would wait on, so the deadline is what ends the first call. The
    // second has none and ends with the answer.
    if (!go) ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
    quarnel::gentest::GetProbeRequest pong;
    const grpc::Status status = stub->Ping(&ctx, request, &pong);
    EXPECT_EQ(status.error_code(), go ? grpc::StatusCode::OK : grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(pong.name(), go ? "pong" : "");
  }

  std::vector<nlohmann::json> calls;
  EXPECT_TRUE(peer->Stop(&calls));
  // Three GetProbe calls (0 to 2), WatchProbes (3), CreateProbe (4), four ListProbes (5 to 8) and
  // two Ping (9 and 10), the one that ran out of time included. Fatal on a mismatch, because the
  // lines below index into the list.
  ASSERT_EQ(calls.size(), 11u);
  EXPECT_EQ(calls[0]["method"], "/quarnel.gentest.ProbeService/GetProbe");
  EXPECT_EQ(calls[0]["metadata"]["authorization"], "Bearer tok");
  EXPECT_EQ(calls[0]["requests"][0]["name"], "projects/p/regions/r/probes/a");
  EXPECT_EQ(calls[3]["method"], "/quarnel.gentest.ProbeService/WatchProbes");
  // The second ListProbes call, made with i = 1.
  EXPECT_EQ(calls[6]["requests"], nlohmann::json::parse(R"([{"pageSize": 1}])"));
  EXPECT_EQ(calls[7]["method"], "/quarnel.gentest.ProbeService/ListProbes");
  // The third ListProbes call is the first that the unrecorded block answers: its method is kept
  // and its request left out.
  EXPECT_EQ(calls[7]["requests"], nlohmann::json::array());

  unsetenv("PLX_VANTLE_CONFIG");
  // The stream handed over earlier is local to this test, so null takes its place before it is
  // destroyed.
  ovex::cli_configv2::ResetForTesting(nullptr);
  fs::remove_all(dir);
}

}  // namespace
