/*
 * Rebuilds a page of logs entry by entry, decoding each payload character by character into new
 * text and copying the other fields across unchanged.
 */
#include "client/v1alpha2/agent_log/agent_log.h"

#include <string>
#include <string_view>

#include "runtime/utils/text.h"

namespace ovex::sentrel::v1alpha2 {

GetAgentLogsResponseStringFormat AsStringFormat(const GetAgentLogsResponse& response) {
  GetAgentLogsResponseStringFormat out;
  for (const LogEntry& entry : response.log_entries()) {
    LogEntryStringFormat* text = out.add_log_entries();
    if (entry.has_time()) *text->mutable_time() = entry.time();
    text->set_level(entry.level());
    std::string payload;
    payload.reserve(entry.payload().size());
    for (std::string_view rest = entry.payload(); !rest.empty();) {
      const auto [rune, width] = quarnel::utils::DecodeRune(rest);
      if (rune >= 0) {
        payload.append(rest.substr(0, width));
      } else {
        // A bad byte is consumed singly: "x\xe2\x82" becomes x and two U+FFFD of three bytes each,
        // so the text can outgrow its reservation.
        quarnel::utils::AppendRune(payload, 0xFFFD);
      }
      rest.remove_prefix(width);
    }
    text->set_payload(std::move(payload));
  }
  out.set_next_page_token(response.next_page_token());
  return out;
}

}  // namespace ovex::sentrel::v1alpha2
