// Delivery to an agent that holds its live mailbox link: messages written to standard
// output as EVENT-PART chunks and recorded as MSG_IN events; and the notify filter
// that every spool drain of an agent applies.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/spool.hpp"

namespace qel::live {
class PerchListener;
}

namespace qel::cli::api {

using Message = store::spool::InboxMessage;

// The body's `msg-id` attribute when it is an EVENT text that has one.
std::optional<std::string> event_msg_id(std::string_view body);

// Drops notify EVENTs whose notification is dismissed, expired, missing or unreadable
// in notifs.db, and second copies of one notification.
std::vector<Message> filter_notify_rows(std::vector<Message> rows);

// The message written to standard output, then journalled; false when the write did
// not all go out (nothing is journalled then).
bool relay_deliver(std::string_view id, std::string_view from_id, std::string_view body);
// The spool's waiting messages relayed. The first drain of a hold makes the spool; a
// later one finds it there, or finds it gone with its perch (a purge) and makes
// nothing of it again.
enum class SpoolMaking : bool { Make, Kept };
void relay_drain_backlog(const std::filesystem::path& dir, std::string_view id,
                         SpoolMaking making = SpoolMaking::Make);
void relay_once(live::PerchListener& listener, std::string_view id);
void relay_loop(live::PerchListener& listener, const std::atomic<bool>& stop, std::string_view id);

}  // namespace qel::cli::api
