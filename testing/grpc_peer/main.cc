// grpc-peer: a scripted gRPC server on 127.0.0.1 for end-to-end tests of the client.
//
//   grpc-peer SCENARIO RECORD PORT_FILE [CERT_FILE KEY_FILE]
//
// It answers any method of the schemas it knows from SCENARIO, a file of blocks:
//
//   call /pkg.Service/Method      starts a block; the calls of a method take its blocks in
//                                 order, the last one repeats
//   repeat N                      the block answers N calls in a row before the method's next
//                                 block takes over (1 without it)
//   header NAME: VALUE            initial metadata of the answer
//   trailer NAME: VALUE           trailing metadata
//   item {JSON}                   one response message (a unary answer, or a stream item); each
//                                 "{call}" in its strings stands for the number of the call
//                                 among those of its method, from 1, as its last 6 decimal digits
//                                 (the placeholder's own size, put into the message encoded once):
//                                 answers that move on from call to call, a new page token each
//                                 time
//   raw BASE64                    one response message as its bytes in standard Base64, for
//                                 what JSON cannot say (an Any of a type no schema here knows)
//   rawfile PATH                  one response message as the bytes of the file PATH: an answer
//                                 too large to spell out in the scenario
//   fill FIELD BYTES              one response message of a single length-delimited field
//                                 numbered FIELD holding BYTES zero bytes: a large answer that
//                                 the scenario does not spell out, and that compresses to little
//   compress ALGORITHM            the answer's messages go compressed with ALGORITHM ("gzip",
//                                 "deflate"), whatever the client says it accepts
//   pause MILLISECONDS            a wait before what follows, as a slow server makes
//   await PATH                    a wait before what follows until the file PATH exists: one that
//                                 the test makes once what the answer must come after has happened
//   status CODE [MESSAGE]         the final status (OK without it)
//   hold                          after the items, no status: the call stays open until the
//                                 client ends it
//   unrecorded                    the calls the block answers are recorded without their
//                                 requests, for requests too large to keep
//
// Every call is appended to RECORD as one JSON line: {"method", "metadata", "requests"}, the
// requests in protobuf JSON (none for an unrecorded block), or as a string of their bytes in
// standard Base64 where protobuf JSON cannot say them (the same Any). The chosen port is written to
// PORT_FILE once the server listens; with CERT_FILE and KEY_FILE the server speaks TLS. SIGTERM or
// SIGINT stops it.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/object/message_info.h"
#include "runtime/utils/text.h"
#include "schemas.h"
#include "testing/grpc_peer/serve.h"

namespace quarnel::generated {
void RegisterGeneratorFixtures();
}

namespace {

namespace pb = google::protobuf;

constexpr std::string_view kCall = "{call}";

// A response message: protobuf JSON, or the bytes sent as they are, with the call's number in
// place of each "{call}" when `numbered`; or a wait of `pause_ms`, or until the file `awaited`
// exists.
struct Item {
  std::string text;
  bool raw = false;
  int pause_ms = 0;
  bool numbered = false;
  std::string awaited = {};
};

const pb::MethodDescriptor* MethodOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (path.size() < 2 || path[0] != '/' || slash == 0) return nullptr;
  const auto* service =
      pb::DescriptorPool::generated_pool()->FindServiceByName(path.substr(1, slash - 1));
  return service == nullptr ? nullptr : service->FindMethodByName(path.substr(slash + 1));
}

// An item of protobuf JSON, encoded once when it is a message the method answers with; one that
// is not stays as it is, for the call to fail with.
Item JsonItem(const pb::MethodDescriptor* method, pb::DynamicMessageFactory& factory,
              std::string text) {
  if (method != nullptr) {
    std::unique_ptr<pb::Message> msg(factory.GetPrototype(method->output_type())->New());
    if (pb::util::JsonStringToMessage(text, msg.get()).ok()) {
      std::string bytes = msg->SerializeAsString();
      const bool numbered = bytes.find(kCall) != std::string::npos;
      return {std::move(bytes), true, 0, numbered};
    }
  }
  return {std::move(text)};
}

// The bytes of a message whose field `field` holds `size` zero bytes (wire type 2).
std::string Filled(uint32_t field, uint64_t size) {
  std::string bytes;
  auto varint = [&bytes](uint64_t v) {
    for (; v >= 0x80; v >>= 7) bytes.push_back(static_cast<char>((v & 0x7f) | 0x80));
    bytes.push_back(static_cast<char>(v));
  };
  varint(uint64_t{field} << 3 | 2);
  varint(size);
  bytes.resize(bytes.size() + size, '\0');
  return bytes;
}

