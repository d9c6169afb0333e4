// Delivery to an agent that holds its live mailbox link: messages written to standard
// output as EVENT-PART chunks and recorded as MSG_IN events; and the notify filter
// that every spool drain of an agent applies.
#pragma once

#include <atomic>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/spool.hpp"

namespace qel::live {
class PerchListener;
}

namespace qel::cli::api {

using Message = store::spool::InboxMessage;

// What the filter needs of one notification row.
struct NotifRowState {
  bool dismissed = false;
  std::optional<std::uint64_t> expires_ms;
};
// The notification store's answer for one id: none when there is no such row. The
// outer none means the store could not be opened.
struct NotifStore {
  virtual ~NotifStore() = default;
  virtual std::optional<NotifRowState> find(std::string_view notif_id) = 0;
};
using NotifStoreOpener = std::unique_ptr<NotifStore> (*)();
// Installed by whoever owns the notification store; unset means it cannot be opened.
void set_notif_store_opener(NotifStoreOpener opener);

// The body's `msg-id` attribute when it is an EVENT text that has one.
std::optional<std::string> event_msg_id(std::string_view body);

std::vector<Message> filter_notify_rows(std::vector<Message> rows);

void relay_deliver(std::string_view id, std::string_view from_id, std::string_view body);
void relay_drain_backlog(const std::filesystem::path& dir, std::string_view id);
void relay_once(live::PerchListener& listener, std::string_view id);
void relay_loop(live::PerchListener& listener, const std::atomic<bool>& stop, std::string_view id);

}  // namespace qel::cli::api
