// The notice that tells an endpoint about a knock event (an approval, an answer that
// arrived), posted as an addressed notification.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qel::daemon::notif {

// Posts the notice to `to` from `from` and delivers it; the error is the text to show.
qel::Result<void, std::string> send_knock_notice(std::string_view to, std::string_view from,
                                                 const std::optional<std::string>& target_node,
                                                 const std::optional<std::string>& coalesce_key,
                                                 std::string_view body);

}  // namespace qel::daemon::notif
