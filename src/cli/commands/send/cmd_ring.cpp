#include "cli/commands/send/cmd_ring.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>

#include "cli/commands/ready/cmd_ready.hpp"
#include "cli/core/output.hpp"
#include "cli/route/roster_identity.hpp"
#include "live/deliver.hpp"
#include "live/link.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "proto/addr.hpp"
#include "proto/text.hpp"
#include "store/trust/gate.hpp"
#include "store/home/info_json.hpp"
#include "store/home/perch.hpp"
#include "store/db/spool.hpp"

namespace qel::cli {

namespace ring {

namespace {

constexpr int kPollMs = 200;

bool delivered_queued(live::DeliverOutcome o) { return o != live::DeliverOutcome::Live; }

// What is in a sender's existing perch directory; none when it is empty.
std::optional<std::string> perch_content(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return "unreadable perch dir";
  if (std::filesystem::exists(dir / "info.json", ec)) return "record";
  if (std::filesystem::exists(dir / "spool.db", ec)) return "spool";
  if (it != std::filesystem::directory_iterator()) return "perch content";
  return std::nullopt;
}

// Removes the perch made for this call when the call ends.
struct TempPerch {
  std::filesystem::path dir;
  ~TempPerch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

Outcome perch_write_message(std::string_view target, std::string_view sender, const std::optional<std::string>& own,
                            std::string_view body, std::chrono::seconds wait, const std::filesystem::path& vunery) {
  if (body.empty()) return Empty{};
  if (!live::endpoint_is_live(target) && !live::has_perch(target)) return NoPerch{};
  auto verdict = store::access::admit_message(target, "MSG", own ? std::optional<std::string_view>(*own)
                                                                 : std::nullopt);
  if (verdict == store::access::AdmitVerdict::Refused) return Refused{};

  if (live::endpoint_is_live(sender)) {
    (void)live::deliver_local_plain(target, sender, body, vunery);
    return SentToListener{};
  }
  auto dir = store::perch::endpoint_dir(sender);
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) {
    bool queued = delivered_queued(live::deliver_local_plain(target, sender, body, vunery));
    if (auto what = perch_content(dir)) return SenderHasPerch{*what, queued};
    return StaleSenderDir{dir, queued};
  }

  // A perch of our own for the length of the call, so that the reply can find us.
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (!std::filesystem::create_directory(dir, ec)) {
    bool queued = delivered_queued(live::deliver_local_plain(target, sender, body, vunery));
    return SenderHasPerch{"perch created concurrently", queued};
  }
  TempPerch guard{dir};
  auto rec = store::InfoJson::make(std::string(sender), "0", static_cast<std::uint32_t>(::getpid()), "", "live_agent");
  rec.status = "online";
  (void)store::info_json::write(dir, rec);
  (void)platform::fs::write_file(store::perch::ready_marker_in(dir), "");
  auto link = live::bind_perch_listener(sender, kPollMs);

