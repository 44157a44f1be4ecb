#include "testing/client_table.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "runtime/client/call.h"
#include "runtime/client/registry.h"
#include "testing/process.h"

namespace vantle::testing {

namespace fs = std::filesystem;

// The items a scripted stream delivers before its end.
constexpr int kStreamItems = 3;

void CheckServiceClient(const std::string& peer_path, const std::string& full_api_name,
                        const std::vector<MethodRow>& rows) {
  const quarnel::client::ApiDescriptor* api = quarnel::client::FindApiDescriptor(full_api_name);
  ASSERT_NE(api, nullptr) << full_api_name;
  EXPECT_EQ(api->GetFullAPIName(), full_api_name);
  const auto& methods = api->AllMethodDescriptors();
  ASSERT_EQ(methods.size(), rows.size());
  std::string scenario;
  std::vector<size_t> called;  // the rows whose method is called, in order
  for (size_t i = 0; i < rows.size(); ++i) {
    const quarnel::client::MethodDescriptor& m = *methods[i];
    const MethodRow& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(m.GetMethodName(), row.name);
    EXPECT_EQ(m.GetFullMethodName(), full_api_name + "/" + row.name);
    EXPECT_EQ(quarnel::client::FindMethodDescriptor(m.GetFullMethodName()), &m);
    EXPECT_EQ(m.GetVerb(), row.verb);
    EXPECT_EQ(m.IsServerStream(), row.server_stream);
    EXPECT_EQ(m.IsClientStream(), row.client_stream);
    EXPECT_EQ(m.IsUnary(), !row.server_stream && !row.client_stream);
    EXPECT_EQ(m.IsCollection(), row.collection);
    EXPECT_EQ(m.IsPlural(), row.plural);
    EXPECT_EQ(m.RequestHasResourceBody(), row.body);
    EXPECT_EQ(m.NewEmptyServerMsg()->GetDescriptor()->full_name(), row.response);
    ASSERT_EQ(m.HasResource(), row.resource);
    if (row.resource) {
      EXPECT_EQ(m.GetResourceDescriptor()->GetResourceTypeName().domain, api->GetServiceDomain());
      EXPECT_EQ(m.GetResourceDescriptor()->GetResourceTypeName().version, api->GetServiceVersion());
    } else {
      EXPECT_EQ(m.GetResourceDescriptor(), nullptr);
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
    if (row.client_stream) continue;
    called.push_back(i);
    scenario += "call " + m.GetFullMethodName() + "\n";
    for (int item = 0; item < (row.server_stream ? kStreamItems : 1); ++item) {
      scenario += "item {}\n";
    }
  }

  const fs::path dir = fs::temp_directory_path() / ("client_table." + std::to_string(getpid()));
  fs::create_directories(dir);
  auto peer = PeerProcess::Start(peer_path, dir.string(), scenario, /*tls=*/false);
  ASSERT_NE(peer, nullptr);
  const auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(peer->port()),
                                           grpc::InsecureChannelCredentials());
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
  EXPECT_TRUE(peer->Stop(&calls));
  ASSERT_EQ(calls.size(), called.size());
  for (size_t c = 0; c < called.size(); ++c) {
    const size_t i = called[c];
    EXPECT_EQ(calls[c]["method"], methods[i]->GetFullMethodName());
    EXPECT_EQ(calls[c]["requests"], nlohmann::json::array({nlohmann::json::parse(rows[i].request)}))
        << rows[i].name;
  }
  fs::remove_all(dir);
}

}  // namespace vantle::testing
