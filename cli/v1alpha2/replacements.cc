#include "cli/v1alpha2/replacements.h"

#include <functional>
#include <utility>
#include <vector>

#include "cli/root.h"
#include "client/v1alpha2/agent_log/agent_log.h"
#include "common/platform/files.h"
#include "runtime/client/call.h"
#include "runtime/client/registry.h"
#include "runtime/clipb/method_command.h"
#include "runtime/clipb/method_run.h"
#include "runtime/clipb/request_flags.h"
#include "runtime/utils/fatal.h"
#include "sentrel/proto/v1alpha2/pcap_custom.pb.h"

namespace vantle::cli::v1alpha2 {

namespace {

namespace pb = google::protobuf;
namespace qc = quarnel::clipb;
namespace conn = vantle::connection;
namespace sv = ovex::sentrel::v1alpha2;
using quarnel::utils::Error;
using quarnel::utils::MaybeError;
using quarnel::utils::Result;
using Defaults = std::map<std::string, std::string>;

constexpr char kService[] = "sentrel";
constexpr char kUserAgent[] = "Vantle";

// What a replacement adds once its method's flags are made: further flags and its run, given the
// records its run reads and the request its flags write into.
using Finish = std::function<void(qc::Command& self, std::shared_ptr<const qc::RunEnv> env,
                                  std::shared_ptr<const qc::MethodCommand> method,
                                  std::shared_ptr<pb::Message> request)>;

// A command with option records, name provider and user agent of its own, whose request-field
// and name-segment flags (those of its method's generated command) write into a request it owns.
// Like a generated leaf, it derives its method and makes those flags only when first needed:
// that reads the schemas of the method's messages, which a run of another command never needs.
// `prints`: the command prints what it receives and has the output flags of its own; the capture
// commands write files instead.
Result<std::unique_ptr<qc::Command>> NewReplacement(const std::string& name,
                                                    const std::string& method, bool prints,
                                                    const Defaults& defaults, Finish finish) {
  const quarnel::client::MethodDescriptor* descriptor =
      quarnel::client::FindMethodDescriptor(std::string("/") + kSentrelPackage + "." + method);
  if (descriptor == nullptr) quarnel::utils::Fatal(method + " is not among the services' methods");
  std::unique_ptr<qc::Command> command;
  std::shared_ptr<TreeSetup> setup;
  const std::vector<conn::DialOption> extra{conn::WithUserAgent(kUserAgent)};
  if (prints) {
    auto made = NewTree(name, kService, conn::MakeGrpcConn, defaults, extra, &setup);
    if (!made.ok()) return made.error();
    command = std::move(made).value();
  } else {
    auto made = NewTreeSetup(kService, conn::MakeGrpcConn, defaults, extra);
    if (!made.ok()) return made.error();
    setup = std::move(made).value();
    setup->options.output = qc::OutputOptions{kService};
    command = std::make_unique<qc::Command>(name);
    qc::AttachDialFlags(*command, setup->options.dial);
    qc::AttachInputFlags(*command, setup->options.input);
    // The output flags that the tree lends this command change nothing here, so neither does the
    // tree's check of the format.
    command->set_persistent_pre_run(
        [](qc::Command&, const std::vector<std::string>&) -> MaybeError { return std::nullopt; });
    command->Keep(setup);
  }
  command->set_build([descriptor, setup, finish = std::move(finish)](qc::Command& self) {
    auto derived = std::make_shared<const qc::MethodCommand>(qc::DeriveMethodCommand(*descriptor));
    std::shared_ptr<pb::Message> request = descriptor->NewEmptyClientMsg();
    qc::AddRequestFieldFlags(self, *request, derived->flag_paths);
    qc::AddSegmentFlags(self, setup->names, *request->GetDescriptor());
    self.Keep(request);
    finish(self, RunEnvOf(setup), std::move(derived), std::move(request));
  });
  return command;
}

// The flag naming the capture file, bound to a text the command keeps.
std::shared_ptr<std::string> AddOutputFileFlag(qc::Command& command) {
  auto file = std::make_shared<std::string>("yelv.pcap");
  command.AddFlag("pcap-output-file", "c", "Output PCAP file, yelv.pcap by default",
                  qc::StringValue(file.get()));
  command.Keep(file);
  return file;
}

Error CreateFailed(const std::string& file, const Error& cause) {
  return Error::Plain("error creating output file " + file + ": " + cause.Text());
}

Error WriteFailed(const std::string& file, const Error& cause) {
  return Error::Plain("error writing to " + file + ": " + cause.Text());
}

// The request as the request document or the flags and the completion make it, and the metadata
// of its call.
Result<quarnel::client::Metadata> Prepare(const qc::MethodCommand& method, const qc::RunEnv& env,
                                          qc::Command& leaf, const std::vector<std::string>& args,
                                          pb::Message& request, const qc::CallChannel& channel) {
  if (auto err = qc::BuildRequest(method, env, leaf, args, request)) return *err;
  auto headers = qc::CallMetadata(channel, qc::RequestHeaders(env.options->input.http_headers));
  if (!headers.ok()) return headers.error().Wrap("request failed: ");
  return headers;
}

// A capture goes into its file as it arrives, in a file opened as any plain open opens one: a
// run that fails or is stopped leaves in it what was written (for get-pcap, nothing).
MaybeError RunGetPcap(const qc::MethodCommand& method, const qc::RunEnv& env, qc::Command& leaf,
                      const std::vector<std::string>& args, pb::Message& request,
                      const std::string& file) {
  // Opened before anything is dialled: a file that cannot be written is known at once.
  auto out = vantle::platform::OutputFile::Open(file);
  if (!out.ok()) return CreateFailed(file, out.error());
  auto channel = env.dial();
  if (!channel.ok()) return channel.error().Wrap("dial failed: ");
  auto headers = Prepare(method, env, leaf, args, request, *channel);
  if (!headers.ok()) return headers.error();
  sv::GetPcapResponse response;
  if (auto err = quarnel::client::UnaryCall(*channel->channel, method.method->GetFullMethodName(),
                                            *headers, request, &response, nullptr)) {
    return err->Wrap("request failed: ");
  }
  if (auto err = (*out)->Write(response.pcap_bytes())) return WriteFailed(file, *err);
  return std::nullopt;
}

// The chunks in arrival order, each written as it comes. The file is opened only once the
// stream is: a run that cannot dial or open its stream leaves the file as it was.
MaybeError RunGetPcapFileFromAgent(const qc::MethodCommand& method, const qc::RunEnv& env,
                                   qc::Command& leaf, const std::vector<std::string>& args,
                                   pb::Message& request, const std::string& file) {
  auto channel = env.dial();
  if (!channel.ok()) return channel.error().Wrap("dial failed: ");
  auto headers = Prepare(method, env, leaf, args, request, *channel);
  if (!headers.ok()) return headers.error();
  auto stream = quarnel::client::ServerStream::Open(
      *channel->channel, method.method->GetFullMethodName(), *headers, request);
  if (!stream.ok()) return stream.error().Wrap("request failed: ");
  auto out = vantle::platform::OutputFile::Open(file);
  if (!out.ok()) return CreateFailed(file, out.error());
  while (true) {
    sv::GetPcapResponse chunk;
    auto more = (*stream)->Recv(&chunk);
    if (!more.ok()) return more.error().Wrap("response failed: ");
    if (!*more) return std::nullopt;
    if (auto err = (*out)->Write(chunk.pcap_bytes())) return WriteFailed(file, *err);
  }
}

using CaptureRun = MaybeError (*)(const qc::MethodCommand&, const qc::RunEnv&, qc::Command&,
                                  const std::vector<std::string>&, pb::Message&,
                                  const std::string&);

Result<std::unique_ptr<qc::Command>> NewCaptureCommand(const std::string& name,
                                                       const std::string& method, CaptureRun run,
                                                       const Defaults& defaults) {
  return NewReplacement(
      name, method, /*prints=*/false, defaults,
      [run](qc::Command& self, std::shared_ptr<const qc::RunEnv> env,
            std::shared_ptr<const qc::MethodCommand> method, std::shared_ptr<pb::Message> request) {
        std::shared_ptr<std::string> file = AddOutputFileFlag(self);
        self.set_run([run, method, env, request, file](qc::Command& leaf,
                                                       const std::vector<std::string>& args) {
          return run(*method, *env, leaf, args, *request, *file);
        });
      });
}

}  // namespace

Result<std::unique_ptr<qc::Command>> NewGetAgentLogsCommand(const Defaults& defaults) {
  return NewReplacement(
      "get-agent-logs", "AgentLogService/GetAgentLogs", /*prints=*/true, defaults,
      [](qc::Command& self, std::shared_ptr<const qc::RunEnv> env,
         std::shared_ptr<const qc::MethodCommand> method, std::shared_ptr<pb::Message> request) {
        self.set_run(
            [method, env, request](qc::Command& leaf, const std::vector<std::string>& args) {
              qc::RunVariant variant;
              variant.cancelled_is_error = true;
              variant.printed = [](const pb::Message& received) -> std::unique_ptr<pb::Message> {
                sv::GetAgentLogsResponse response;
                response.CopyFrom(received);
                return std::make_unique<sv::GetAgentLogsResponseStringFormat>(
                    sv::AsStringFormat(response));
              };
              return qc::RunMethodCommand(*method, *env, leaf, args, *request, variant);
            });
      });
}

Result<std::unique_ptr<qc::Command>> NewGetPcapCommand(const Defaults& defaults) {
  return NewCaptureCommand("get-pcap", "PcapService/GetPcap", RunGetPcap, defaults);
}

Result<std::unique_ptr<qc::Command>> NewGetPcapFileFromAgentCommand(const Defaults& defaults) {
  return NewCaptureCommand("get-pcap-file-from-agent", "PcapService/GetPcapFileFromAgent",
                           RunGetPcapFileFromAgent, defaults);
}

MaybeError OverrideGeneratedCommands(qc::Command& tree, const Defaults& defaults) {
  for (auto make : {NewGetPcapCommand, NewGetPcapFileFromAgentCommand, NewGetAgentLogsCommand}) {
    auto command = make(defaults);
    if (!command.ok()) return command.error();
    OverrideChild(tree, std::move(command).value());
  }
  return std::nullopt;
}

}  // namespace vantle::cli::v1alpha2
