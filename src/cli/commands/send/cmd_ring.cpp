/*
 * Sends one message to a target and waits a limited time for the reply. The sender, the body's
 * size and its encoding are checked first, so a bad call ends before the exchange begins. The
 * exchange itself is live::ring_exchange, which hands back one of several outcome types; a visitor
 * turns that outcome into the printed lines and the exit status. The timeout is used in two forms,
 * as typed for the messages and in seconds for the wait.
 */
#include "cli/commands/send/cmd_ring.hpp"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>

#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/commands/ready/cmd_ready.hpp"
#include "cli/core/output.hpp"
#include "cli/core/stdin_read.hpp"
#include "cli/route/roster_identity.hpp"
#include "live/deliver.hpp"
#include "live/link.hpp"
#include "live/ring.hpp"
#include "platform/fs/fs.hpp"
#include "platform/utf8.hpp"
#include "proto/addr.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/access/gate.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/db/spool.hpp"

namespace qel::cli {

// Keeps the amount and unit as given, so 90 seconds reads "90s" and not "1m30s".
std::string ring_timeout_label(const DurationValue& d) {
  return std::to_string(d.amount) + (d.unit == DurationValue::Unit::Minutes ? "m" : "s");
}

// 30 minutes gives 1800. An amount of minutes above max / 60 would wrap to a short wait when
// multiplied, so it becomes the largest value instead.
std::uint64_t ring_wait_seconds(const DurationValue& d) {
  if (d.unit == DurationValue::Unit::Seconds) return d.amount;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return d.amount > max / 60 ? max : d.amount * 60;
}

// Exit 0 does not mean a reply came: a timeout, a queued message and the cases that do not wait
// return 0 as well. Exit 1 is for a call refused before the exchange, or one the exchange ended as
// refused, without a perch or empty.
int cmd_ring(const Ring& req, std::optional<std::string> given_body) {
  const std::string& t = req.target;
  std::optional<std::string> sender;
  // An empty --from counts as absent and falls back to the session's identity.
  if (req.from && !req.from->empty()) sender = *req.from;
  else if (auto id = roster::roster_identity(); id && !id->empty()) sender = *id;
  if (!sender) {
    proto::oneline::emit("NO_SELF: ring needs a sender id (--from <id> or $VUN_SESSION_ID)");
    return 1;
  }
  // The sender names a perch directory; only a well-formed id may.
  if (auto invalid = invalid_id_line(*sender)) {
    proto::oneline::emit(*invalid);
    return 1;
  }
  std::string raw;
  // A given body replaces standard input, which is then not read. A failed read counts as an empty
  // body.
  if (given_body) raw = std::move(*given_body);
  else raw = read_stdin_checked().value_or("");
  // Measured before trimming, so surrounding whitespace counts towards the limit.
  if (raw.size() > live::kMaxBodyBytes) {
    proto::oneline::emit("TOO_LARGE:" + t + ": message body is " + std::to_string(raw.size()) + " bytes; the limit is " +
                   std::to_string(live::kMaxBodyBytes) + " (nothing was sent)");
    return 1;
  }
  if (!platform::utf8::is_valid_utf8(raw)) {
    proto::oneline::emit("NOT_UTF8:" + t + ": the message is not UTF-8 text, so it cannot be delivered (nothing was sent)");
    return 1;
  }
  std::string body(proto::text::trim(raw));

  auto vunery = store::perch::vunery_dir();
  const std::string label = ring_timeout_label(req.timeout);
  const std::uint64_t secs = ring_wait_seconds(req.timeout);
  std::optional<std::string> own;
  // Taken from the session and not from --from, so it can differ from the sender; it stays empty
  // when the session has no perch here.
  if (auto id = roster::roster_identity(); id && !id->empty() && live::has_perch(*id)) own = *id;

  // The longest wait, 9223372036 seconds, whose count of nanoseconds still fits a signed 64-bit
  // integer. A saturated wait is cut to this, while the label keeps what was typed.
  constexpr std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  auto out = live::ring_exchange(t, *sender, own, body, std::chrono::seconds(std::min(secs, cap)), vunery);
  auto sent_line = [&](bool queued) { color_from_force_env((queued ? "QUEUED:" : "SENT:") + t); };
  return std::visit(
      [&](const auto& o) -> int {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, live::ring::Reply>) {
          std::string text = proto::oneline::visible(live::msg_event_for(*sender, o.sender, o.body).text) + "\n";
          // Written by length and flushed at once, so the reply is out before the command returns.
          std::fwrite(text.data(), 1, text.size(), stdout);
          std::fflush(stdout);
          return 0;
        } else if constexpr (std::is_same_v<O, live::ring::NoReplyDelivered>) {
          proto::oneline::emit("TIMEOUT:" + t + " did not reply within " + label);
          return 0;
        } else if constexpr (std::is_same_v<O, live::ring::NoReplySpooled>) {
          proto::oneline::emit("QUEUED_NO_REPLY:" + t +
                         " was not listening, so the message is spooled and still uncollected — no reply within " +
                         label + ". It will be delivered when " + t + " next listens.");
          return 0;
        } else if constexpr (std::is_same_v<O, live::ring::Refused>) {
          proto::oneline::emit("REFUSED:" + t + ": not delivered (nothing was spooled)");
          return 1;
        } else if constexpr (std::is_same_v<O, live::ring::SenderListening>) {
          color_from_force_env("SENT:" + t + " (reply will arrive on your listener)");
          return 0;
        } else if constexpr (std::is_same_v<O, live::ring::SenderPerchExists>) {
          // Two lines come out here: the first says whether the message went live or was queued,
          // the second why this call does not wait.
          sent_line(o.delivery != live::DeliverOutcome::Live);
          proto::oneline::emit("RING_PERCH_EXISTS:" + *sender + " already has a perch (" + o.reason +
                         ") — ring will not adopt it, so this call does not wait. The reply arrives on your own "
                         "listener.");
          return 0;
        } else if constexpr (std::is_same_v<O, live::ring::SenderStaleDir>) {
          sent_line(o.delivery != live::DeliverOutcome::Live);
          proto::oneline::emit("RING_STALE_DIR:" + *sender + " has an empty perch dir at " + o.dir.string() +
                         " — ring will not reuse or delete a dir it did not create, so this call does not wait. If "
                         "no agent or endpoint is starting up under that id, remove the directory by hand and ring "
                         "again.");
          return 0;
        } else if constexpr (std::is_same_v<O, live::ring::NoPerch>) {
          proto::oneline::emit("NO_PERCH:" + t + " is not listening");
          return 1;
        } else {
          // This branch takes whatever outcome is not named above. A new outcome type without its
          // own branch would still compile and be reported as an empty message.
          proto::oneline::emit("EMPTY_MSG: refusing to ring " + t + " with an empty message");
          return 1;
        }
      },
      out);
}

}  // namespace qel::cli
