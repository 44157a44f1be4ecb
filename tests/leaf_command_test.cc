// A leaf command built from the command-line runtime, run end to end against a loopback gRPC
// server: request-field and name-segment flags, name filling from flags and context defaults,
// table and JSON output with clipping, response headers and page tokens.
#include <google/protobuf/text_format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <sstream>

#include "quarnel/gentest/fixture.grpc.pb.h"
#include "quarnel/gentest/fixture.pb.h"
#include "runtime/client/call.h"
#include "runtime/clipb/command.h"
#include "runtime/clipb/name_provider.h"
#include "runtime/clipb/options.h"
#include "runtime/clipb/request_flags.h"
#include "runtime/clipb/response_encoder.h"
#include "runtime/resource/descriptor.h"
#include "schemas.h"
#include "testing/grpc_peer/serve.h"

namespace quarnel::generated {
// Builds a small command tree inside the test process and runs its one leaf against a gRPC service
// in the same process. LeafCommandTest starts a server for each test; its Run parses the
// arguments, fills the resource name from flags and defaults, makes a unary call and encodes the
// answer into string streams that the tests compare. The schemas have to be registered before a
// run, because the leaf looks up the Probe descriptor by name. PageTokens skips the tree and feeds
// a list response straight to the encoder.
void RegisterGeneratorFixtures();
}

namespace {

namespace qc = quarnel::clipb;
using quarnel::gentest::GetProbeRequest;
using quarnel::gentest::ListProbesRequest;
using quarnel::gentest::ListProbesResponse;
using quarnel::gentest::Probe;

// Answers with the name it was asked for, a long display name and a response header.
class FakeProbes final : public quarnel::gentest::ProbeService::Service {
 public:
  grpc::Status GetProbe(grpc::ServerContext* ctx, const GetProbeRequest* req,
                        Probe* resp) override {
    // Initial metadata is what the client gets as response headers; the table test expects it as
    // "x-id: 1" ahead of the table.
    ctx->AddInitialMetadata("x-id", "1");
    // Cleared per call, so the string holds the values of the latest GetProbe alone.
    headers_seen = "";
    for (const auto& [k, v] : ctx->client_metadata()) {
      // A key sent twice is two entries here, so "X-Trace: a, b" split by the client reads "a;b;".
      // The key arrives in lower case, and the value needs its size because a string_ref need not
      // end in a null.
      if (k == "x-trace") headers_seen += std::string(v.data(), v.size()) + ";";
    }
    resp->set_name(req->name());
    // Longer than the 200 characters the table shows, so table output clips it while JSON prints
    // all 250.
    resp->set_display_name(std::string(250, 'd'));
    resp->set_count(7);
    return grpc::Status::OK;
  }
  grpc::Status ListProbes(grpc::ServerContext*, const ListProbesRequest*,
                          ListProbesResponse* resp) override {
    resp->add_probes()->set_name("projects/p/regions/r/probes/a");
    // Has to parse as a PagerCursor of Probe and print back as the same text; PageTokens checks
    // both.
    resp->set_next_page_token("r.e.O.10");
    return grpc::Status::OK;
  }
  std::string headers_seen;
};

class LeafCommandTest : public ::testing::Test {
 protected:
  // Registration is process-wide, so once per suite is enough, but it has to precede the
  // descriptor lookups in Run and PageTokens.
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }

  void SetUp() override {
    auto served = vantle::testing::ServeInProcess(service_);
    server_ = std::move(served.server);
    channel_ = served.channel;
  }
  // FailuresEndWithStatusOne shuts the server down itself, so there this is the second Shutdown of
  // the same server.
  void TearDown() override { server_->Shutdown(); }

