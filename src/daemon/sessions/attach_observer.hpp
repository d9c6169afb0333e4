// The attachment observer: for every endpoint the broker hosts, whether anybody is
// attached. Linked shells get an attach frame through the drive hub whenever their
// owner's state changes; the agent gets an away notice in its spool after 5 minutes
// with nobody attached, and a return notice when somebody attaches after that.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace qel::daemon {
class Broker;
}

namespace qel::daemon::attachment {

struct AttachStatus {
  bool controlled = false;
  std::uint32_t viewers = 0;
  std::optional<std::string> controller_node;
  std::vector<std::string> viewer_nodes;  // ascending; a node may repeat
  bool operator==(const AttachStatus&) const = default;
};
using Snapshot = std::map<std::string, AttachStatus>;

// Every hosted session that carries an endpoint name.
Snapshot attach_snapshot(Broker& b);

struct Sent {
  std::string token;
  AttachStatus status;
  bool operator==(const Sent&) const = default;
};
using LastSent = std::map<std::pair<std::string, std::string>, Sent>;

struct Frame {
  std::string owner;
  std::string shell;
  std::string token;
  std::string payload;  // the EVENT of type "attach"
};
// The frames this scan owes the linked shells; the table becomes this scan's rows.
std::vector<Frame> push_shell_frames(const Snapshot& snap, const std::filesystem::path& vunery, LastSent& last);

inline constexpr std::uint64_t kAwayAfterMs = 300000;

struct NoticeState {
  bool tracking = false;
  std::uint64_t unattached_since_ms = 0;
  bool away_sent = false;
};
struct Notice {
  enum class Kind : std::uint8_t { Away, Return } kind = Kind::Away;
  std::string endpoint;
  bool operator==(const Notice&) const = default;
};
std::vector<Notice> step_notices(const Snapshot& snap, std::map<std::string, NoticeState>& states, std::uint64_t now_ms);
// Spools the notice to the endpoint from "qel"; logs ATTACH_NOTICE or ATTACH_NOTICE_FAIL.
void deliver_notice(const Notice& n);

// Scans every 2 s while an endpoint is hosted, and at once on an attach change or a
// session hosted, until the stop.
void run_observer(std::stop_token stop, const std::function<Snapshot()>& source);

}  // namespace qel::daemon::attachment
