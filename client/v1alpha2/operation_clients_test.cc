// The clients of the Sentrel operation services (agent logs, packet captures, activation, the
// on-demand tests, hop tracing, HTTP metrics and the probe environment) as the client registry
// describes them, each method called on the scripted peer; and the names their handles extract.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/client/registry.h"
#include "schemas.h"
#include "testing/client_table.h"

namespace {

using vantle::testing::MethodRow;

// Ends in a dot, so a message or service name can be appended directly; a leading "/" then gives
// the path the registry is searched by, such as "/ovex.sentrel.v1alpha2.PcapService".
const std::string kPkg = "ovex.sentrel.v1alpha2.";
const std::string kEmpty = "google.protobuf.Empty";
// The quotes are part of the value, so it drops into a JSON text as a complete string. Being a
// std::string, it also lets the raw literals around it be joined with +.
const std::string kProbe = R"("projects/p1/regions/eu/probes/pr1")";
const std::string kInterval =
    R"({"endTime": "2024-01-02T03:04:05Z", "startTime": "2024-01-01T00:00:00Z"})";

// The operation services, each with the rows of its methods in the schema's order.
struct Service {
  // The bare service name, without package or slash; both tests add these before they use it.
  std::string name;
  std::vector<MethodRow> rows;
};

// Thirteen services with 25 methods in all, built afresh on each call. The second test takes only
// the service names from here and gets the methods from the registry, so a service left out of
// this table is covered by neither test.
std::vector<Service> Services() {
  // The whole request of the methods that need nothing but a probe, shared by their rows.
  const std::string name = R"({"name": )" + kProbe + "}";
  // Rows are filled by position: method name, the same name with a lower-case start, four flags,
  // the response's full type name and the request as JSON. The requests follow protobuf's JSON
  // mapping, so bytes such as a log payload are written in base64 and durations like "0.100s". A
  // false after the request stands on the rows of methods that are not bound to a probe through
  // `name`, for example those that carry it in `probe` or `probeName`; bound methods leave it out.
  return {
      {"AgentLogService",
       {{"ReportAgentLog", "reportAgentLog", false, false, false, false, kEmpty,
         R"({"name": )" + kProbe +
             R"(, "logEntries": [{"Time": "2024-01-02T03:04:05Z", "level": "InfoLevel",
                 "payload": "aGk="}, {}]})"},
        {"GetAgentLogs", "getAgentLogs", true, false, false, false, kPkg + "GetAgentLogsResponse",
         R"({"probe": )" + kProbe + R"(, "interval": )" + kInterval +
             R"(, "logLevel": "debug", "pageSize": 100, "pageToken": "t1"})",
         false}}},
      {"PcapService",
       {{"ReportPcap", "reportPcap", false, false, false, false, kEmpty,
         R"({"name": )" + kProbe +
             R"(, "filter": "port 53", "startTime": "2024-01-01T00:00:00Z",
                 "pcapBytes": "1MOyoQ=="})"},
        {"GetPcap", "getPcap", false, false, false, false, kPkg + "GetPcapResponse",
         R"({"probe": )" + kProbe + R"(, "interval": )" + kInterval + R"(, "pageSize": 2})", false},
        {"GetPcapFileFromAgent", "getPcapFileFromAgent", true, false, false, false,
         kPkg + "GetPcapResponse", name},
        {"GetPcapFileInfoFromAgent", "getPcapFileInfoFromAgent", false, false, false, false,
         kPkg + "GetPcapFileInfoFromAgentResponse", name},
        {"CheckPcapIsRunning", "checkPcapIsRunning", false, false, false, false,
         kPkg + "CheckPcapIsRunningResponse", name}}},
      // The activation stream has its descriptor but no call.
      {"ActivationService",
       {{"Activation", "activation", true, true, false, false, kPkg + "ActivationResponse", "{}",
         false, true},
        {"SendActivationInvitation", "sendActivationInvitation", false, false, false, false, kEmpty,
         name},
        {"ResetActivation", "resetActivation", false, false, false, false, kEmpty, name}}},
      {"PingTestService",
       {{"RunPingTest", "runPingTest", true, false, false, false, kPkg + "RunPingTestResponse",
         R"({"name": )" + kProbe +
             R"(, "destination": "192.0.2.1", "target": "projects/p1/probingTargets/t1",
                 "sizeBytes": 56, "count": 3, "interval": "0.100s", "echoTimeout": "2s",
                 "dontFragment": true, "ttl": 64, "outputFormat": "BOTH_TEXT_AND_JSON",
                 "ipVersion": "IPV6"})"}}},
      {"DNSQueryTestService",
       {{"RunDNSQueryTest", "runDNSQueryTest", false, false, false, false,
         kPkg + "RunDNSQueryTestResponse",
         R"({"name": )" + kProbe +
             R"(, "query": {"name": "example.com", "qtype": "AAAA", "qclass": "IN"},
                 "server": "192.0.2.53", "port": 5353, "tcp": true, "reverse": true,
                 "outputFormat": "JSON"})"}}},
      {"HTTPTestService",
       {{"RunHTTPTest", "runHTTPTest", false, false, false, false, kPkg + "RunHTTPTestResponse",
         R"({"name": )" + kProbe +
             R"(, "url": "https://example.com/", "requestHeaders": {"Accept": "*/*"},
                 "requestMethod": "POST", "timeout": "30s", "requestBody": "{}",
                 "authenticationMethod": "BASIC", "username": "u", "interfaceName": "eth0"})"}}},
      {"SpeedTestService",
       {{"RunSpeedTest", "runSpeedTest", true, false, false, false, kPkg + "RunSpeedTestResponse",
         R"({"name": )" + kProbe +
             R"(, "direction": "Upload", "probingSession": "s1", "probingTarget": "t1"})"}}},
      {"HopMonitorService",
       {{"RunHopMonitor", "runHopMonitor", true, false, false, false,
         kPkg + "RunHopMonitorResponse",
         R"({"name": )" + kProbe +
             R"(, "destination": "example.com", "attempts": 3, "mode": "UDP", "maxHops": 30})"}}},
      {"HopReportService",
       {{"ReportHops", "reportHops", false, false, false, false, kEmpty,
         R"({"name": )" + kProbe +
             R"(, "paths": [{"hops": ["10.0.0.1", "192.0.2.1"]}],
                 "hopStats": {"10.0.0.1": {"loss": {"packetsSent": 3}}},
                 "hopInfo": {"10.0.0.1": {"hopAsn": "64500"}}, "traceReason": "PERIODIC",
                 "time": "2024-01-02T03:04:05Z", "asInfo": {"name": "AS"}})"},
        {"GetHopReports", "getHopReports", false, false, false, false,
         kPkg + "GetHopReportsResponse",
         R"({"probe": )" + kProbe + R"(, "target": "t1", "interval": )" + kInterval + "}", false}}},
      {"HTTPMetricsService",
       {{"ReportHTTPMetrics", "reportHTTPMetrics", false, false, false, false, kEmpty,
         R"({"name": )" + kProbe +
             R"(, "httpStats": [{"dnsLookupTime": 1.5, "responseCode": 503,
                 "failedStage": "proxy_connect_failed"}]})"},
        {"GetHTTPMetrics", "getHTTPMetrics", false, false, false, false,
         kPkg + "GetHTTPMetricsResponse",
         R"({"probe": )" + kProbe + R"(, "interval": )" + kInterval + R"(, "pageToken": "t"})",
         false}}},
      {"GeoResolverService",
       {{"ResolveGeoIP", "resolveGeoIP", false, false, false, false, kPkg + "ResolveGeoIPResponse",
         R"({"name": )" + kProbe + R"(, "address": "192.0.2.1"})"},
        {"BulkResolveGeoIP", "bulkResolveGeoIP", false, false, false, false,
         kPkg + "BulkResolveGeoIPResponse",
         R"({"name": )" + kProbe + R"(, "address": ["192.0.2.1", "x"]})"},
        {"ResolveEnvironment", "resolveEnvironment", false, false, false, false,
         kPkg + "ResolveEnvironmentResponse",
         R"({"name": )" + kProbe +
             R"(, "address": "2001:db8::1", "wlans": [{}],
                 "deviceReportedCoordinates": {"latitude": 52.5, "longitude": 13.25},
                 "deviceReportedAccuracy": 12.5})"}}},
      {"NetworkInfoService",
       {{"GetNetworkInfo", "getNetworkInfo", false, false, false, false,
         kPkg + "GetNetworkInfoResponse",
         R"({"name": )" + kProbe + R"(, "outputFormat": "BOTH_TEXT_AND_JSON"})"}}},
      // Authorised by the probe's access token, not bound to the probe as a resource.
      {"ProbeHardwareService",
       {{"ProbeHardwareGet", "probeHardwareGet", false, false, false, false,
         kPkg + "ProbeHardwareGetResponse",
         R"({"probeName": )" + kProbe + R"(, "accessToken": "a1"})", false},
        {"ProbeHardwareUpdate", "probeHardwareUpdate", false, false, false, false,
         kPkg + "ProbeHardwareUpdateResponse",
         R"({"probeName": )" + kProbe + R"(, "serialNumber": "SN-1", "accessToken": "a1"})",
         false}}},
  };
}

