#include "runtime/clipb/yaml_nesting.h"

#include <yaml.h>

#include <algorithm>
#include <string>

#include "runtime/clipb/yaml_rules.h"

namespace quarnel::clipb {

namespace {

using utils::Error;

// YAML 1.2 reads NEL, U+2028 and U+2029 as characters like any other, libyaml as line breaks.
// In their place libyaml is handed characters it reads as YAML 1.2 reads them, of the same width,
// so that its marks still count the characters of the text: U+00A7 and U+2020. Empty when the
// text holds none of them.
std::string WithoutYaml11Breaks(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\xc2' && text[i] != '\xe2') continue;
    const bool next_line = text.substr(i, 2) == "\xc2\x85";
    if (!next_line && text.substr(i, 3) != "\xe2\x80\xa8" && text.substr(i, 3) != "\xe2\x80\xa9") {
      continue;
    }
    if (out.empty()) out = text;
    if (next_line) {
      out[i + 1] = '\xa7';
    } else {
      out[i + 2] = '\xa0';
    }
  }
  return out;
}

// The offset of the character at `index` of libyaml's marks, which count characters after the
// byte order mark; the text's size past its end.
size_t CharacterOffset(std::string_view text, size_t index) {
  const size_t start = text.substr(0, 3) == "\xef\xbb\xbf" ? 3 : 0;
  for (size_t i = start; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;  // within a character
    if (index-- == 0) return i;
  }
  return text.size();
}

// What libyaml's events tell of a text's nesting, up to the first collection past `limit`, the
// stream's end or a fault.
class Count {
 public:
  Count(std::string_view input, int limit) : ready_(yaml_parser_initialize(&parser_) != 0) {
    if (!ready_) return;
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(input.data()),
                                 input.size());
    yaml_event_t event;
    while (yaml_parser_parse(&parser_, &event) != 0) {
      const yaml_event_type_t type = event.type;
      read = std::max(read, event.end_mark.index);
      if (type == YAML_DOCUMENT_START_EVENT) {
        const yaml_version_directive_t* version = event.data.document_start.version_directive;
        other_version |= version != nullptr && (version->major != 1 || version->minor != 2);
      }
      yaml_event_delete(&event);
      if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
        if (++depth > limit) {
          deeper = true;
          return;
        }
      } else if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) {
        --depth;
      } else if (type == YAML_STREAM_END_EVENT) {
        return;
      }
    }
    fault = true;
  }
  ~Count() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  Count(const Count&) = delete;
  Count& operator=(const Count&) = delete;

  bool ready() const { return ready_; }
  // Where a fault stopped it, what it was.
  const yaml_parser_t& parser() const { return parser_; }

  bool deeper = false;
  bool fault = false;
  int depth = 0;               // of the collections open at the last event
  size_t read = 0;             // the characters up to the end of the last event
  bool other_version = false;  // a document names a version of YAML other than 1.2

 private:
  yaml_parser_t parser_;
  bool ready_;
};

// YamlNestsDeeper on `input`, libyaml's reading of `text`; `other_version`, when given, tells
// whether a document read names a version of YAML other than 1.2.
utils::Result<bool> NestsDeeper(std::string_view input, std::string_view text, int limit,
                                size_t* fault_at, bool* other_version) {
  const Count count(input, limit);
  if (!count.ready()) return Error::Plain("yaml: the parser cannot start");
  if (other_version != nullptr) *other_version = count.other_version;
  if (!count.fault) return count.deeper;
  const size_t left = static_cast<size_t>(std::max(limit - count.depth, 0));
  if (YamlOpeningBrackets(input.substr(CharacterOffset(input, count.read))) <= left) return false;
  const yaml_parser_t& failed = count.parser();
  // libyaml holds back the tokens after a collection's start while the collection may still be a
  // key, up to a thousand characters: the collections before the token at fault are counted on
  // the events of the text that ends there.
  const size_t cut =
      failed.error == YAML_READER_ERROR
          ? std::min(failed.problem_offset, input.size())
          : CharacterOffset(input, failed.error == YAML_SCANNER_ERROR ? failed.context_mark.index
                                                                      : failed.problem_mark.index);
  if (Count(input.substr(0, cut), limit).deeper) return true;
  const size_t at = failed.error == YAML_READER_ERROR
                        ? std::min(failed.problem_offset, text.size())
                        : CharacterOffset(input, failed.problem_mark.index);
  if (fault_at != nullptr) *fault_at = at;
  std::string what = failed.problem != nullptr ? failed.problem : "the document does not parse";
  if (failed.context != nullptr) what += std::string(" ") + failed.context;
  return Error::Plain("yaml: " + YamlPosition(text, at) + ": " + what);
}

}  // namespace

size_t YamlOpeningBrackets(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return c == '[' || c == '{'; }));
}

utils::Result<bool> YamlNestsDeeper(std::string_view text, int limit, size_t* fault_at) {
  const std::string replaced = WithoutYaml11Breaks(text);
  if (replaced.empty()) return NestsDeeper(text, text, limit, fault_at, nullptr);
  bool other_version = false;
  auto as_1_2 = NestsDeeper(replaced, text, limit, fault_at, &other_version);
  if (!other_version || (as_1_2.ok() && *as_1_2)) return as_1_2;
  // The reader's parser reads a document that names another version by the rules of YAML 1.1,
  // where the characters break lines: the text is also counted as libyaml reads it.
  auto as_1_1 = NestsDeeper(text, text, limit, as_1_2.ok() ? fault_at : nullptr, nullptr);
  return !as_1_2.ok() && !(as_1_1.ok() && *as_1_1) ? as_1_2 : as_1_1;
}

}  // namespace quarnel::clipb
