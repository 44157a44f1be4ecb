// Hand-written operations on the metadata record: owner-reference lookups and label matching.
#pragma once

#include <string_view>

#include "plexum/common/types/meta.pb.h"
#include "runtime/resource/descriptor.h"

namespace ovex::types {

// The first owner reference with the controller flag, or null.
const OwnerReference* GetController(const Meta& meta);

// The first owner reference whose version and kind equal the given ones exactly, or null; an
// absent record has none.
const OwnerReference* FindOwnerByType(const Meta* meta, std::string_view version,
                                      std::string_view kind);

// The first owner reference of the descriptor's type: its version, and a kind made of the domain,
// "/" and the singular type name.
const OwnerReference* FindOwnerByDescriptor(const Meta* meta,
                                            const quarnel::resource::Descriptor& descriptor);

// Merges `owner` into the reference of the same name (protobuf merge: only its set fields
// replace) and answers false; without one, appends `owner` and answers true.
bool AddUniqueOwnerReference(Meta& meta, OwnerReference owner);

// Whether every label the selector requires has exactly that value in `meta` (a missing label
// reads as ""); an absent selector, or one without required labels, matches everything.
bool Matches(const LabelSelector* selector, const Meta* meta);

}  // namespace ovex::types
