/*
 * Checks a service's client in two ways that share one pattern: walk its method descriptors while
 * building a scenario for the peer, start the peer with it, make the calls in the same order, then
 * stop the peer and compare its records by position. One check takes its expectations from a table
 * and sends the table's requests. The other needs no table and compares generated sample messages
 * field by field. Methods with streamed requests get no scenario entry and no call.
 */
#include "testing/client_table.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "runtime/client/call.h"
#include "runtime/client/registry.h"
#include "testing/process.h"
#include "testing/sample_message.h"

namespace vantle::testing {

namespace fs = std::filesystem;

// The items a scripted stream delivers before its end.
constexpr int kStreamItems = 3;

void CheckServiceClient(const std::string& full_api_name, const std::vector<MethodRow>& rows) {
  const quarnel::client::ApiDescriptor* api = quarnel::client::FindApiDescriptor(full_api_name);
  ASSERT_NE(api, nullptr) << full_api_name;
  EXPECT_EQ(api->GetFullAPIName(), full_api_name);
  const auto& methods = api->AllMethodDescriptors();
  // Rows and descriptors are paired by index from here on, so a difference in number has to end
  // the check before the loop.
  ASSERT_EQ(methods.size(), rows.size());
  std::string scenario;
  std::vector<size_t> called;  // the rows whose method is called, in order
  for (size_t i = 0; i < rows.size(); ++i) {
    const quarnel::client::MethodDescriptor& m = *methods[i];
    const MethodRow& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(m.GetMethodName(), row.name);
    EXPECT_EQ(m.GetFullMethodName(), full_api_name + "/" + row.name);
    // The lookup by full name must return the very descriptor that the API lists, not an equal
    // copy.
    EXPECT_EQ(quarnel::client::FindMethodDescriptor(m.GetFullMethodName()), &m);
    EXPECT_EQ(m.GetVerb(), row.verb);
    EXPECT_EQ(m.IsServerStream(), row.server_stream);
    EXPECT_EQ(m.IsClientStream(), row.client_stream);
    EXPECT_EQ(m.IsUnary(), !row.server_stream && !row.client_stream);
    EXPECT_EQ(m.IsCollection(), row.collection);
    EXPECT_EQ(m.IsPlural(), row.plural);
    EXPECT_EQ(m.RequestHasResourceBody(), row.body);
    EXPECT_EQ(m.NewEmptyServerMsg()->GetDescriptor()->full_name(), row.response);
    // Fatal, because the branch below uses the resource descriptor that this flag promises.
    ASSERT_EQ(m.HasResource(), row.resource);
    if (row.resource) {
      EXPECT_EQ(m.GetResourceDescriptor()->GetResourceTypeName().domain, api->GetServiceDomain());
      EXPECT_EQ(m.GetResourceDescriptor()->GetResourceTypeName().version, api->GetServiceVersion());
    } else {
      EXPECT_EQ(m.GetResourceDescriptor(), nullptr);
      // The request is filled from the row and the response left empty; the extractors of both
      // sides must find no name in either.
      auto request = m.NewEmptyClientMsg();
      ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(row.request, request.get()).ok());
      const auto response = m.NewEmptyServerMsg();
      for (const auto& [handle, msg] :
           {std::pair{&m.GetClientMsgReflectHandle(), request.get()},
            std::pair{&m.GetServerMsgReflectHandle(), response.get()}}) {
        EXPECT_FALSE(handle->ExtractResourceName(*msg).has_value());
        EXPECT_FALSE(handle->ExtractResourceNames(*msg).has_value());
        EXPECT_FALSE(handle->ExtractCollectionName(*msg).has_value());
      }
    }
    // The descriptor has been checked by now. Skipping here keeps the row out of both the scenario
    // and `called`, so the two stay in step.
    if (row.client_stream) continue;
    called.push_back(i);
    scenario += "call " + m.GetFullMethodName() + "\n";
    // A stream is scripted with three empty items and a unary call with one, matching the number
    // of reads made below.
    for (int item = 0; item < (row.server_stream ? kStreamItems : 1); ++item) {
      scenario += "item {}\n";
    }
  }

