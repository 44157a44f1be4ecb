// The nesting bound of YAML documents, counted on the events of libyaml's parser before the
// document reader's own parser reads a document: libyaml reads a document event by event, where
// the reader's parser takes a nested flow collection whole, at hundreds of bytes a byte, before it
// tells of its first item.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/utils/error.h"

namespace quarnel::clipb {

// Whether the collections of a YAML text, block and flow alike, nest deeper than `limit`, by the
// sequences and mappings libyaml's parser starts; the count stops at the first one past the bound.
// libyaml reads YAML 1.1, which breaks lines at NEL, U+2028 and U+2029: it is handed them as
// other characters, as YAML 1.2 reads them, and where a document names another version of YAML
// the text is counted with them as well. Where libyaml stops at a fault, the text after its
// last event is not read: when that part holds more brackets than levels are left, the text may
// nest deeper, and the fault is the error, at `fault_at` (an offset into the text) when given;
// else the text is taken as not deeper, and the reader's parser finds the fault.
utils::Result<bool> YamlNestsDeeper(std::string_view text, int limit, size_t* fault_at = nullptr);

// The characters of a text that may open a flow collection: every "[" and "{". Flow collections
// nest no deeper than their number.
size_t YamlOpeningBrackets(std::string_view text);

}  // namespace quarnel::clipb
