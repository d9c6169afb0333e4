// The seal leg of `qel send --seal`: a ceremony over the exact body, minted by the
// sending session's endpoint and bound to a subnet the destination's nodes can verify
// in. Nothing of the message goes out unless it gives a token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qel::cli {

// The seal token, or the refusal text that the send command prints as it stands.
qel::Result<std::string, std::string> sealed_send(std::string_view target, const std::optional<std::string>& sender,
                                                  const std::optional<std::string>& subnet, std::string_view body);

}  // namespace qel::cli