  // A tree with one leaf, "get probe [id]", printing the probe's name, display name and count.
  int Run(const std::vector<std::string>& args, std::map<std::string, std::string> defaults = {}) {
    // Output and errors start empty on each run, so a test can compare them whole. warnings_ is
    // not reset and gathers the warnings of all runs in a test.
    out_.str("");
    err_.str("");
    // The lookup finds no variable, so the options start from their defaults whatever the
    // environment of the machine holds.
    auto options = std::make_shared<qc::CommonOptions>(*qc::OptionsFromEnvironment(
        "test", [](const std::string&) { return std::optional<std::string>(); }));
    auto provider = std::make_shared<qc::NameProvider>(defaults);
    auto request = std::make_shared<GetProbeRequest>();
    qc::Command root("tool");
    auto tree = std::make_unique<qc::Command>("v1");
    // Attached to "v1" rather than to the leaf; the tests still give -o and -H after "probe", so a
    // command takes the option flags of its parents.
    qc::AttachOptionFlags(*tree, *options);
    auto get = std::make_unique<qc::Command>("get");
    auto leaf = std::make_unique<qc::Command>("probe");
    // Gives the leaf --name, which writes into the same request object that the callback later
    // reads and sends.
    qc::AddRequestFieldFlags(*leaf, *request, {"name"});
    // Adds flags such as --project, whose values reach the name through the provider, not through
    // the request.
    qc::AddSegmentFlags(*leaf, *provider, *GetProbeRequest::descriptor());
    leaf->set_args(qc::MaximumNArgs(1));
    // The shared objects are captured by value so that they live as long as the command; the
    // streams and the channel are reached through the fixture.
    leaf->set_run([&, options, provider, request](
                      qc::Command&,
                      const std::vector<std::string>& ids) -> quarnel::utils::MaybeError {
      const auto& d = *quarnel::resource::DescriptorOf("quarnel.gentest.Probe");
      quarnel::resource::Name name(d);
      // The parse result is used unchecked because the flag has already refused a text that is no
      // Probe name: "--name nope" ends the run before this callback.
      if (request->has_name()) name = *d.ParseResourceName(request->name());
      if (!ids.empty()) {
        // A bare id gives the last segment alone. The empty project and region are left for
        // FillName: "x" becomes projects/p1/regions/r1/probes/x with --project p1 and a default
        // region r1.
        if (auto err =
                name.SetFromSegments({{"projects", ""}, {"regions", ""}, {"probes", ids[0]}}))
          return err;
      }
      // A flag wins over a default, as p1 does over p2 in the table test, and a segment with no
      // value from either becomes "-". This leaf sends such wildcards on rather than refusing
      // them.
      if (auto err = provider->FillName(name)) return err;
      request->set_name(name.ProtoString());
      Probe response;
      qc::ResponseHeaders headers;
      if (auto err = quarnel::client::UnaryCall(*channel_, "/quarnel.gentest.ProbeService/GetProbe",
                                                qc::RequestHeaders(options->input.http_headers),
                                                *request, &response, &headers)) {
        return err->Wrap("request failed: ");
      }
      // Created after the call, so an unsupported format such as yaml is reported once the request
      // has already succeeded.
      auto encoder = qc::NewResponseEncoder(out_, options->output.response_format, warnings_);
      if (!encoder.ok()) return encoder.error().Wrap("failed to create response encoder: ");
      const auto& info = *quarnel::object::FindMessageInfo("quarnel.gentest.Probe");
      (*encoder)->SetColumns({*quarnel::object::ParseFieldPath(info, "name"),
                              *quarnel::object::ParseFieldPath(info, "display_name"),
                              *quarnel::object::ParseFieldPath(info, "count")},
                             {"Name", "Display Name", "Count"});
      // Headers are set before the first Add because they are printed above the table.
      if (options->output.with_response_headers) {
        if (auto err = (*encoder)->SetResponseHeaders(headers)) return err;
      }
      if (auto err = (*encoder)->Add(response)) return err;
      return (*encoder)->Close();
    });
    get->AddCommand(std::move(leaf));
    tree->AddCommand(std::move(get));
    root.AddCommand(std::move(tree));
    // Returns the exit status: 0 on success, 1 when parsing or the callback fails, with the error
    // text in err_.
    return root.Execute(args, out_, err_);
  }

  // Declared before the server, so it is destroyed after it; the server calls into this object
  // while it runs.
  FakeProbes service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::ostringstream out_, err_, warnings_;
};

TEST_F(LeafCommandTest, FillsNamesAndPrintsATable) {
  ASSERT_EQ(Run({"v1", "get", "probe", "x", "--project", "p1", "-H", "X-Trace: a, b",
                 "--with-response-headers"},
                {{"region", "r1"}, {"project", "p2"}}),
            0)
      << err_.str();
  const std::string table = out_.str();
  // rfind with position 0 matches at the start alone, so nothing may come before the header block.
  EXPECT_EQ(table.rfind("x-id: 1\n\n+", 0), 0u) << table;
  EXPECT_NE(
      table.find("| projects/p1/regions/r1/probes/x | " + std::string(200, 'd') + "... |     7 |"),
      std::string::npos)
      << table;
  // Titles are upper-cased and centred. The name has 31 characters, 33 with padding; NAME leaves
  // 29 spaces, 14 before it and 15 after.
  EXPECT_NE(table.find("|              NAME               |"), std::string::npos) << table;
  // One value is counted: the display name. The name and the count fit.
  EXPECT_EQ(warnings_.str(),
            "WARNING: 1 column values were clipped due to oversize. In order to display values in "
            "full and more readable format, use \"-o json\" option\n\n");
  EXPECT_EQ(service_.headers_seen, "a;b;");
}

