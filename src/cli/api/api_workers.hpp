// Nested worker perches for a harness's sub-agents: minted under a parent as
// "{parent}-w{N}", stopped by removing their ready marker, drained by poll.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::cli::api {

// The parent's next worker id under the lock of `nested/.wseq.lock`; a missing or
// damaged `.wseq` restarts at 1, and numbers are never handed out twice.
qel::Result<std::string, platform::IoError> next_worker_id(std::string_view parent);

// `caller_session` is the session id of the caller's proof, when it had one.
int worker_start(std::string_view parent, const std::optional<std::string>& agent_id,
                 const std::optional<std::string>& agent_type, const std::optional<std::string>& caller_session);
int worker_stop(std::string_view id);
int worker_poll(std::string_view id);

}  // namespace qel::cli::api
