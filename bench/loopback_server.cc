// loopback_server: the ProbeService of ovex.sentrel.v1alpha2 on 127.0.0.1 for bench/loopback.sh.
//
//   loopback_server PORT_FILE TOTAL PAGE [CERT_FILE KEY_FILE]
//
// GetProbe answers any name with a fully populated probe of that name. ListProbes serves TOTAL
// such probes in pages of at most PAGE (fewer when the request asks for fewer), with offset page
// tokens. A page is put together from bytes encoded once at start-up plus each probe's own name,
// so that the server costs next to nothing beside the client it is measured with and holds no
// page in memory between calls. The chosen port is written to PORT_FILE once the server listens;
// with CERT_FILE and KEY_FILE it speaks TLS. SIGTERM or SIGINT stops it.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <charconv>
#include <iostream>
#include <string>
#include <string_view>

#include "sentrel/proto/v1alpha2/probe_service.grpc.pb.h"
#include "testing/grpc_peer/serve.h"

namespace {

namespace pb = google::protobuf;
namespace sentrel = ovex::sentrel::v1alpha2;

// The whole of `text` as a decimal count (not negative, within 64 bits).
bool Count(std::string_view text, int64_t* value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && ptr == end && *value >= 0;
}

// Every field a deployed probe typically has filled in, so that printing it costs what printing
// a real one costs. The name and the display name are set per probe.
constexpr char kProbeTemplate[] = R"({
  "metadata": {
    "createTime": "2024-03-01T10:00:00Z", "updateTime": "2024-06-12T08:30:15.250Z",
    "uuid": "0c6f7a52-3f8e-4d6b-9b1e-6d2f4b7c9a10", "tags": ["edge", "fleet-7"],
    "labels": {"site": "warehouse-12", "tier": "gold"}, "generation": "14",
    "resourceVersion": "88231"
  },
  "spec": {
    "probeGroup": "projects/a/probeGroups/warehouses", "enabled": true,
    "primaryLocation": {
      "address": {"postalCode": "10115", "countryCode": "DE", "continent": "Europe",
                  "country": "Germany", "adminArea1": "Berlin", "streetAddress": "Invalidenstr. 1"},
      "coordinates": {"latitude": 52.5314, "longitude": 13.3846}, "accuracy": 25
    },
    "locationDiscovery": {"type": "PREFER_PRIMARY", "requiredAccuracy": 1000},
    "contactInfo": {"fullName": "Site Operator", "email": "ops@example.com"},
    "activation": {"type": "INDIVIDUAL_TOKEN"},
    "agentType": "HARDWARE_AGENT",
    "targetServers": {"icmpTarget": {"enabled": true}, "udpTarget": {"enabled": true, "port": 5001},
                      "speedTestTarget": {"enabled": true, "tcpPort": 8080}},
    "probingInterfaces": ["eth0", "wlan0"]
  },
  "status": {
    "externalIpAddressV4": "198.51.100.23", "externalIpAddressV6": "2001:db8::23",
    "externalHostname": "probe-23.example.net",
    "asInfo": {"asn": "AS64500", "name": "Example Transit", "domain": "example.net",
               "routes": ["198.51.100.0/24"], "asnType": "isp"},
    "activeLocation": {
      "address": {"postalCode": "10115", "countryCode": "DE", "continent": "Europe",
                  "country": "Germany", "adminArea1": "Berlin"},
      "coordinates": {"latitude": 52.5314, "longitude": 13.3846}, "accuracy": 25
    },
    "softwareVersion": {"version": "2.14.3", "commitId": "9f1c2ab", "buildDate": "2024-05-30"},
    "systemInfo": {"manufacturer": "Example Devices", "model": "EX-200", "serialNumber": "SN-0042",
                   "architecture": "arm64", "hostName": "probe-23",
                   "os": {"name": "Linux", "version": "6.1", "kernel": "6.1.0-18-arm64"}},
    "activation": {"status": "ACTIVE", "serviceAccount": "projects/a/regions/r/serviceAccounts/probe-23"},
    "connection": "ONLINE", "connectionStatusChangeTime": "2024-06-12T08:30:00Z",
    "bandwidth": {"uploadMbps": 48.5, "downloadMbps": 310.25, "testServer": "speed.example.net",
                  "serverIpAddress": "203.0.113.9", "lastReported": "2024-06-12T08:00:00Z"},
    "networkInterfaces": {
      "eth0": {"interfaceName": "eth0", "ipAddressV4": ["192.0.2.23"],
               "externalIpAddressV4": ["198.51.100.23"], "hasV4DefaultRoute": true,
               "hasBestV4DefaultRoute": true, "interfaceType": "ETHERNET", "ifIndex": 2},
      "wlan0": {"interfaceName": "wlan0", "ipAddressV4": ["192.0.2.123"], "ifIndex": 3}
    },
    "agentType": "HARDWARE_AGENT"
  }
})";

