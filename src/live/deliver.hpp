// Handing a message to an endpoint of this node: live through its mailbox link, or
// into its spool; and the EVENT text in which the agent finally sees a message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/event.hpp"

namespace qel::live {

using Path = std::filesystem::path;

enum class DeliverOutcome : std::uint8_t {
  Live = 0,      // a frame was written to the endpoint's listener
  Spooled = 1,   // the spool holds the message
  NoPerch = 2,   // neither live nor an info.json
  Nothing = 3,   // empty after trimming and removing reserved attributes
  SpoolFailed = 4,  // the spool insert failed: the message is not stored
};

bool endpoint_is_live(std::string_view id);
bool has_perch(std::string_view id);

// Trimmed, reserved attributes removed; empty means nothing to send.
std::string prepare_text(std::string_view text);

DeliverOutcome deliver_local(std::string_view target, std::string_view sender, std::string_view text,
                             const Path& registry_root, std::string_view window, bool ephemeral);
DeliverOutcome deliver_local_plain(std::string_view target, std::string_view sender, std::string_view text,
                                   const Path& registry_root);
// No checks of its own: push, else spool.
DeliverOutcome deliver_or_spool(std::string_view target, std::string_view sender, std::string_view text,
                                const Path& registry_root);
DeliverOutcome spool_active_only(std::string_view target, std::string_view sender, std::string_view text);

struct EnrichedEvent {
  std::string text;
  bool rebuilt = false;
};

// Message events carry the receiver's monics that they recall, when there are any.
EnrichedEvent enrich_msg_event(const Path& tracked_dir, std::string_view receiver, std::string_view sender,
                               std::string_view text, std::optional<std::string_view> trust_warning);
EnrichedEvent msg_event_for(std::string_view receiver, std::string_view sender, std::string_view text);
EnrichedEvent msg_event_with_warning(std::string_view receiver, std::string_view sender, std::string_view text,
                                     std::string_view trust_warning);
std::vector<std::string> chunked_msg_event(std::string_view receiver, std::string_view sender,
                                           std::string_view text);
// The same for a text this node stored or framed itself (a spool row, a live frame, a
// message the brain admitted): its own trust warning is kept. Every writer strips the
// reserved attributes of what a sender gave it, so a warning here is this node's.
EnrichedEvent stored_msg_event(std::string_view receiver, std::string_view sender, std::string_view text);
std::vector<std::string> chunked_stored_msg_event(std::string_view receiver, std::string_view sender,
                                                  std::string_view text);
std::vector<proto::event::Attr> collect_event_attrs(const std::vector<proto::event::Attr>& attrs);

}  // namespace qel::live
