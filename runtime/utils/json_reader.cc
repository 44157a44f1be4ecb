#include "runtime/utils/json_reader.h"

#include <algorithm>
#include <string>

#include "runtime/utils/text.h"

namespace quarnel::utils {

Error JsonTooDeep() {
  return Error::Plain("JSON nesting exceeds " + std::to_string(kMaxJsonDepth) + " levels");
}

Result<nlohmann::json> ReadJson(std::string_view text, size_t* error_at) {
  using json = nlohmann::json;
  // The reader keeps its nesting on the heap and would read a text of brackets whole before
  // handing the value back: it is stopped at the first container past the bound instead, so that
  // what it spends stays within the bound's depth.
  struct TooDeep {};
  const json::parser_callback_t bound = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      throw TooDeep{};
    }
    return true;
  };
  json doc;
  if (error_at != nullptr) *error_at = text.size();
  try {
    doc = json::parse(text, bound);
  } catch (const TooDeep&) {
    return JsonTooDeep();
  } catch (const json::parse_error& e) {
    if (error_at != nullptr && e.byte > 0) *error_at = std::min<size_t>(e.byte - 1, text.size());
    return Error::Plain(JsonReaderError(e));
  } catch (const json::exception& e) {
    return Error::Plain(JsonReaderError(e));
  }
  return doc;
}

}  // namespace quarnel::utils