  // The process id separates test processes running at once. Within a process the name is the same
  // for each service, so the checks must run one after another.
  const fs::path dir = fs::temp_directory_path() / ("client_table." + std::to_string(getpid()));
  fs::create_directories(dir);
  auto peer = PeerProcess::Start(GRPC_PEER_PATH, dir.string(), scenario, /*tls=*/false);
  ASSERT_NE(peer, nullptr);
  const auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(peer->port()),
                                           grpc::InsecureChannelCredentials());
  // The calls follow the order of the scenario, which the comparison by position at the end relies
  // on.
  for (size_t i : called) {
    const quarnel::client::MethodDescriptor& m = *methods[i];
    SCOPED_TRACE(rows[i].name);
    auto request = m.NewEmptyClientMsg();
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(rows[i].request, request.get()).ok());
    auto response = m.NewEmptyServerMsg();
    if (m.IsServerStream()) {
      auto stream =
          quarnel::client::ServerStream::Open(*channel, m.GetFullMethodName(), {}, *request);
      ASSERT_TRUE(stream.ok());
      for (int item = 0; item < kStreamItems; ++item) {
        auto next = (*stream)->Recv(response.get());
        ASSERT_TRUE(next.ok()) << next.error().Text();
        // A true result means that an item was delivered; the read after the last item must
        // succeed with false, which is the normal end of a stream.
        EXPECT_TRUE(*next);
      }
      auto end = (*stream)->Recv(response.get());
      ASSERT_TRUE(end.ok()) << end.error().Text();
      EXPECT_FALSE(*end);
    } else {
      auto err = quarnel::client::UnaryCall(*channel, m.GetFullMethodName(), {}, *request,
                                            response.get(), nullptr);
      EXPECT_FALSE(err.has_value()) << err->Text();
    }
  }
  std::vector<nlohmann::json> calls;
  // The records are handed over when the peer stops, so this has to follow the last call.
  EXPECT_TRUE(peer->Stop(&calls));
  ASSERT_EQ(calls.size(), called.size());
  for (size_t c = 0; c < called.size(); ++c) {
    const size_t i = called[c];
    EXPECT_EQ(calls[c]["method"], methods[i]->GetFullMethodName());
    // The array has one element because each method is sent a single request. Both sides are
    // compared as parsed JSON, so spacing and key order in the row do not matter, but a field the
    // peer does not record would.
    EXPECT_EQ(calls[c]["requests"], nlohmann::json::array({nlohmann::json::parse(rows[i].request)}))
        << rows[i].name;
  }
  fs::remove_all(dir);
}

namespace {

std::string Json(const google::protobuf::Message& message) {
  std::string json;
  const auto status = google::protobuf::util::MessageToJsonString(message, &json);
  EXPECT_TRUE(status.ok()) << message.GetDescriptor()->full_name() << ": " << status.ToString();
  return json;
}

// Empty when `got` equals `want`, else what differs.
std::string Differences(const google::protobuf::Message& want,
                        const google::protobuf::Message& got) {
  // The report is only filled while Compare runs. Should it stay empty for unequal messages,
  // "differs" is returned, since an empty result means equality to the callers.
  std::string report;
  google::protobuf::util::MessageDifferencer differ;
  differ.ReportDifferencesToString(&report);
  return differ.Compare(want, got) ? "" : report.empty() ? "differs" : report;
}

}  // namespace

