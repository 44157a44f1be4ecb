// grpc-peer: a scripted gRPC server on 127.0.0.1 for end-to-end tests of the client.
//
//   grpc-peer SCENARIO RECORD PORT_FILE [CERT_FILE KEY_FILE]
//
// It answers any method of the schemas it knows from SCENARIO, a file of blocks:
//
//   call /pkg.Service/Method      starts a block; the calls of a method take its blocks in
//                                 order, the last one repeats
//   header NAME: VALUE            initial metadata of the answer
//   trailer NAME: VALUE           trailing metadata
//   item {JSON}                   one response message (a unary answer, or a stream item)
//   raw BASE64                    one response message as its bytes in standard Base64, for
//                                 what JSON cannot say (an Any of a type no schema here knows)
//   fill FIELD BYTES              one response message of a single length-delimited field
//                                 numbered FIELD holding BYTES zero bytes: a large answer that
//                                 the scenario does not spell out, and that compresses to little
//   compress ALGORITHM            the answer's messages go compressed with ALGORITHM ("gzip",
//                                 "deflate"), whatever the client says it accepts
//   pause MILLISECONDS            a wait before what follows, as a slow server makes
//   status CODE [MESSAGE]         the final status (OK without it)
//   hold                          after the items, no status: the call stays open until the
//                                 client ends it
//
// Every call is appended to RECORD as one JSON line: {"method", "metadata", "requests"}, the
// requests in protobuf JSON, or as a string of their bytes in standard Base64 where protobuf JSON
// cannot say them (the same Any). The chosen port is written to PORT_FILE once the server listens;
// with CERT_FILE and KEY_FILE the server speaks TLS. SIGTERM or SIGINT stops it.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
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

// A response message: protobuf JSON, or the bytes sent as they are; or a wait of `pause_ms`.
struct Item {
  std::string text;
  bool raw = false;
  int pause_ms = 0;
};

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
  grpc_compression_algorithm compression = GRPC_COMPRESS_NONE;
};

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  const size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool ParseScenario(const std::string& path, std::map<std::string, std::vector<Block>>& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::vector<Block>* blocks = nullptr;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.find(' ');
    const std::string verb = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : Trim(line.substr(sp + 1));
    if (verb == "call") {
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
      block.items.push_back({rest, false});
    } else if (verb == "raw") {
      auto bytes = quarnel::utils::Base64Decode(rest);
      if (!bytes.ok()) return false;
      block.items.push_back({std::move(bytes).value(), true});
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

class Peer final : public grpc::CallbackGenericService {
 public:
  Peer(std::map<std::string, std::vector<Block>> scenario, std::string record)
      : scenario_(std::move(scenario)), record_(std::move(record)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  const pb::MethodDescriptor* Method(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (path.size() < 2 || path[0] != '/' || slash == 0) return nullptr;
    const auto* service =
        pb::DescriptorPool::generated_pool()->FindServiceByName(path.substr(1, slash - 1));
    return service == nullptr ? nullptr : service->FindMethodByName(path.substr(slash + 1));
  }

  // The next block of `method`; a call without a block gets UNIMPLEMENTED.
  Block Next(const std::string& method) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = scenario_.find(method);
    if (it == scenario_.end() || it->second.empty()) {
      Block none;
      none.code = grpc::StatusCode::UNIMPLEMENTED;
      none.message = "no scenario for " + method;
      return none;
    }
    size_t& used = used_[method];
    const Block& block = it->second[std::min(used, it->second.size() - 1)];
    ++used;
    return block;
  }

  void Record(const nlohmann::json& call) {
    std::lock_guard<std::mutex> lock(mu_);
    std::ofstream out(record_, std::ios::app);
    out << call.dump() << "\n";
  }

  pb::DynamicMessageFactory factory;

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<Block>> scenario_;
  std::map<std::string, size_t> used_;
  std::string record_;
};

class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(Peer* peer, grpc::GenericCallbackServerContext* ctx) : peer_(peer), ctx_(ctx) {
    method_ = peer->Method(ctx->method());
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
      call_["requests"].push_back(nlohmann::json::parse(json, nullptr, false));
      in_.Clear();
      StartRead(&in_);
      return;
    }
    peer_->Record(call_);
    block_ = peer_->Next(ctx_->method());
    for (const auto& [k, v] : block_.headers) ctx_->AddInitialMetadata(k, v);
    for (const auto& [k, v] : block_.trailers) ctx_->AddTrailingMetadata(k, v);
    if (block_.compression != GRPC_COMPRESS_NONE) {
      ctx_->set_compression_algorithm(block_.compression);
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
  void WriteNext() {
    if (next_ >= block_.items.size() || method_ == nullptr) {
      if (block_.hold && method_ != nullptr) {
        held_ = true;
        return;
      }
      Finish(grpc::Status(static_cast<grpc::StatusCode>(block_.code), block_.message));
      return;
    }
    const Item& item = block_.items[next_++];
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
    std::string bytes = item.text;
    if (!item.raw) {
      std::unique_ptr<pb::Message> msg(peer_->factory.GetPrototype(method_->output_type())->New());
      if (!pb::util::JsonStringToMessage(item.text, msg.get()).ok()) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                            "scenario item is not a " + method_->output_type()->full_name()));
        return;
      }
      bytes = msg->SerializeAsString();
    }
    grpc::Slice slice(bytes);
    out_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&out_);
  }

  Peer* peer_;
  grpc::GenericCallbackServerContext* ctx_;
  const pb::MethodDescriptor* method_ = nullptr;
  nlohmann::json call_;
  grpc::ByteBuffer in_, out_;
  Block block_;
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