class ProbeService final : public sentrel::ProbeService::WithRawCallbackMethod_ListProbes<
                               sentrel::ProbeService::CallbackService> {
 public:
  ProbeService(sentrel::Probe probe, int64_t total, int64_t page)
      : template_(std::move(probe)), total_(total), page_(page) {
    // The part of every probe that is the same: all but its name and display name.
    sentrel::Probe shared = template_;
    shared.clear_name();
    shared.clear_display_name();
    shared_bytes_ = shared.SerializeAsString();
  }

  grpc::ServerUnaryReactor* GetProbe(grpc::CallbackServerContext* ctx,
                                     const sentrel::GetProbeRequest* request,
                                     sentrel::Probe* response) override {
    *response = template_;
    response->set_name(request->name());
    response->set_display_name(request->name());
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerUnaryReactor* ListProbes(grpc::CallbackServerContext* ctx,
                                       const grpc::ByteBuffer* request_bytes,
                                       grpc::ByteBuffer* response_bytes) override {
    auto* reactor = ctx->DefaultReactor();
    sentrel::ListProbesRequest request;
    std::vector<grpc::Slice> slices;
    std::string raw;
    if (request_bytes->Dump(&slices).ok()) {
      for (const auto& s : slices) raw.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    int64_t offset = 0;
    if (!request.ParseFromString(raw) || !Offset(request.page_token(), &offset)) {
      reactor->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad request"));
      return reactor;
    }
    const int64_t size =
        request.page_size() > 0 ? std::min<int64_t>(request.page_size(), page_) : page_;
    const int64_t end = std::min(total_, offset + size);
    std::string bytes;
    {
      pb::io::StringOutputStream stream(&bytes);
      pb::io::CodedOutputStream out(&stream);
      sentrel::Probe own;
      for (int64_t i = offset; i < end; ++i) {
        own.set_name(request.parent().empty() || request.parent() == "projects/-/regions/-"
                         ? "projects/a/regions/r/probes/p" + std::to_string(i)
                         : request.parent() + "/probes/p" + std::to_string(i));
        own.set_display_name("Probe " + std::to_string(i));
        const std::string head = own.SerializeAsString();
        // Two encodings of one message type side by side decode as their merge.
        out.WriteTag(pb::internal::WireFormatLite::MakeTag(
            sentrel::ListProbesResponse::kProbesFieldNumber,
            pb::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
        out.WriteVarint32(static_cast<uint32_t>(head.size() + shared_bytes_.size()));
        out.WriteString(head);
        out.WriteString(shared_bytes_);
      }
      sentrel::ListProbesResponse tokens;
      if (end < total_) tokens.set_next_page_token("r.e.O." + std::to_string(end));
      if (offset > 0) tokens.set_prev_page_token("l.i.O." + std::to_string(offset));
      tokens.set_current_offset(static_cast<int32_t>(offset));
      tokens.set_total_results_count(static_cast<int32_t>(total_));
      out.WriteString(tokens.SerializeAsString());
    }
    grpc::Slice slice(std::move(bytes));
    *response_bytes = grpc::ByteBuffer(&slice, 1);
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  // The offset an offset page token names; an absent token is the start.
  static bool Offset(std::string_view token, int64_t* offset) {
    if (token.empty()) return true;
    return token.substr(0, 6) == "r.e.O." && Count(token.substr(6), offset);
  }

  sentrel::Probe template_;
  std::string shared_bytes_;
  int64_t total_, page_;
};

}  // namespace

int main(int argc, char** argv) {
  int64_t total = 0, page = 0;
  if ((argc != 4 && argc != 6) || !Count(argv[2], &total) || !Count(argv[3], &page) || page == 0) {
    std::cerr << "usage: loopback_server PORT_FILE TOTAL PAGE [CERT_FILE KEY_FILE]\n";
    return 2;
  }
  sentrel::Probe probe;
  if (auto status = pb::util::JsonStringToMessage(kProbeTemplate, &probe); !status.ok()) {
    std::cerr << "loopback_server: probe template: " << status.ToString() << "\n";
    return 2;
  }
  ProbeService service(std::move(probe), total, page);
  return vantle::testing::ServeUntilStopped(
      "loopback_server", [&service](grpc::ServerBuilder& b) { b.RegisterService(&service); },
      argv[1], argc == 6 ? argv[4] : "", argc == 6 ? argv[5] : "");
}