// Hands each service's rows to the shared checker, which compares them with the registered client
// and makes the calls.
TEST(OperationClientsTest, EveryMethod) {
  // Both tests register the schemas before their first lookup, so either can run alone under a
  // filter.
  quarnel::generated::RegisterAll();
  for (const Service& service : Services()) {
    // The checks sit in a helper shared by all services, so the trace is what tells which service
    // a failure belongs to.
    SCOPED_TRACE(service.name);
    vantle::testing::CheckServiceClient("/" + kPkg + service.name, service.rows);
  }
}

// Every method bound to a probe names it in the request's `name`: the request handle finds that
// name, or an empty Probe name when the request has none; nothing else is extracted.
TEST(OperationClientsTest, ProbeNamesOfRequests) {
  quarnel::generated::RegisterAll();
  // Counts the methods that get past the skip below. Without it the test would pass without
  // checking anything if no method reported a resource.
  int bound = 0;
  for (const Service& service : Services()) {
    const auto* api = quarnel::client::FindApiDescriptor("/" + kPkg + service.name);
    // Stops the test here, because the next line dereferences the pointer. The name is streamed by
    // hand since no trace is in scope yet.
    ASSERT_NE(api, nullptr) << service.name;
    for (const quarnel::client::MethodDescriptor* m : api->AllMethodDescriptors()) {
      // Leaves out methods such as GetPcap, whose request names its probe in `probe` instead of
      // `name`.
      if (!m->HasResource()) continue;
      SCOPED_TRACE(m->GetFullMethodName());
      ++bound;
      EXPECT_EQ(m->GetResourceDescriptor()->GetResourceTypeName().singular, "Probe");
      const auto& handle = m->GetClientMsgReflectHandle();
      auto request = m->NewEmptyClientMsg();
      // A present but unspecified name differs from no value at all: the handle knows that this
      // request type carries a name, even while the field is blank.
      const auto empty = handle.ExtractResourceName(*request);
      ASSERT_TRUE(empty.has_value());
      EXPECT_FALSE(empty->IsSpecified());
      // Filling the request through JSON works on the generic message, whatever its concrete type.
      // The parser rejects unknown fields by default, so success also shows that the type has a
      // `name` field.
      ASSERT_TRUE(
          google::protobuf::util::JsonStringToMessage(R"({"name": )" + kProbe + "}", request.get())
              .ok());
      // The same handle reads the same message again, so the name can only come from the field
      // just filled.
      const auto found = handle.ExtractResourceName(*request);
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->String(), "projects/p1/regions/eu/probes/pr1");
      // The bound requests hold a single name: neither a list of names nor a parent collection may
      // be reported for them.
      EXPECT_FALSE(handle.ExtractResourceNames(*request).has_value());
      EXPECT_FALSE(handle.ExtractCollectionName(*request).has_value());
      // The response stays empty, but so was the request that still gave a present name above;
      // having no value here therefore means that the response type offers no name, not merely
      // that its field is blank.
      const auto response = m->NewEmptyServerMsg();
      const auto& server = m->GetServerMsgReflectHandle();
      EXPECT_FALSE(server.ExtractResourceName(*response).has_value());
      EXPECT_FALSE(server.ExtractResourceNames(*response).has_value());
      EXPECT_FALSE(server.ExtractCollectionName(*response).has_value());
    }
  }
  // The 25 methods of the table less the seven marked false after their request: GetAgentLogs,
  // GetPcap, Activation, GetHopReports, GetHTTPMetrics, ProbeHardwareGet and ProbeHardwareUpdate.
  // Adding or removing a bound method in these services changes this number.
  EXPECT_EQ(bound, 18);
}

}  // namespace
