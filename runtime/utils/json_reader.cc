#include "runtime/utils/json_reader.h"

#include <string>

#include "runtime/utils/text.h"

namespace quarnel::utils {

Result<nlohmann::json> ReadJson(std::string_view text) {
  using json = nlohmann::json;
  bool too_deep = false;
  // The reader itself keeps its nesting on the heap; a container past the bound is dropped as it
  // starts, and the whole text is refused once it has been read.
  const json::parser_callback_t bound = [&too_deep](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text, bound);
  } catch (const json::exception& e) {
    return Error::Plain(JsonReaderError(e));
  }
  if (too_deep) {
    return Error::Plain("JSON nesting exceeds " + std::to_string(kMaxJsonDepth) + " levels");
  }
  return doc;
}

}  // namespace quarnel::utils
