// `qel msg show`: a stored message rendered by its short id.
#pragma once

#include <string>
#include <string_view>

#include "store/db/msgid.hpp"

namespace qel::proto::json {
class JsonValue;
}

namespace qel::cli {

// The EVENT body when the stored text is an EVENT whose non-empty body stands in it
// verbatim; otherwise the whole text. Always a view into `stored`.
std::string_view stored_message_body(std::string_view stored);

// The text form: the header line, the reply line, one line per attachment, "---" and
// the body, each ended by a line feed.
std::string message_text(const store::msgid::ResolvedMessage& m);
// The JSON object, keys in their fixed order; `reply_to` left out when there is none.
proto::json::JsonValue message_json(const store::msgid::ResolvedMessage& m);

// Exit 0 when the message was shown, 1 otherwise (with one reason on standard error).
int cmd_msg_show(std::string_view id, bool json);

}  // namespace qel::cli
