// API and method descriptors of the schemas' services, their registry and the extraction of the
// resource names that requests and responses carry.
#include "runtime/client/registry.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "quarnel/gentest/fixture.pb.h"
#include "schemas.h"

namespace quarnel::generated {
void RegisterGeneratorFixtures();
}

namespace quarnel::client {
namespace {

namespace pb = google::protobuf;

class RegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
  template <typename M>
  static M Parse(const std::string& text) {
    M m;
    EXPECT_TRUE(pb::TextFormat::ParseFromString(text, &m)) << text;
    return m;
  }
};

TEST_F(RegistryTest, ApisAndMethodsByFullName) {
  const ApiDescriptor* api = FindApiDescriptor("/quarnel.gentest.ProbeService");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->GetApiName(), "ProbeService");
  EXPECT_EQ(api->GetProtoPkgName(), "quarnel.gentest");
  EXPECT_EQ(api->GetServiceDomain(), "gentest.plexum.io");
  EXPECT_EQ(api->AllMethodDescriptors().size(), 5u);
  EXPECT_EQ(FindApiDescriptor("/quarnel.gentest.Nothing"), nullptr);

  struct Row {
    const char* name;
    const char* verb;
    bool unary, server_stream, collection, plural, body, resource;
  };
  for (const Row& row :
       std::vector<Row>{{"GetProbe", "get", true, false, false, false, false, true},
                        {"BatchGetProbes", "batchGet", true, false, false, true, false, true},
                        {"WatchProbes", "watch", false, true, true, true, false, true},
                        {"CreateProbe", "create", true, false, true, false, true, true},
                        {"Ping", "", true, false, false, false, false, false}}) {
    SCOPED_TRACE(row.name);
    const MethodDescriptor* m =
        FindMethodDescriptor(std::string("/quarnel.gentest.ProbeService/") + row.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(&m->GetApiDescriptor(), api);
    EXPECT_EQ(m->GetFullMethodName(), std::string("/quarnel.gentest.ProbeService/") + row.name);
    EXPECT_EQ(m->GetVerb(), row.verb);
    EXPECT_EQ(m->IsUnary(), row.unary);
    EXPECT_EQ(m->IsServerStream(), row.server_stream);
    EXPECT_FALSE(m->IsClientStream());
    EXPECT_EQ(m->IsCollection(), row.collection);
    EXPECT_EQ(m->IsPlural(), row.plural);
    EXPECT_EQ(m->RequestHasResourceBody(), row.body);
    EXPECT_EQ(m->HasResource(), row.resource);
    EXPECT_EQ(m->GetServiceVersion(), "gentest");
    EXPECT_NE(m->NewEmptyClientMsg(), nullptr);
  }
  EXPECT_EQ(FindMethodDescriptor("/quarnel.gentest.ProbeService/GetProbe")
                ->NewEmptyServerMsg()
                ->GetDescriptor()
                ->full_name(),
            "quarnel.gentest.Probe");
}

TEST_F(RegistryTest, NamesFromRequestsAndResponses) {
  const auto* get = FindMethodDescriptor("/quarnel.gentest.ProbeService/GetProbe");
  const auto request =
      Parse<quarnel::gentest::GetProbeRequest>("name: 'projects/p/regions/r/probes/x'");
  EXPECT_EQ(get->GetClientMsgReflectHandle().ExtractResourceName(request)->String(),
            "projects/p/regions/r/probes/x");
  EXPECT_FALSE(get->GetClientMsgReflectHandle()
                   .ExtractResourceName(quarnel::gentest::GetProbeRequest())
                   .has_value());
  EXPECT_FALSE(get->GetClientMsgReflectHandle().ExtractCollectionName(request).has_value());

  const auto* batch = FindMethodDescriptor("/quarnel.gentest.ProbeService/BatchGetProbes");
  const auto names = batch->GetClientMsgReflectHandle().ExtractResourceNames(
      Parse<quarnel::gentest::BatchGetProbesRequest>(
          "names: 'projects/p/regions/r/probes/a' names: 'projects/p/regions/r/probes/b'"));
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[1].String(), "projects/p/regions/r/probes/b");
  const auto bodies = batch->GetServerMsgReflectHandle().ExtractResourceNames(
      Parse<quarnel::gentest::ListProbesResponse>(
          "probes {name: 'projects/p/regions/r/probes/c'}"));
  ASSERT_EQ(bodies->size(), 1u);
  EXPECT_EQ((*bodies)[0].String(), "projects/p/regions/r/probes/c");

  const auto* create = FindMethodDescriptor("/quarnel.gentest.ProbeService/CreateProbe");
  const auto create_request = Parse<quarnel::gentest::CreateProbeRequest>(
      "parent: 'projects/p/regions/r' probe {name: 'projects/p/regions/r/probes/n'}");
  EXPECT_EQ(create->GetClientMsgReflectHandle().ExtractCollectionName(create_request)->String(),
            "projects/p/regions/r");
  EXPECT_EQ(create->GetClientMsgReflectHandle().ExtractResourceName(create_request)->String(),
            "projects/p/regions/r/probes/n");
}

}  // namespace
}  // namespace quarnel::client