TEST_F(LeafCommandTest, JsonOutputAndWildcards) {
  ASSERT_EQ(Run({"v1", "get", "probe", "-o", "json"}), 0) << err_.str();
  // Nothing is clipped in JSON, and the count is a quoted string, as the protobuf JSON mapping
  // writes 64-bit integers.
  EXPECT_EQ(out_.str(), "{\"name\":\"projects/-/regions/-/probes/-\",\"displayName\":\"" +
                            std::string(250, 'd') + "\",\"count\":\"7\"}\n");
  ASSERT_EQ(Run({"v1", "get", "probe", "--name", "projects/a/regions/b/probes/c", "-o", "json"}),
            0);
  EXPECT_NE(out_.str().find("projects/a/regions/b/probes/c"), std::string::npos);
}

TEST_F(LeafCommandTest, FailuresEndWithStatusOne) {
  // Fails while flags are parsed, so the message lacks the "request failed: " prefix that the
  // callback adds.
  EXPECT_EQ(Run({"v1", "get", "probe", "--name", "nope"}), 1);
  EXPECT_NE(err_.str().find("invalid argument \"nope\" for \"--name\" flag: rpc error: code = "
                            "InvalidArgument desc = unable to parse 'nope' as Probe name"),
            std::string::npos)
      << err_.str();
  EXPECT_EQ(Run({"v1", "get", "probe", "-H", "bad name: x"}), 1);
  EXPECT_EQ(err_.str(), "request failed: invalid request header name \"bad name\"\n");
  // The value is not shown: it may be a credential.
  EXPECT_EQ(Run({"v1", "get", "probe", "-H", "authorization: Bearer t\xc3\xa9"}), 1);
  // The bytes c3 a9 are one non-ASCII letter in UTF-8, outside the printable ASCII that gRPC takes
  // in a text metadata value.
  EXPECT_EQ(err_.str(), "request failed: invalid value of request header \"authorization\"\n");
  EXPECT_EQ(Run({"v1", "get", "probe", "-o", "yaml"}), 1);
  EXPECT_EQ(err_.str(),
            "failed to create response encoder: unknown or unsupported encoder format: yaml\n");
  // Stays last in the test: the runs above that get as far as the call need a live server.
  server_->Shutdown();
  EXPECT_EQ(Run({"v1", "get", "probe", "-o", "json"}), 1);
  // Just the prefix is compared, since the rest of the text comes from the transport.
  EXPECT_EQ(err_.str().rfind("request failed: rpc error: code = Unavailable desc = ", 0), 0u)
      << err_.str();
}

TEST_F(LeafCommandTest, HelpShowsTheSchemaCommentOfARequestField) {
  ASSERT_EQ(Run({"v1", "get", "probe", "--help"}), 0) << err_.str();
  EXPECT_NE(out_.str().find("      --name probe.Reference   The probe to get.\n"),
            std::string::npos)
      << out_.str();
}

TEST_F(LeafCommandTest, PageTokens) {
  ListProbesRequest request;
  ListProbesResponse response;
  qc::ResponseHeaders headers;
  // An error in the optional means failure, so no value is the success case.
  ASSERT_FALSE(quarnel::client::UnaryCall(*channel_, "/quarnel.gentest.ProbeService/ListProbes", {},
                                          request, &response, &headers)
                   .has_value());
  const auto& d = *quarnel::resource::DescriptorOf("quarnel.gentest.Probe");
  quarnel::resource::PagerCursor next(d);
  ASSERT_FALSE(next.ParseProtoString(response.next_page_token()).has_value());
  for (const std::string format : {"table", "json"}) {
    std::ostringstream out, warnings;
    auto encoder = std::move(qc::NewResponseEncoder(out, format, warnings)).value();
    encoder->SetColumns({*d.ParseFieldPath("name")}, {"Name"});
    for (const auto& probe : response.probes()) ASSERT_FALSE(encoder->Add(probe).has_value());
    // The null pointer stands for no previous page, and just the next token is printed. It is set
    // after the rows and before Close, and both formats show it after the last row.
    ASSERT_FALSE(encoder->SetPageTokens(&next, nullptr).has_value());
    ASSERT_FALSE(encoder->Close().has_value());
    if (format == "table") {
      EXPECT_NE(out.str().find("\nNextPageToken: r.e.O.10\n"), std::string::npos) << out.str();
    } else {
      // The token is a JSON object on its own line after the rows, not a member of a row.
      EXPECT_EQ(out.str(),
                "{\"name\":\"projects/p/regions/r/probes/a\"}\n{\"nextPageToken\":\"r.e.O.10\"}\n");
    }
  }
}

}  // namespace
