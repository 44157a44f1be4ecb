#include "runtime/utils/json_reader.h"

#include <algorithm>
#include <string>

#include "runtime/utils/text.h"

namespace quarnel::utils {

Result<nlohmann::json> ReadJson(std::string_view text, size_t* error_at) {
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
  if (error_at != nullptr) *error_at = text.size();
  try {
    doc = json::parse(text, bound);
  } catch (const json::parse_error& e) {
    if (error_at != nullptr && e.byte > 0) *error_at = std::min<size_t>(e.byte - 1, text.size());
    return Error::Plain(JsonReaderError(e));
  } catch (const json::exception& e) {
    return Error::Plain(JsonReaderError(e));
  }
  if (too_deep) {
    return Error::Plain("JSON nesting exceeds " + std::to_string(kMaxJsonDepth) + " levels");
  }
  return doc;
}

}  // namespace quarnel::utils
