// API and method descriptors of the schemas' services, their registry and the extraction of the
// resource names that requests and responses carry.
#include "runtime/client/registry.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>
#include <gtest/gtest.h>

#include "quarnel/gentest/fixture.pb.h"
#include "schemas.h"
#include "testing/messages.h"

namespace quarnel::generated {
// Declared by hand, so the definition has to be linked into the test.
void RegisterGeneratorFixtures();
}

namespace quarnel::client {
namespace {

namespace pb = google::protobuf;
using vantle::testing::Parse;

class RegistryTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so every test finds the same services registered
  // and none depends on another having run.
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
};

// Looks services and methods up by full name and compares what the descriptors report with the
// values expected of the fixture schema.
TEST_F(RegistryTest, ApisAndMethodsByFullName) {
  const ApiDescriptor* api = FindApiDescriptor("/quarnel.gentest.ProbeService");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->GetApiName(), "ProbeService");
  EXPECT_EQ(api->GetProtoPkgName(), "quarnel.gentest");
  EXPECT_EQ(api->GetServiceDomain(), "gentest.plexum.io");
  ASSERT_EQ(api->AllMethodDescriptors().size(), 11u);  // in the schema's order
  EXPECT_EQ(api->AllMethodDescriptors().front()->GetMethodName(), "GetProbe");
  EXPECT_EQ(api->AllMethodDescriptors().back()->GetMethodName(), "Ping");
  EXPECT_EQ(FindApiDescriptor("/quarnel.gentest.Nothing"), nullptr);
  // Compares pointers, so both ways of looking a service up must give the same object, and
  // ProbeService must come before GadgetService.
  EXPECT_EQ(ApiDescriptorsOfPackage("quarnel.gentest"),
            (std::vector<const ApiDescriptor*>{
                api, FindApiDescriptor("/quarnel.gentest.GadgetService")}));
  // The package is matched whole: "quarnel" is only a prefix of "quarnel.gentest" and finds
  // nothing.
  EXPECT_TRUE(ApiDescriptorsOfPackage("quarnel").empty());

