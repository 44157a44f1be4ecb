// How deep the program follows a message's content. Protobuf's reader refuses messages nested
// more than 100 levels deep, but an Any's content is bytes to it: a message packed in an Any,
// packed in an Any, and so on, decodes at any depth, and every printer that shows what an Any
// holds (protobuf's text and JSON printers and its comparison among them) then recurses without
// end. Every walk over a message counts its levels, the content of an Any one below the Any and a
// map's values one below the map, and refuses to go past the depth protobuf's reader allows.
// Within that depth, each printer holds a copy of every Any's content it unpacks, level after
// level, so what the Anys of a message unpack to is bounded too: at most ten times the message's
// own size, and at least 1 MiB.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>

#include "runtime/utils/error.h"

namespace quarnel::object {

inline constexpr int kMaxNesting = 100;
inline constexpr uint64_t kMaxUnpackFactor = 10;
inline constexpr uint64_t kMinUnpackLimit = 1 << 20;

// "message nesting exceeds 100 levels"
utils::Error NestingTooDeep();

// NestingTooDeep() for a walk that has gone `depth` levels down, when that is past the bound.
utils::MaybeError CheckDepth(int depth);

// NestingTooDeep() when the message, taken to lie `depth` levels down, holds a message further
// down than the bound, following the content of every Any whose type the program knows, as
// protobuf's printers do. Checked before a message is handed to one of them. The content of an
// Any is read in place: the check copies nothing, however deep or large the message. It also
// refuses a message whose Anys, each counted with its content's size, unpack to more than the
// bound: "the Any values of a message of N bytes unpack to more than L bytes".
utils::MaybeError CheckNesting(const google::protobuf::Message& message, int depth);

}  // namespace quarnel::object