  bool queued = delivered_queued(live::deliver_local_plain(target, sender, body, vunery));
  const auto deadline = std::chrono::steady_clock::now() +
                        std::min<std::chrono::seconds>(wait, std::chrono::hours(24 * 365 * 100));
  auto taker = store::spool::taker_stamp(store::spool::TakenLeg::RelayBacklog, std::nullopt,
                                         static_cast<std::uint32_t>(::getpid()));
  while (std::chrono::steady_clock::now() < deadline) {
    if (link) {
      if (auto f = live::serve_perch(*link)) return Reply{f->sender, f->body};
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    if (auto rows = store::spool::drain_inbox(dir, taker); rows && !rows->empty())
      return Reply{rows->front().from_id, rows->front().body};
  }
  if (queued) return QueuedNoReply{};
  return Timeout{};
}

}  // namespace ring

std::string ring_timeout_label(const DurationValue& d) {
  return std::to_string(d.amount) + (d.unit == DurationValue::Unit::Minutes ? "m" : "s");
}

std::uint64_t ring_wait_seconds(const DurationValue& d) {
  if (d.unit == DurationValue::Unit::Seconds) return d.amount;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return d.amount > max / 60 ? max : d.amount * 60;
}

int cmd_ring(const Ring& req, std::optional<std::string> given_body) {
  const std::string& t = req.target;
  std::optional<std::string> sender;
  if (req.from && !req.from->empty()) sender = *req.from;
  else if (auto id = roster::roster_identity(); id && !id->empty()) sender = *id;
  if (!sender) {
    write_one_line("NO_SELF: ring needs a sender id (--from <id> or $VUN_SESSION_ID)");
    return 1;
  }
  // The sender names a perch directory; only a well-formed id may.
  if (auto v = proto::addr::check_endpoint_id(*sender); !v) {
    write_one_line("INVALID_ID:" + *sender + ": " + v.error().message());
    return 1;
  }
  std::string raw;
  if (given_body) raw = std::move(*given_body);
  else raw.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  if (raw.size() > live::kMaxBodyBytes || !platform::utf8::is_valid_utf8(raw)) raw.clear();
  std::string body(proto::text::trim(raw));

  auto vunery = store::perch::vunery_dir();
  const std::string label = ring_timeout_label(req.timeout);
  const std::uint64_t secs = ring_wait_seconds(req.timeout);
  std::optional<std::string> own;
  if (auto id = roster::roster_identity(); id && !id->empty() && live::has_perch(*id)) own = *id;

  constexpr std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  auto out = ring::perch_write_message(t, *sender, own, body, std::chrono::seconds(std::min(secs, cap)), vunery);
  auto sent_line = [&](bool queued) { color_from_force_env((queued ? "QUEUED:" : "SENT:") + t); };
  return std::visit(
      [&](const auto& o) -> int {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, ring::Reply>) {
          std::string text = live::msg_event_for(*sender, o.from, o.body).text + "\n";
          std::fwrite(text.data(), 1, text.size(), stdout);
          std::fflush(stdout);
          return 0;
        } else if constexpr (std::is_same_v<O, ring::Timeout>) {
          write_one_line("TIMEOUT:" + t + " did not reply within " + label);
          return 0;
        } else if constexpr (std::is_same_v<O, ring::QueuedNoReply>) {
          write_one_line("QUEUED_NO_REPLY:" + t +
                         " was not listening, so the message is spooled and still uncollected — no reply within " +
                         label + ". It will be delivered when " + t + " next listens.");
          return 0;
        } else if constexpr (std::is_same_v<O, ring::Refused>) {
          write_one_line("REFUSED:" + t + ": not delivered (nothing was spooled)");
          return 1;
        } else if constexpr (std::is_same_v<O, ring::SentToListener>) {
          color_from_force_env("SENT:" + t + " (reply will arrive on your listener)");
          return 0;
        } else if constexpr (std::is_same_v<O, ring::SenderHasPerch>) {
          sent_line(o.queued);
          write_one_line("RING_PERCH_EXISTS:" + *sender + " already has a perch (" + o.reason +
                         ") — ring will not adopt it, so this call does not wait. The reply arrives on your own "
                         "listener.");
          return 0;
        } else if constexpr (std::is_same_v<O, ring::StaleSenderDir>) {
          sent_line(o.queued);
          write_one_line("RING_STALE_DIR:" + *sender + " has an empty perch dir at " + o.dir.string() +
                         " — ring will not reuse or delete a dir it did not create, so this call does not wait. If "
                         "no agent or endpoint is starting up under that id, remove the directory by hand and ring "
                         "again.");
          return 0;
        } else if constexpr (std::is_same_v<O, ring::NoPerch>) {
          write_one_line("NO_PERCH:" + t + " is not listening");
          return 1;
        } else {
          write_one_line("EMPTY_MSG: refusing to ring " + t + " with an empty message");
          return 1;
        }
      },
      out);
}

}  // namespace qel::cli