struct Block {
  std::vector<std::pair<std::string, std::string>> headers, trailers;
  std::vector<Item> items;
  int code = 0;
  std::string message;
  bool hold = false;
  long long repeat = 1;
  bool unrecorded = false;
  grpc_compression_algorithm compression = GRPC_COMPRESS_NONE;
};

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  const size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool ParseScenario(const std::string& path, std::map<std::string, std::vector<Block>>& out) {
  pb::DynamicMessageFactory factory;
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::vector<Block>* blocks = nullptr;
  const pb::MethodDescriptor* method = nullptr;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.find(' ');
    const std::string verb = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : Trim(line.substr(sp + 1));
    if (verb == "call") {
      method = MethodOf(rest);
      blocks = &out[rest];
      blocks->emplace_back();
      continue;
    }
    if (blocks == nullptr) return false;
    Block& block = blocks->back();
    if (verb == "header" || verb == "trailer") {
      const size_t colon = rest.find(':');
      if (colon == std::string::npos) return false;
      (verb == "header" ? block.headers : block.trailers)
          .emplace_back(Trim(rest.substr(0, colon)), Trim(rest.substr(colon + 1)));
    } else if (verb == "item") {
      block.items.push_back(JsonItem(method, factory, rest));
    } else if (verb == "raw") {
      auto bytes = quarnel::utils::Base64Decode(rest);
      if (!bytes.ok()) return false;
      block.items.push_back({std::move(bytes).value(), true});
    } else if (verb == "rawfile") {
      auto bytes = ReadFile(rest);
      if (!bytes) return false;
      block.items.push_back({std::move(*bytes), true});
    } else if (verb == "repeat") {
      block.repeat = std::atoll(rest.c_str());
      if (block.repeat <= 0 || block.repeat > 1'000'000'000) return false;
    } else if (verb == "unrecorded") {
      block.unrecorded = true;
    } else if (verb == "fill") {
      const size_t sp2 = rest.find(' ');
      const long long field = std::atoll(rest.substr(0, sp2).c_str());
      const long long size = sp2 == std::string::npos ? -1 : std::atoll(rest.c_str() + sp2 + 1);
      if (field <= 0 || field >= (1 << 29) || size < 0) return false;
      block.items.push_back(
          {Filled(static_cast<uint32_t>(field), static_cast<uint64_t>(size)), true});
    } else if (verb == "compress") {
      if (rest == "gzip") {
        block.compression = GRPC_COMPRESS_GZIP;
      } else if (rest == "deflate") {
        block.compression = GRPC_COMPRESS_DEFLATE;
      } else {
        return false;
      }
    } else if (verb == "pause") {
      const int ms = std::atoi(rest.c_str());
      if (ms <= 0) return false;
      block.items.push_back({"", false, ms});
    } else if (verb == "await") {
      if (rest.empty()) return false;
      block.items.push_back({"", false, 0, false, rest});
    } else if (verb == "hold") {
      block.hold = true;
    } else if (verb == "status") {
      const size_t msp = rest.find(' ');
      block.code = std::atoi(rest.substr(0, msp).c_str());
      block.message = msp == std::string::npos ? "" : rest.substr(msp + 1);
    } else {
      return false;
    }
  }
  return true;
}

// The block that answers a call, and the call's number among those of its method, from 1.
struct Answer {
  std::shared_ptr<const Block> block;
  long long call = 0;
};

class Peer final : public grpc::CallbackGenericService {
 public:
  Peer(std::map<std::string, std::vector<Block>> scenario, std::string record)
      : record_(std::move(record)) {
    // Shared with the calls they answer, not copied: a block may hold a large answer.
    for (auto& [method, blocks] : scenario) {
      for (Block& block : blocks) {
        scenario_[method].push_back(std::make_shared<const Block>(std::move(block)));
      }
    }
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // The answer to the next call of `method`; a call without a block gets UNIMPLEMENTED.
  Answer Next(const std::string& method) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = scenario_.find(method);
    if (it == scenario_.end() || it->second.empty()) {
      auto none = std::make_shared<Block>();
      none->code = grpc::StatusCode::UNIMPLEMENTED;
      none->message = "no scenario for " + method;
      return {std::move(none), 0};
    }
    const long long call = ++used_[method];
    long long answered = 0;  // by the blocks up to this one
    for (const auto& block : it->second) {
      answered += block->repeat;
      if (call <= answered) return {block, call};
    }
    return {it->second.back(), call};
  }

  void Record(const nlohmann::json& call) {
    std::lock_guard<std::mutex> lock(mu_);
    std::ofstream out(record_, std::ios::app);
    out << call.dump() << "\n";
  }

  pb::DynamicMessageFactory factory;

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<const Block>>> scenario_;
  std::map<std::string, long long> used_;
  std::string record_;
};

