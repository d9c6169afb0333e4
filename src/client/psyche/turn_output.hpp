// What a psyche turn hands on: notices posted for the people of its subnet, messages
// delivered to the endpoint it serves. One outcome per output, in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/turn.hpp"
#include "store/db/notif_store.hpp"
#include "store/trust/epoch.hpp"
#include "store/trust/visibility.hpp"

namespace qel::client::psyche {

inline constexpr std::size_t kMaxOutputBytes = 65536;

struct OutputContext {
  store::notif_store::NotifStore* notifs = nullptr;  // none: notices cannot be posted
  std::string prefix;                                 // this node's id
  store::epoch::EpochCounter* epoch = nullptr;
  std::string subnet;
  std::string sender;
  store::NotifScope scope = store::NotifScope::Subnet;
  const store::SubnetVisibility* ctx = nullptr;
  std::optional<std::string> target;  // whom messages go to
  std::string window = "default";
};

struct OutputItem {
  bool notice = false;
  std::string text;
};

// 0 message handed to local delivery (detail: its code); 1 notice surfaced locally
// (detail: the surfacing code, text: the endpoint); 2 notice posted, delivered
// otherwise (text: the outcome); 3 posting failed (text: the error); 4 message without
// a target; 5 empty text; 6 text over 65,536 bytes.
struct OutputOutcome {
  std::uint8_t code = 0;
  std::uint8_t detail = 0;
  std::string text;
  bool operator==(const OutputOutcome&) const = default;
};

OutputOutcome deliver_output(const OutputContext& c, const OutputItem& item);

// The sink a brain installs: each reply of a served endpoint's turn, notices to the
// endpoint's home subnet (else the node's only one), messages to the endpoint; a
// failure is one line on standard error.
void deliver_turn_replies(const std::string& endpoint, const std::vector<live::TurnReply>& replies);

}  // namespace qel::client::psyche
