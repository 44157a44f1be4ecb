// The run of a resource command: dial, build the request from a request document or from the
// flags, the positional name and the name completion, call the method once, page by page or as a
// stream, and print through a response encoder. One frame per run kind serves every method.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/clipb/command.h"
#include "runtime/clipb/method_command.h"
#include "runtime/clipb/name_provider.h"
#include "runtime/clipb/options.h"
#include "runtime/utils/error.h"

namespace quarnel::clipb {

// An open connection to a service.
struct CallChannel {
  std::shared_ptr<grpc::Channel> channel;
  // The metadata each call carries for its credentials, asked for before every call; none when
  // unset.
  std::function<utils::Result<std::map<std::string, std::string>>()> credentials;
};

// What the commands of one tree share: its option records and name provider, how a run reaches
// the service, and where runs read and write.
struct RunEnv {
  const CommonOptions* options = nullptr;
  const NameProvider* names = nullptr;
  std::function<utils::Result<CallChannel>()> dial;
  // The whole content of a request file ("open <path>: ..." when it cannot be read).
  std::function<utils::Result<std::string>(const std::string& path)> read_file;
  // The whole of the command's input stream, the request document named "-".
  std::function<utils::Result<std::string>()> read_input;
  std::ostream* out = &std::cout;
  std::ostream* warnings = &std::cout;  // the table's clipping warning
};

// What a command made by hand changes in the run of its method.
struct RunVariant {
  // A stream that ends with CANCELLED fails like any other status ("recv error: ...") instead of
  // ending as the stream's end does.
  bool cancelled_is_error = false;
  // Each streamed response is printed as the message this makes of it, whose fields are then the
  // columns; unset: the response itself.
  std::function<std::unique_ptr<google::protobuf::Message>(const google::protobuf::Message&)>
      printed;
};

// Runs `command` for `leaf` (whose request-field flags wrote into `request`) with the positional
// arguments left after parsing. Errors carry the prefixes users know ("dial failed: ",
// "request failed: ", ...); name parsing and completion errors and request-document errors come
// without one.
utils::MaybeError RunMethodCommand(const MethodCommand& command, const RunEnv& env, Command& leaf,
                                   const std::vector<std::string>& args,
                                   google::protobuf::Message& request,
                                   const RunVariant& variant = {});

// The parts of a run for commands that do something else with the answer (such as writing it to
// a file). The request from the request document when one is given (the flags and completion
// play no part then; "failed to parse request: ..." when it cannot be read), else from the flags,
// the positional argument and the name completion; then the command's check of the built request,
// when it has one.
utils::MaybeError BuildRequest(const MethodCommand& command, const RunEnv& env, Command& leaf,
                               const std::vector<std::string>& args,
                               google::protobuf::Message& request);
// The metadata of the next call on `channel`: the request headers and the call's credentials.
utils::Result<std::map<std::string, std::vector<std::string>>> CallMetadata(
    const CallChannel& channel, const std::map<std::string, std::vector<std::string>>& headers);

}  // namespace quarnel::clipb