void CheckServiceCalls(const std::string& full_api_name) {
  const quarnel::client::ApiDescriptor* api = quarnel::client::FindApiDescriptor(full_api_name);
  ASSERT_NE(api, nullptr) << full_api_name;
  const std::string kEnd = "the stream ends here";
  // Keeps what was sent and scripted for a method until the peer has stopped: the answers are
  // compared during the calls, the request only afterwards.
  struct Call {
    const quarnel::client::MethodDescriptor* method;
    std::unique_ptr<google::protobuf::Message> request;
    std::vector<std::unique_ptr<google::protobuf::Message>> answers;
  };
  std::vector<Call> calls;
  std::string scenario;
  for (const quarnel::client::MethodDescriptor* m : api->AllMethodDescriptors()) {
    if (m->IsClientStream()) continue;  // streamed requests have a descriptor and no call
    Call call{m, SampleMessage(*m->NewEmptyClientMsg()->GetDescriptor(), 1), {}};
    // The header's value is the method's own name, so an answer that reached the wrong call would
    // show in its headers.
    scenario +=
        "call " + m->GetFullMethodName() + "\nheader x-method: " + m->GetMethodName() + "\n";
    for (int i = 0; i < (m->IsServerStream() ? kStreamItems : 1); ++i) {
      // The number passed is 1, 2, 3 for the items of a stream, and 1 for a unary answer.
      call.answers.push_back(SampleMessage(*m->NewEmptyServerMsg()->GetDescriptor(), i + 1));
      scenario += "item " + Json(*call.answers.back()) + "\n";
    }
    // Status 10 is gRPC's Aborted. Ending the stream with an error shows that the peer's status
    // and text reach the reader, where CheckServiceClient covers the normal end.
    if (m->IsServerStream()) scenario += "status 10 " + kEnd + "\n";
    // Moved, since the messages are held by unique pointers and cannot be copied.
    calls.push_back(std::move(call));
  }

  const fs::path dir = fs::temp_directory_path() / ("service_calls." + std::to_string(getpid()));
  fs::create_directories(dir);
  auto peer = PeerProcess::Start(GRPC_PEER_PATH, dir.string(), scenario, /*tls=*/false);
  ASSERT_NE(peer, nullptr);
  const auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(peer->port()),
                                           grpc::InsecureChannelCredentials());
  for (const Call& call : calls) {
    const quarnel::client::MethodDescriptor& m = *call.method;
    SCOPED_TRACE(m.GetFullMethodName());
    auto response = m.NewEmptyServerMsg();
    quarnel::client::Metadata headers;
    if (m.IsServerStream()) {
      auto stream =
          quarnel::client::ServerStream::Open(*channel, m.GetFullMethodName(), {}, *call.request);
      ASSERT_TRUE(stream.ok()) << stream.error().Text();
      // One response object takes all items in turn, so content left over from the item before
      // would appear as a difference.
      for (const auto& answer : call.answers) {
        auto item = (*stream)->Recv(response.get());
        ASSERT_TRUE(item.ok()) << item.error().Text();
        ASSERT_TRUE(*item);
        EXPECT_EQ(Differences(*answer, *response), "");
      }
      auto end = (*stream)->Recv(response.get());
      // After the scripted items the next read must fail, not report a normal end; its text joins
      // the code's name and the scripted message.
      ASSERT_FALSE(end.ok());
      EXPECT_EQ(end.error().Text(), "rpc error: code = Aborted desc = " + kEnd);
      headers = (*stream)->Headers();
    } else {
      auto err = quarnel::client::UnaryCall(*channel, m.GetFullMethodName(), {}, *call.request,
                                            response.get(), &headers);
      ASSERT_FALSE(err.has_value()) << err->Text();
      EXPECT_EQ(Differences(*call.answers[0], *response), "");
    }
    // The whole list is compared, so the header must have arrived exactly once.
    EXPECT_EQ(headers["x-method"], std::vector<std::string>{m.GetMethodName()});
  }
  std::vector<nlohmann::json> recorded;
  EXPECT_TRUE(peer->Stop(&recorded));
  ASSERT_EQ(recorded.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(recorded[i]["method"], calls[i].method->GetFullMethodName());
    // The request is turned into JSON by the same conversion that wrote the scripted answers, then
    // parsed, so the comparison is of values and not of text.
    EXPECT_EQ(recorded[i]["requests"],
              nlohmann::json::array({nlohmann::json::parse(Json(*calls[i].request))}))
        << calls[i].method->GetFullMethodName();
  }
  fs::remove_all(dir);
}

}  // namespace vantle::testing