  struct Row {
    const char* name;
    const char* verb;
    bool unary, server_stream, collection, plural, body, resource;
  };
  // The rows vary the flags independently: BatchGetProbes is plural without being a collection,
  // CreateProbe is a collection without being plural, and Ping has neither verb nor resource.
  for (const Row& row :
       std::vector<Row>{{"GetProbe", "get", true, false, false, false, false, true},
                        {"BatchGetProbes", "batchGet", true, false, false, true, false, true},
                        {"WatchProbes", "watch", false, true, true, true, false, true},
                        {"CreateProbe", "create", true, false, true, false, true, true},
                        {"Ping", "", true, false, false, false, false, false},
                        {"WatchProbe", "watch", false, true, false, false, false, true},
                        {"ListMyProbes", "listMy", true, false, true, true, false, true}}) {
    SCOPED_TRACE(row.name);
    const MethodDescriptor* m =
        FindMethodDescriptor(std::string("/quarnel.gentest.ProbeService/") + row.name);
    ASSERT_NE(m, nullptr);
    // Compares addresses: the method must point back to the registered service itself, not to a
    // copy of it.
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

// What each extractor gives: none where the method's option names no field of its kind, an empty
// name or list where the field holds nothing, else the names held.
TEST_F(RegistryTest, NamesFromRequestsAndResponses) {
  using namespace quarnel::gentest;
  const auto M = [](const char* name) {
    return FindMethodDescriptor(std::string("/quarnel.gentest.ProbeService/") + name);
  };
  // Prints none as "(none)", which keeps it apart from an empty name, printed as "probes/".
  const auto Text = [](const std::optional<resource::Name>& n) {
    return n ? n->String() : std::string("(none)");
  };
  const auto Texts = [](const std::optional<std::vector<resource::Name>>& names) {
    if (!names) return std::string("(none)");
    std::string out = "[";
    // The size is above 1 once something follows the opening bracket, so the space goes between
    // names and not before the first: "a" and "b" give "[a b]".
    for (const auto& n : *names) out += (out.size() > 1 ? " " : "") + n.String();
    return out + "]";
  };
  const std::string p = "projects/p/regions/r/probes/";

  const auto& get = M("GetProbe")->GetClientMsgReflectHandle();
  // The request's name field is read and parsed, and must print back as the same text.
  EXPECT_EQ(Text(get.ExtractResourceName(Parse<GetProbeRequest>("name: '" + p + "x'"))), p + "x");
  // An empty name (no pattern, no ids; it prints its collection alone), not none.
  EXPECT_EQ(Text(get.ExtractResourceName(GetProbeRequest())), "probes/");
  // The name field of GetProbeRequest is singular, so asking for a list gives none, not an empty
  // list.
  EXPECT_EQ(Texts(get.ExtractResourceNames(GetProbeRequest())), "(none)");
  EXPECT_FALSE(get.ExtractCollectionName(GetProbeRequest()).has_value());

  const auto* batch = M("BatchGetProbes");
  EXPECT_EQ(Texts(batch->GetClientMsgReflectHandle().ExtractResourceNames(
                Parse<BatchGetProbesRequest>("names: '" + p + "a' names: '" + p + "b'"))),
            "[" + p + "a " + p + "b]");
  // The repeated field exists in the type but has no entries, so the list is empty and not none.
  EXPECT_EQ(Texts(batch->GetClientMsgReflectHandle().ExtractResourceNames(BatchGetProbesRequest())),
            "[]");
  // Three things are given and two come back: the named probe, and a null name, printed "<nil>",
  // for the probe without one. The name under "missing" is not read.
  EXPECT_EQ(
      Texts(batch->GetServerMsgReflectHandle().ExtractResourceNames(Parse<BatchGetProbesResponse>(
          "probes {name: '" + p + "c'} probes {} missing: '" + p + "m'"))),
      "[" + p + "c <nil>]");  // a resource without a name keeps its place

  const auto& create = M("CreateProbe")->GetClientMsgReflectHandle();
  const auto with_body = Parse<CreateProbeRequest>("probe {name: '" + p + "n'}");
  // The name comes out of the resource in the request's body.
  EXPECT_EQ(Text(create.ExtractResourceName(with_body)), p + "n");
  // The arrow needs a value to be there, so this also relies on an unset parent giving an empty
  // name and not none.
  EXPECT_EQ(create.ExtractCollectionName(with_body)->String(), "");  // an empty parent name
  EXPECT_EQ(
      create.ExtractCollectionName(Parse<CreateProbeRequest>("parent: 'projects/p/regions/r'"))
          ->String(),
      "projects/p/regions/r");

  // Changes: added and current give their snapshot's name, modified and removed their own.
  const auto& watch = M("WatchProbe")->GetServerMsgReflectHandle();
  // The two names differ on purpose: the result must be the "m" of the change, not the "other" of
  // the snapshot inside it.
  EXPECT_EQ(Text(watch.ExtractResourceName(Parse<WatchProbeResponse>(
                "change {modified {name: '" + p + "m' probe {name: '" + p + "other'}}}"))),
            p + "m");
  EXPECT_EQ(Text(watch.ExtractResourceName(
                Parse<WatchProbeResponse>("change {removed {name: '" + p + "r'}}"))),
            p + "r");
  // A single change without a case gives an empty name, whereas in the list below such a change is
  // left out.
  EXPECT_EQ(Text(watch.ExtractResourceName(Parse<WatchProbeResponse>("change {}"))), "probes/");
  const auto& many = M("WatchProbes")->GetServerMsgReflectHandle();
  // Three changes go in and two names come out, in the order of the field.
  EXPECT_EQ(Texts(many.ExtractResourceNames(
                Parse<WatchProbesResponse>("probe_changes {added {probe {name: '" + p +
                                           "a'}}} probe_changes {} "
                                           "probe_changes {current {probe {name: '" +
                                           p + "c'}}}"))),
            "[" + p + "a " + p + "c]");  // a change without a case is skipped

  // The same response through a method whose option names no response field gives nothing.
  const auto list = Parse<ListProbesResponse>("probes {name: '" + p + "c'}");
  // ListMyProbes has a resource, so the type check does run and passes; the none comes from the
  // paths alone.
  EXPECT_EQ(Texts(M("ListMyProbes")->GetServerMsgReflectHandle().ExtractResourceNames(list)),
            "(none)");
  // A method without a resource extracts nothing.
  EXPECT_EQ(Text(M("Ping")->GetClientMsgReflectHandle().ExtractResourceName(
                Parse<GetProbeRequest>("name: '" + p + "x'"))),
            "(none)");
}

// Every service of every schema linked in, as protobuf's own pool knows them, is in the registry
// with every method under its full gRPC name, in the schema's order, with its messages and kind.
TEST_F(RegistryTest, EveryServiceOfThePoolIsRegistered) {
  // Has to come before the listing: a file that protobuf does not know yet would be missing from
  // the list, and its services would go unchecked without any failure.
  object::MakeEveryFileKnownToProtobuf();
  std::vector<std::string> files;
  ASSERT_TRUE(pb::DescriptorPool::internal_generated_database()->FindAllFileNames(&files));
  int services = 0;
  for (const std::string& name : files) {
    // The database gives only file names; the pool turns each into the descriptor whose services
    // are compared.
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    for (int i = 0; i < file->service_count(); ++i) {
      const pb::ServiceDescriptor* service = file->service(i);
      SCOPED_TRACE(service->full_name());
      ++services;
      const ApiDescriptor* api = FindApiDescriptor("/" + service->full_name());
      ASSERT_NE(api, nullptr);
      // An assertion and not an expectation, because the loop below indexes this vector up to the
      // schema's method count.
      ASSERT_EQ(api->AllMethodDescriptors().size(), static_cast<size_t>(service->method_count()));
      for (int m = 0; m < service->method_count(); ++m) {
        const pb::MethodDescriptor* method = service->method(m);
        const std::string full = "/" + service->full_name() + "/" + method->name();
        const MethodDescriptor* registered = FindMethodDescriptor(full);
        ASSERT_NE(registered, nullptr) << full;
        // Checks the order and the identity at once: the method at position m must be the very
        // object that the lookup by name returns.
        EXPECT_EQ(api->AllMethodDescriptors()[m], registered);
        EXPECT_EQ(registered->GetFullMethodName(), full);
        EXPECT_EQ(registered->IsServerStream(), method->server_streaming());
        EXPECT_EQ(registered->IsClientStream(), method->client_streaming());
        // Pointer equality is enough to show that the new message has the generated type, since
        // both descriptors come from the generated pool.
        EXPECT_EQ(registered->NewEmptyClientMsg()->GetDescriptor(), method->input_type());
        EXPECT_EQ(registered->NewEmptyServerMsg()->GetDescriptor(), method->output_type());
      }
    }
  }
  // Without this count the test would also pass when the pool listed no services at all.
  EXPECT_GT(services, 1);
}

// The call runs in a child process that must die, and its error output is matched against the text
// as a regular expression. GetProbe has a resource; without one the handle would return none
// before it checked the type.
TEST_F(RegistryTest, AHandleGivenAnotherMessageTypeStops) {
  EXPECT_DEATH(FindMethodDescriptor("/quarnel.gentest.ProbeService/GetProbe")
                   ->GetClientMsgReflectHandle()
                   .ExtractResourceName(quarnel::gentest::Probe()),
               "a message handle of quarnel.gentest.GetProbeRequest was handed a "
               "quarnel.gentest.Probe");
}

}  // namespace
}  // namespace quarnel::client
