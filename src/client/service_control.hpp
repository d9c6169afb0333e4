// The two clients of the daemon's service-control pipe: the status query (bounded at
// 5 seconds) and the reconcile request of one adapter.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "wire/local/msg_service.hpp"

namespace qel::client::servicehost {

// Times out (TimedOut, "the daemon did not answer within the service-control budget")
// after 5 s; a dial error comes back unchanged.
qel::Result<std::vector<wire::msg::ServiceStatus>, platform::IoError> request(std::string_view socket_name,
                                                                                const std::optional<std::string>& only);
// The same with the bound given (tests).
qel::Result<std::vector<wire::msg::ServiceStatus>, platform::IoError> request_within(
    std::string_view socket_name, const std::optional<std::string>& only, std::chrono::milliseconds bound);

// Unbounded: the reply comes once every start in it has been attempted.
qel::Result<std::vector<wire::msg::OptionOutcome>, platform::IoError> request_reconcile(std::string_view socket_name,
                                                                                          std::string_view adapter);

}  // namespace qel::client::servicehost