class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(Peer* peer, grpc::GenericCallbackServerContext* ctx) : peer_(peer), ctx_(ctx) {
    method_ = MethodOf(ctx->method());
    call_["method"] = ctx->method();
    call_["metadata"] = nlohmann::json::object();
    for (const auto& [k, v] : ctx->client_metadata()) {
      call_["metadata"][std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    }
    call_["requests"] = nlohmann::json::array();
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      std::vector<grpc::Slice> slices;
      std::string bytes;
      if (in_.Dump(&slices).ok()) {
        for (const auto& s : slices)
          bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
      requests_.push_back(std::move(bytes));
      in_.Clear();
      StartRead(&in_);
      return;
    }
    Answer answer = peer_->Next(ctx_->method());
    block_ = std::move(answer.block);
    call_number_ = answer.call;
    if (!block_->unrecorded) {
      for (const std::string& bytes : requests_) call_["requests"].push_back(RequestJson(bytes));
    }
    requests_.clear();
    peer_->Record(call_);
    for (const auto& [k, v] : block_->headers) ctx_->AddInitialMetadata(k, v);
    for (const auto& [k, v] : block_->trailers) ctx_->AddTrailingMetadata(k, v);
    if (block_->compression != GRPC_COMPRESS_NONE) {
      ctx_->set_compression_algorithm(block_->compression);
    }
    WriteNext();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "write failed"));
      return;
    }
    WriteNext();
  }

  void OnCancel() override {
    if (held_) Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override { delete this; }

 private:
  // A request as the record shows it.
  nlohmann::json RequestJson(const std::string& bytes) const {
    std::string json = "null";
    if (method_ != nullptr) {
      std::unique_ptr<pb::Message> msg(peer_->factory.GetPrototype(method_->input_type())->New());
      if (msg->ParseFromString(bytes)) {
        json.clear();
        if (!pb::util::MessageToJsonString(*msg, &json).ok()) {
          json = "\"" + quarnel::utils::Base64Encode(bytes) + "\"";
        }
      }
    }
    return nlohmann::json::parse(json, nullptr, false);
  }

  // An item's bytes with the call's number in place of each "{call}".
  std::string Numbered(std::string bytes) const {
    char number[16];
    std::snprintf(number, sizeof number, "%06lld", call_number_ % 1'000'000);
    for (size_t at = bytes.find(kCall); at != std::string::npos; at = bytes.find(kCall, at)) {
      bytes.replace(at, kCall.size(), number);
    }
    return bytes;
  }

  void WriteNext() {
    if (next_ >= block_->items.size() || method_ == nullptr) {
      if (block_->hold && method_ != nullptr) {
        held_ = true;
        return;
      }
      Finish(grpc::Status(static_cast<grpc::StatusCode>(block_->code), block_->message));
      return;
    }
    const Item& item = block_->items[next_++];
    if (item.pause_ms > 0) {
      // Waited out on a thread of its own, so that the server's threads go on serving; a call
      // that the client gave up ends the wait at once.
      std::thread([this, until = std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(item.pause_ms)] {
        while (std::chrono::steady_clock::now() < until && !ctx_->IsCancelled()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        WriteNext();
      }).detach();
      return;
    }
    if (!item.awaited.empty()) {
      std::thread([this, path = item.awaited] {
        while (access(path.c_str(), F_OK) != 0 && !ctx_->IsCancelled()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        WriteNext();
      }).detach();
      return;
    }
    if (!item.raw) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                          "scenario item is not a " + method_->output_type()->full_name()));
      return;
    }
    grpc::Slice slice(item.numbered ? Numbered(item.text) : item.text);
    out_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&out_);
  }

  Peer* peer_;
  grpc::GenericCallbackServerContext* ctx_;
  const pb::MethodDescriptor* method_ = nullptr;
  nlohmann::json call_;
  std::vector<std::string> requests_;
  grpc::ByteBuffer in_, out_;
  std::shared_ptr<const Block> block_;
  long long call_number_ = 0;
  size_t next_ = 0;
  std::atomic<bool> held_{false};
};

grpc::ServerGenericBidiReactor* Peer::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  return new Reactor(this, ctx);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::cerr << "usage: grpc-peer SCENARIO RECORD PORT_FILE [CERT_FILE KEY_FILE]\n";
    return 2;
  }
  quarnel::generated::RegisterAll();
  quarnel::generated::RegisterGeneratorFixtures();
  // Methods are found by name in protobuf's pool, and answers may pack any type in an Any.
  quarnel::object::MakeEveryFileKnownToProtobuf();
  std::map<std::string, std::vector<Block>> scenario;
  if (!ParseScenario(argv[1], scenario)) {
    std::cerr << "grpc-peer: cannot read scenario " << argv[1] << "\n";
    return 2;
  }
  Peer peer(std::move(scenario), argv[2]);
  return vantle::testing::ServeUntilStopped(
      "grpc-peer", [&peer](grpc::ServerBuilder& b) { b.RegisterCallbackGenericService(&peer); },
      argv[3], argc == 6 ? argv[4] : "", argc == 6 ? argv[5] : "");
}
