// Fuzzes the readers of page tokens and order-by texts, and what is done with what they read:
// printing, reading the print back, and ordering snapshots under the ordering read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/resource/descriptor.h"
#include "runtime/resource/query/ordering.h"
#include "schemas.h"

namespace qr = quarnel::resource;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qr::Descriptor* service = [] {
    quarnel::generated::RegisterAll();
    return qr::DescriptorOf("ovex.meta.v1alpha2.Service");
  }();
  if (service == nullptr) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  qr::PagerCursor cursor(*service);
  const bool cursor_ok = !cursor.ParseProtoString(text).has_value();
  const std::string token = cursor.ProtoString();
  if (cursor_ok && cursor.GetValue() &&
      cursor.GetValue()->GetValueType() != qr::kCursorValueSnapshot) {
    // Offsets and custom values print canonically: the print reads back to itself.
    qr::PagerCursor again(*service);
    if (again.ParseProtoString(token).has_value() || again.ProtoString() != token) std::abort();
  }
  if (cursor.GetValue()) {
    const auto& v = *cursor.GetValue();
    (void)v.MakeForwardValue(cursor.GetPageDirection(), v.GetOffset());
    (void)v.MakeBackwardValue(cursor.GetPageDirection(), v.GetOffset());
  }

  qr::OrderBy order(*service);
  if (!order.ParseProtoString(text).has_value()) {
    const std::string printed = order.ProtoString();
    qr::OrderBy again(*service);
    if (again.ParseProtoString(printed).has_value() || again.ProtoString() != printed) {
      std::abort();
    }
    (void)order.GetFieldMask();
  }
  (void)order.SetFromCliFlag(text);

  // Order whatever snapshot the token held against an empty resource and a missing one.
  std::vector<std::shared_ptr<google::protobuf::Message>> list = {service->NewResource(), nullptr};
  if (cursor.GetValue() && cursor.GetValue()->GetSnapshot()) {
    list.push_back(cursor.GetValue()->GetSnapshot());
    (void)order.InsertSorted(list, cursor.GetValue()->GetSnapshot());
  }
  order.Sort(list);
  (void)qr::MakePagerQuery(*service, &order, &cursor, 0, true);
  return 0;
}
