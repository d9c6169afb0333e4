/*
 * Sends one message, then polls two places for the answer, a bound listener and the sender's
 * spool, until a deadline. The early checks end the call before anything is sent. If the sender's
 * directory already exists, the message still goes out but the call returns without waiting.
 * Otherwise the call creates the directory, sets up a listener, delivers, polls and deletes the
 * directory again. A directory that turns out to exist already is left in place.
 */
#include "live/ring.hpp"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "live/link.hpp"
#include "platform/fs/fs.hpp"
#include "proto/text.hpp"
#include "store/db/spool.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/access/gate.hpp"

namespace qel::live {

namespace {

namespace fs = std::filesystem;
using namespace ring;

// Why an existing sender directory is not ring's to use; none when it is empty.
std::optional<std::string> perch_reason(const Path& dir) {
  std::error_code ec;
  // The named files are tested before the general scan, so the reason is as specific as possible:
  // a directory with both files reports "record".
  if (fs::exists(dir / "info.json", ec)) return "record";
  if (fs::exists(dir / "spool.db", ec)) return "spool";
  fs::directory_iterator it(dir, ec);
  if (ec) return "unreadable perch dir";
  if (it != fs::directory_iterator()) return "perch content";
  return std::nullopt;
}

// Binds the listener of the temporary perch; none when any step failed.
std::optional<PerchListener> set_up_temp_perch(std::string_view sender, const Path& dir) {
  // The steps build on each other: record, ready marker, then listener. A failure part way leaves
  // the earlier files behind, and the caller clears them with remove_temp_perch.
  auto rec = store::InfoJson::make(std::string(sender), "once", static_cast<std::uint32_t>(::getpid()), "ring",
                                   "ready_agent");
  store::info_json::record_identity(rec);
  if (!store::info_json::write_locked(dir, rec)) return std::nullopt;
  if (!platform::fs::write_file(store::perch::ready_marker_in(dir), "")) return std::nullopt;
  auto l = bind_perch_listener(sender, kRingPollMs);
  if (!l) return std::nullopt;
  return std::move(*l);
}

}  // namespace

// The marker goes first, so the readiness test in ring_exchange stops matching before the record
// disappears. The last call takes whatever else the directory holds.
void remove_temp_perch(std::string_view sender) {
  const Path dir = store::perch::endpoint_dir(sender);
  std::error_code ec;
  fs::remove(store::perch::ready_marker_in(dir), ec);
  fs::remove(dir / "info.json", ec);
  fs::remove(dir / "spool.db", ec);
  fs::remove_all(dir, ec);
}

RingOutcome ring_exchange(std::string_view target, std::string_view sender,
                          const std::optional<std::string>& known_sender, std::string_view message,
                          std::chrono::nanoseconds timeout, const Path& registry_root) {
  // What the ringing sender wrote may not carry this node's own attributes.
  const std::string text = prepare_text(message);
  if (text.empty()) return EmptyMessage{};
  if (!endpoint_is_live(target) && !has_perch(target)) return NoPerch{};
  auto known = known_sender ? std::optional<std::string_view>(*known_sender) : std::nullopt;
  if (store::access::admit_message(target, "MSG", known) == store::access::AdmitVerdict::Refused) return Refused{};

  auto deliver = [&] { return deliver_or_spool(target, sender, text, registry_root); };
  const Path dir = store::perch::endpoint_dir(sender);
  std::error_code ec;
  // Both signs are needed: a marker without a live record falls through to the existing-directory
  // case below.
  if (fs::exists(store::perch::ready_marker_in(dir), ec) && store::info_json::is_live(dir)) {
    (void)deliver();
    return SenderListening{};
  }
  if (fs::exists(dir, ec)) {
    // Read before delivery, so the reason describes the directory as it was found.
    auto reason = perch_reason(dir);
    auto delivery = deliver();
    if (reason) return SenderPerchExists{*reason, delivery};
    return SenderStaleDir{dir, delivery};
  }

  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (!fs::create_directory(dir, ec)) {
    // No error and no creation means the directory appeared after the check above. It belongs to
    // someone else, so it is not removed.
    if (!ec) return SenderPerchExists{"perch created concurrently", deliver()};
    remove_temp_perch(sender);
    return NoReplyDelivered{};
  }
  auto listener = set_up_temp_perch(sender, dir);
  if (!listener) {
    remove_temp_perch(sender);
    return NoReplyDelivered{};
  }

  // Sent only once the listener is bound, so an immediate answer has somewhere to arrive.
  const auto delivery = deliver();
  // A deadline past the clock's range is no deadline at all.
  const auto start = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - start;
  // Comparing with the remaining room first avoids a sum that would overflow.
  const auto deadline = timeout >= room ? std::chrono::steady_clock::time_point::max() : start + timeout;
  RingOutcome out = NoReplyDelivered{};
  for (;;) {
    if (auto f = serve_perch(*listener)) {
      out = Reply{std::move(f->sender), std::move(f->body)};
      break;
    }
    if (auto row = store::spool::take_first(dir); row && *row) {
      out = Reply{std::move((*row)->from_id), std::move((*row)->body)};
      break;
    }
    // Tested after both sources, so even a timeout of 0 looks once at the listener and once at the
    // spool.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (delivery == DeliverOutcome::Live) out = NoReplyDelivered{};
      else out = NoReplySpooled{};
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRingPollMs));
  }
  listener->close();
  remove_temp_perch(sender);
  return out;
}

}  // namespace qel::live
