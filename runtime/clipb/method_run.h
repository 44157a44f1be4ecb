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
  std::istream* in = &std::cin;  // the request document named "-"
  std::ostream* out = &std::cout;
  std::ostream* warnings = &std::cout;  // the table's clipping warning
};

// Runs `command` for `leaf` (whose request-field flags wrote into `request`) with the positional
// arguments left after parsing. Errors carry the prefixes users know ("dial failed: ",
// "request failed: ", ...); name parsing and completion errors and request-document errors come
// without one.
utils::MaybeError RunMethodCommand(const MethodCommand& command, const RunEnv& env, Command& leaf,
                                   const std::vector<std::string>& args,
                                   google::protobuf::Message& request);

}  // namespace quarnel::clipb
