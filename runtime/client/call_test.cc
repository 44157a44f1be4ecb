// Unary and server-streaming calls of any method against an in-process server: responses, status
// errors, the end of a stream, response headers, and the boundary check on what the server sends.
#include "runtime/client/call.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "quarnel/gentest/fixture.grpc.pb.h"
#include "quarnel/gentest/fixture.pb.h"
#include "schemas.h"
#include "testing/grpc_peer/serve.h"

namespace quarnel::generated {
void RegisterGeneratorFixtures();
}

namespace quarnel::client {
namespace {

using quarnel::gentest::GetProbeRequest;
using quarnel::gentest::Probe;
using quarnel::gentest::WatchProbeRequest;
using quarnel::gentest::WatchProbeResponse;

const std::string kProbe = "projects/p/regions/r/probes/";

// The request's name decides the answer: "...probes/bad" sends a name that does not parse,
// "...probes/fail" ends with NOT_FOUND after two changes, "...probes/none" ends at once, and
// "...probes/garbled" sends a name that is not UTF-8, which the client cannot decode (the stream
// then sends one more message after it).
class FakeProbes final : public quarnel::gentest::ProbeService::Service {
 public:
  grpc::Status GetProbe(grpc::ServerContext* ctx, const GetProbeRequest* req,
                        Probe* resp) override {
    ctx->AddInitialMetadata("x-id", "1");
    if (req->name() == kProbe + "fail") return {grpc::StatusCode::NOT_FOUND, "no such probe"};
    resp->set_name(req->name() == kProbe + "bad"       ? "nonsense"
                   : req->name() == kProbe + "garbled" ? "\xff"
                                                       : req->name());
    resp->set_count(7);
    return grpc::Status::OK;
  }
  grpc::Status WatchProbe(grpc::ServerContext* ctx, const WatchProbeRequest* req,
                          grpc::ServerWriter<WatchProbeResponse>* writer) override {
    ctx->AddInitialMetadata("x-stream", "s");
    if (req->name() == kProbe + "none") return grpc::Status::OK;
    const bool garbled = req->name() == kProbe + "garbled";
    for (int i = 0; i < (garbled ? 3 : 2); ++i) {
      WatchProbeResponse r;
      r.mutable_change()->mutable_removed()->set_name(req->name() == kProbe + "bad" ? "nonsense"
                                                      : garbled && i == 1
                                                          ? "\xff"
                                                          : kProbe + std::to_string(i));
      writer->Write(r);
    }
    if (req->name() == kProbe + "fail") return {grpc::StatusCode::NOT_FOUND, "gone"};
    return grpc::Status::OK;
  }
};

class CallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
  void SetUp() override {
    auto served = vantle::testing::ServeInProcess(service_);
    server_ = std::move(served.server);
    channel_ = served.channel;
  }
  void TearDown() override { server_->Shutdown(); }
  template <typename R = GetProbeRequest>
  static R Request(const std::string& id) {
    R r;
    r.set_name(kProbe + id);
    return r;
  }

  FakeProbes service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(CallTest, UnaryCallsAnswerTheWholeResponseOrTheStatus) {
  const std::string method = "/quarnel.gentest.ProbeService/GetProbe";
  Probe probe;
  Metadata headers;
  ASSERT_FALSE(UnaryCall(*channel_, method, {}, Request("x"), &probe, &headers).has_value());
  EXPECT_EQ(probe.name(), kProbe + "x");
  EXPECT_EQ(headers["x-id"], std::vector<std::string>{"1"});

  Probe failed;
  auto err = UnaryCall(*channel_, method, {}, Request("fail"), &failed, nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "rpc error: code = NotFound desc = no such probe");
  EXPECT_EQ(failed.ByteSizeLong(), 0u);

  // The answer decoded, but its name does not parse: the server's fault, and none of the answer
  // is handed out.
  err = UnaryCall(*channel_, method, {}, Request("bad"), &failed, nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(),
            "rpc error: code = Internal desc = the response does not decode as "
            "quarnel.gentest.Probe: unable to parse 'nonsense' as Probe name");
  EXPECT_EQ(failed.ByteSizeLong(), 0u);

  err = UnaryCall(*channel_, method, {}, Request("garbled"), &failed, nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(),
            "rpc error: code = Internal desc = the response does not decode as "
            "quarnel.gentest.Probe");
  EXPECT_EQ(failed.ByteSizeLong(), 0u);
}

TEST_F(CallTest, StreamsHandOutMessagesUntilTheEndOrAStatus) {
  const std::string method = "/quarnel.gentest.ProbeService/WatchProbe";
  struct Case {
    std::string id;
    int messages;
    std::string end;  // "" for the end of the stream, else the error's text
  };
  for (const Case& c : std::vector<Case>{
           {"x", 2, ""},
           {"fail", 2, "rpc error: code = NotFound desc = gone"},
           {"none", 0, ""},
           {"bad", 0,
            "rpc error: code = Internal desc = the response does not decode as "
            "quarnel.gentest.WatchProbeResponse: unable to parse 'nonsense' as Probe name"},
           // Neither taken for the stream's end nor left waiting for the message after it.
           {"garbled", 1,
            "rpc error: code = Internal desc = the response does not decode as "
            "quarnel.gentest.WatchProbeResponse"},
       }) {
    SCOPED_TRACE(c.id);
    auto stream = ServerStream::Open(*channel_, method, {{"x-trace", {"t"}}},
                                     Request<WatchProbeRequest>(c.id));
    ASSERT_TRUE(stream.ok());
    int received = 0;
    utils::Result<bool> more = true;
    WatchProbeResponse r;
    while ((more = (*stream)->Recv(&r)).ok() && *more) {
      EXPECT_EQ(r.change().removed().name(), kProbe + std::to_string(received));
      // The headers are there once a message came, before the stream ends.
      if (received == 0) {
        EXPECT_EQ((*stream)->Headers()["x-stream"], std::vector<std::string>{"s"});
      }
      ++received;
    }
    EXPECT_EQ(received, c.messages);
    EXPECT_EQ(more.ok() ? "" : more.error().Text(), c.end);
    EXPECT_EQ(r.ByteSizeLong(), 0u);  // no part of a refused message is left behind
    // The end is sticky, and the headers stay readable.
    EXPECT_EQ((*stream)->Recv(&r).ok(), more.ok());
    EXPECT_EQ((*stream)->Headers()["x-stream"], std::vector<std::string>{"s"});
  }
}

TEST_F(CallTest, AStreamLeftEarlyIsCancelled) {
  auto stream = ServerStream::Open(*channel_, "/quarnel.gentest.ProbeService/WatchProbe", {},
                                   Request<WatchProbeRequest>("x"));
  ASSERT_TRUE(stream.ok());
  WatchProbeResponse r;
  ASSERT_TRUE(*(*stream)->Recv(&r));
  stream->reset();  // returns without waiting for the server
}

TEST_F(CallTest, BadRequestHeadersAreRefusedBeforeAnyCall) {
  auto stream = ServerStream::Open(*channel_, "/quarnel.gentest.ProbeService/WatchProbe",
                                   {{"Bad Name", {"v"}}}, Request<WatchProbeRequest>("x"));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().Text(), "invalid request header name \"Bad Name\"");
}

}  // namespace
}  // namespace quarnel::client
