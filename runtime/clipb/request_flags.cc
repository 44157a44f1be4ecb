/*
 * Adds flags to a command from two sources, each wrapped in a FlagValue adapter that the command
 * receives by shared pointer. A field flag passes its text to a FieldFlag built over the request,
 * while a segment flag stores its text in a string cell shared with the provider's flag. Field
 * flags must be added first, since segment flags give way to names already taken.
 */
#include "runtime/clipb/request_flags.h"

#include "runtime/clipb/field_flag.h"
#include "runtime/clipb/texts.h"
#include "runtime/object/message_info.h"
#include "runtime/utils/fatal.h"

namespace quarnel::clipb {

namespace {

class FieldFlagValue : public FlagValue {
 public:
  explicit FieldFlagValue(FieldFlag flag) : flag_(std::move(flag)) {}
  utils::MaybeError Set(std::string_view text) override { return flag_.Set(text); }
  std::string String() const override { return flag_.String(); }
  std::string Type() const override { return flag_.Type(); }

 private:
  FieldFlag flag_;
};

// Set takes any text and overwrites the cell, so a repeated flag leaves its last text.
class CellValue : public FlagValue {
 public:
  explicit CellValue(std::shared_ptr<std::string> cell) : cell_(std::move(cell)) {}
  utils::MaybeError Set(std::string_view text) override {
    *cell_ = std::string(text);
    return std::nullopt;
  }
  std::string String() const override { return *cell_; }
  std::string Type() const override { return "string"; }

 private:
  std::shared_ptr<std::string> cell_;
};

}  // namespace

void AddRequestFieldFlags(Command& command, google::protobuf::Message& request,
                          const std::vector<std::string>& paths) {
  const object::MessageInfo* info = object::FindMessageInfo(request.GetDescriptor());
  if (info == nullptr) utils::Fatal("no tables for " + request.GetDescriptor()->full_name());
  for (const std::string& text : paths) {
    auto path = object::ParseFieldPath(*info, text);
    if (!path.ok()) {
      utils::Fatal("Field path " + text + " not found in message " +
                   request.GetDescriptor()->name());
    }
    // Without a dot, rfind gives npos and adding 1 wraps to 0, so the whole path is used;
    // "a.b.size" yields "size".
    const std::string name = RequestFlagName(text.substr(text.rfind('.') + 1));
    FieldFlag flag(request, *path);
    // Usage must be read before flag is moved into its adapter.
    std::string usage = flag.Usage();
    command.AddFlag(name, "", std::move(usage), std::make_shared<FieldFlagValue>(std::move(flag)));
  }
}

void AddSegmentFlags(Command& command, NameProvider& provider,
                     const google::protobuf::Descriptor& request) {
  for (auto& flag : provider.SegmentFlagsFor(request)) {
    // A request field of the segment's name keeps the plain flag name.
    if (command.HasLocalFlag(flag.name)) flag.name += "-name";
    command.AddFlag(flag.name, "", flag.usage, std::make_shared<CellValue>(flag.cell));
  }
}

}  // namespace quarnel::clipb
