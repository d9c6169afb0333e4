/*
 * Carries out one release pull from a peer and turns its outcome into log lines, a recorded last
 * outcome and a notice. release_feed_new sets the paths and the two notice callbacks;
 * propagate_from_peer tidies old notices, works out the version floor, pulls, and announces what
 * was staged. Staging is complete before the announcement starts, so a failed notice never undoes
 * it.
 */
#include "brain/selfupdate/release_propagation.hpp"

#include "brain/selfupdate/release_feed.hpp"
#include "client/notif/notif_post.hpp"
#include "client/notif/notif_update.hpp"
#include "client/update/selfupdate.hpp"
#include "client/update/update_verify.hpp"
#include "platform/clock.hpp"
#include "proto/oneline.hpp"
#include "store/db/notif_store.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/visibility.hpp"

namespace qel::brain::selfupdate {

namespace su = client::selfupdate;
using proto::oneline::emit;

ReleaseFeed release_feed_new(bool announce_off) {
  ReleaseFeed f;
  f.staging = store::perch::home_dir() / "releases";
  f.key_file = store::perch::identity_dir() / "release-keys.json";
  f.scratch = store::perch::home_dir() / "scratch" / "pump";
  f.perches = store::perch::vunery_dir();
  f.announce_off = announce_off;
  // The callbacks capture copies of the paths and nothing of `f`, so they stay valid when the
  // returned feed is moved or copied.
  const Path staging = f.staging, perches = f.perches;
  // Opens the database on each call. One that does not open skips the tidying without a word,
  // while `announce` reports the same condition as an error.
  f.tidy_notices = [staging](std::string_view subnet) {
    auto db = store::notif_store::open_db_at(store::perch::notifs_db_path());
    if (!db) return;
    client::notif::retire_stale_update_staged(staging, *db, subnet);
    (void)client::notif::retire_legacy_update_rows(*db, subnet);
  };
  f.announce = [perches](std::string_view subnet,
                         std::string_view version) -> qel::Result<void, ReleaseFeed::AnnounceError> {
    const client::notif::AnnounceContext who{client::notif::most_recent_local_endpoint(perches)};
    const auto ctx = store::load_subnets_and_visibility();
    auto db = store::notif_store::open_db_at(store::perch::notifs_db_path());
    if (!db) return std::unexpected(ReleaseFeed::AnnounceError{true, db.error().text()});
    auto epoch = store::epoch::load();
    auto posted = client::notif::post_update_staged(&who, version, *db, client::self_node_id_hex(), epoch, subnet,
                                                    ctx, perches, static_cast<std::int64_t>(platform::clock::now_ms()));
    if (!posted) return std::unexpected(ReleaseFeed::AnnounceError{false, posted.error()});
    return {};
  };
  return f;
}

qel::Result<void, platform::IoError> propagate_from_peer(const ReleaseFeed& feed, client::BrokerClient& b,
                                                         store::epoch::EpochCounter& epoch, std::uint64_t conn_id,
                                                         std::string_view subnet, std::string_view peer) {
  // Comes before the check for keys, so stale notices are retired even on a node that cannot pull.
  if (feed.tidy_notices) feed.tidy_notices(subnet);
  // With release 7 staged on the pinned channel the floor becomes 7, so peers are asked for 8 or
  // later. A release staged on another channel leaves the floor that was loaded with the keys.
  auto keys = uv::load_trusted_keys(feed.key_file, 0, platform::clock::now_ms());
  // Only something strictly newer than what is staged on the pinned channel is asked for.
  if (su::staged_release_channel(feed.staging) == keys.pinned_channel)
    keys.version_floor = su::staged_release_version(feed.staging).value_or(0);
  // Without keys no offer could verify, so the peer is not asked and no epoch is used up.
  if (keys.keys.empty()) return {};
  // The epoch serves as the operation id, from which the pull builds its upd_id and the name of
  // its scratch file.
  QEL_TRY(op, store::epoch::next(epoch));
  auto out = pull_release_from_peer(b, conn_id, op, uv::running_abi, keys, feed.staging, feed.scratch);
  if (auto* f = std::get_if<PullFailed>(&out)) return std::unexpected(f->error);
  if (auto* r = std::get_if<PullRejected>(&out)) {
    const std::string why = r->error.text();
    emit("UPDATE_REJECTED:" + std::string(peer) + ":" + why);
    (void)su::write_last_outcome(feed.staging, "rejected:" + why);
    return {};
  }
  const auto* staged = std::get_if<PullStaged>(&out);
  if (!staged) return {};
  // PullStaged carries only the compatibility verdict, so the version is read back from staging;
  // "?" stands in when it cannot be read.
  const auto version = su::staged_release_version(feed.staging);
  const std::string number = version ? std::to_string(*version) : std::string("?");
  emit("UPDATE_STAGED:" + number + ":" + std::string(uv::verdict_name(staged->compat.verdict)) + " (from " +
       std::string(peer) + ")");
  std::optional<std::string> product;
  if (auto s = su::read_staged_release(feed.staging))
    product = su::staged_product_version(std::visit([](const auto& v) -> const wire::SignedRelease& { return v.release; }, *s));
  // A product version of "1.4.0" is shown as "v1.4.0"; when it is missing or empty, release 12 is
  // shown as "(release 12)".
  const std::string notice_version =
      product && !product->empty() ? "v" + *product : "(release " + number + ")";
  (void)su::write_last_outcome(feed.staging, "staged");
  // The outcome "staged" is already recorded at this point, so it stands whatever the announcement
  // does. A store that does not open ends the call with an error; a failed post is only logged.
  if (!feed.announce_off && feed.announce) {
    if (auto a = feed.announce(subnet, notice_version); !a) {
      // The release stays staged either way.
      if (a.error().store_unavailable) return std::unexpected(platform::io_error(platform::IoKind::Other, a.error().text));
      emit("UPDATE_NOTIF_FAIL:" + a.error().text);
    }
  }
  return {};
}

}  // namespace qel::brain::selfupdate
