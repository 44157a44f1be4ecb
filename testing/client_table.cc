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

void CheckServiceClient(const std::string& peer_path, const std::string& full_api_name,
                        const std::vector<MethodRow>& rows) {
  const quarnel::client::ApiDescriptor* api = quarnel::client::FindApiDescriptor(full_api_name);
  ASSERT_NE(api, nullptr) << full_api_name;
  EXPECT_EQ(api->GetFullAPIName(), full_api_name);
  const auto& methods = api->AllMethodDescriptors();
  ASSERT_EQ(methods.size(), rows.size());
  std::string scenario;
  for (size_t i = 0; i < rows.size(); ++i) {
    const quarnel::client::MethodDescriptor& m = *methods[i];
    const MethodRow& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(m.GetMethodName(), row.name);
    EXPECT_EQ(m.GetFullMethodName(), full_api_name + "/" + row.name);
    EXPECT_EQ(quarnel::client::FindMethodDescriptor(m.GetFullMethodName()), &m);
    EXPECT_EQ(m.GetVerb(), row.verb);
    EXPECT_EQ(m.IsServerStream(), row.server_stream);
    EXPECT_EQ(m.IsUnary(), !row.server_stream);
    EXPECT_EQ(m.IsCollection(), row.collection);
    EXPECT_EQ(m.IsPlural(), row.plural);
    EXPECT_EQ(m.RequestHasResourceBody(), row.body);
    EXPECT_EQ(m.NewEmptyServerMsg()->GetDescriptor()->full_name(), row.response);
    ASSERT_TRUE(m.HasResource());
    EXPECT_EQ(m.GetResourceDescriptor()->GetResourceTypeName().domain, api->GetServiceDomain());
    EXPECT_EQ(m.GetResourceDescriptor()->GetResourceTypeName().version, api->GetServiceVersion());
    scenario += "call " + m.GetFullMethodName() + "\nitem {}\n";
  }

  const fs::path dir = fs::temp_directory_path() / ("client_table." + std::to_string(getpid()));
  fs::create_directories(dir);
  auto peer = PeerProcess::Start(peer_path, dir.string(), scenario, /*tls=*/false);
  ASSERT_NE(peer, nullptr);
  const auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(peer->port()),
                                           grpc::InsecureChannelCredentials());
  for (size_t i = 0; i < rows.size(); ++i) {
    const quarnel::client::MethodDescriptor& m = *methods[i];
    SCOPED_TRACE(rows[i].name);
    auto request = m.NewEmptyClientMsg();
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(rows[i].request, request.get()).ok());
    auto response = m.NewEmptyServerMsg();
    if (m.IsServerStream()) {
      auto stream =
          quarnel::client::ServerStream::Open(*channel, m.GetFullMethodName(), {}, *request);
      ASSERT_TRUE(stream.ok());
      auto first = (*stream)->Recv(response.get());
      ASSERT_TRUE(first.ok()) << first.error().Text();
      EXPECT_TRUE(*first);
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
  ASSERT_EQ(calls.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(calls[i]["method"], methods[i]->GetFullMethodName());
    EXPECT_EQ(calls[i]["requests"], nlohmann::json::array({nlohmann::json::parse(rows[i].request)}))
        << rows[i].name;
  }
  fs::remove_all(dir);
}

}  // namespace vantle::testing
