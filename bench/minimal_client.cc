// The floor bench/loopback.sh and bench/far_server.sh measure vantle-sentrel against: the
// generated stubs of ovex.sentrel.v1alpha2 making the calls the program makes, with the same
// request, deadline and transport and gRPC's default channel settings, printing each probe as one
// line of protobuf JSON as `-o json` does, and writing a capture's bytes to the standard output.
//
//   loopback_minimal_client get ADDRESS NAME [CA_FILE TOKEN]
//   loopback_minimal_client list ADDRESS [CA_FILE TOKEN]
//   loopback_minimal_client pcap ADDRESS PROBE [CA_FILE TOKEN]
//
// `get` fetches one probe in the basic view; `list` pages through every probe of every project
// and region (the loopback server's first page has no previous token, so the program prints no
// footer either); `pcap` streams the capture of a probe from its agent, as
// `get-pcap-file-from-agent` does. With CA_FILE (the certificates it trusts) and TOKEN it speaks
// TLS to "localhost" and sends the token as a bearer token.
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "sentrel/proto/v1alpha2/pcap_service.grpc.pb.h"
#include "sentrel/proto/v1alpha2/probe_service.grpc.pb.h"

namespace {

namespace pb = google::protobuf;
namespace sentrel = ovex::sentrel::v1alpha2;

constexpr auto kTimeout = std::chrono::seconds(10);  // the program's default --timeout

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Prepare(grpc::ClientContext& ctx, const std::string& token) {
  ctx.set_deadline(std::chrono::system_clock::now() + kTimeout);
  if (!token.empty()) ctx.AddMetadata("authorization", "Bearer " + token);
}

bool Print(const pb::Message& message) {
  std::string json;
  if (!pb::util::MessageToJsonString(message, &json).ok()) return false;
  json += '\n';
  return std::fwrite(json.data(), 1, json.size(), stdout) == json.size();
}

int Fail(const grpc::Status& status) {
  std::cerr << "request failed: " << status.error_message() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int base = mode == "list" ? 3 : 4;
  if ((mode != "get" && mode != "list" && mode != "pcap") || (argc != base && argc != base + 2)) {
    std::cerr << "usage: loopback_minimal_client get ADDRESS NAME [CA_FILE TOKEN]\n"
                 "       loopback_minimal_client list ADDRESS [CA_FILE TOKEN]\n"
                 "       loopback_minimal_client pcap ADDRESS PROBE [CA_FILE TOKEN]\n";
    return 2;
  }
  std::shared_ptr<grpc::ChannelCredentials> transport = grpc::InsecureChannelCredentials();
  std::string token;
  grpc::ChannelArguments args;
  if (argc == base + 2) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ReadAll(argv[base]);
    transport = grpc::SslCredentials(tls);
    token = argv[base + 1];
    args.SetSslTargetNameOverride("localhost");
  }
  auto channel = grpc::CreateCustomChannel(argv[2], transport, args);

  if (mode == "pcap") {
    auto pcap = sentrel::PcapService::NewStub(channel);
    sentrel::GetPcapFileFromAgentRequest request;
    request.set_name(argv[3]);
    grpc::ClientContext ctx;
    Prepare(ctx, token);
    auto reader = pcap->GetPcapFileFromAgent(&ctx, request);
    sentrel::GetPcapResponse chunk;
    while (reader->Read(&chunk)) {
      const std::string& bytes = chunk.pcap_bytes();
      if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) return 1;
    }
    if (auto status = reader->Finish(); !status.ok()) return Fail(status);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  auto stub = sentrel::ProbeService::NewStub(channel);
  if (mode == "get") {
    sentrel::GetProbeRequest request;
    request.set_name(argv[3]);
    request.set_view(quarnel::view::BASIC);
    sentrel::Probe probe;
    grpc::ClientContext ctx;
    Prepare(ctx, token);
    if (auto status = stub->GetProbe(&ctx, request, &probe); !status.ok()) return Fail(status);
    return Print(probe) ? 0 : 1;
  }

  sentrel::ListProbesRequest request;
  request.set_parent("projects/-/regions/-");
  request.set_view(quarnel::view::BASIC);
  sentrel::ListProbesResponse page;
  do {
    grpc::ClientContext ctx;
    Prepare(ctx, token);
    page.Clear();
    if (auto status = stub->ListProbes(&ctx, request, &page); !status.ok()) return Fail(status);
    for (const sentrel::Probe& probe : page.probes()) {
      if (!Print(probe)) return 1;
    }
    request.set_page_token(page.next_page_token());
  } while (!page.next_page_token().empty());
  return std::fflush(stdout) == 0 ? 0 : 1;
}
