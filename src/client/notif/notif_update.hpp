// The self-update machinery's notices, posted as ordinary notifications from
// "qel-update" (the rollback notice subnet-wide, the others for this node), and the two rules that retire them once the running version
// covers what they announce.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/notif/notif_post.hpp"
#include "proto/version.hpp"

namespace qel::client::notif {

inline constexpr std::string_view kUpdateFrom = "qel-update";
inline constexpr std::string_view kUpdateStagedKey = "qel-core:update-staged";
inline constexpr std::string_view kRollbackKey = "qel-core:rollback";

using Version = std::array<std::uint64_t, 3>;
// "v1.2" -> (1, 2, 0): leading white space and "v"s dropped, missing parts 0, parts past
// the third ignored; anything else that is not an unsigned decimal is none.
std::optional<Version> parse_version(std::string_view text);

// Who the update-staged notice is announced to; release propagation passes none when
// its feed was built with announcing off.
struct AnnounceContext {
  std::optional<LocalTarget> endpoint;
};

struct NotPosted {};
using UpdateStagedResult = std::variant<NotPosted, PostedNotif>;

std::string update_staged_body(std::string_view version);
// `node` names where the update failed: the notice travels to the subnet's other nodes.
std::string rollback_body(std::uint64_t failed_version, std::uint64_t restored_version, std::string_view node);

qel::Result<UpdateStagedResult, std::string> post_update_staged(
    const AnnounceContext* announce, std::string_view version, store::notif_store::NotifStore& db,
    std::string_view prefix, store::epoch::EpochCounter& epoch, std::string_view subnet,
    const store::SubnetVisibility& ctx, const Path& vunery, std::int64_t now_ms);
qel::Result<PostedNotif, std::string> post_rollback(std::uint64_t failed_version, std::uint64_t restored_version,
                                                    std::string_view node, store::notif_store::NotifStore& db,
                                                    std::string_view prefix, store::epoch::EpochCounter& epoch,
                                                    std::string_view subnet, const store::SubnetVisibility& ctx,
                                                    const Path& vunery, std::int64_t now_ms);
// Subnet scope, no coalesce key, no expiry.
qel::Result<PostedNotif, std::string> post_subnet_notice(store::notif_store::NotifStore& db, std::string_view prefix,
                                                         store::epoch::EpochCounter& epoch, std::string_view subnet,
                                                         std::string_view kind, std::string_view from_id,
                                                         std::string_view body, const store::SubnetVisibility& ctx,
                                                         const Path& vunery, std::int64_t now_ms);

// What the staging directory says about the staged release: its numeric version (none
// when nothing is staged), the applied version (0 when none) and the signed product
// version when the release is readable and names one.
struct StagedReleaseView {
  std::optional<std::uint64_t> staged_version;
  std::uint64_t applied_version = 0;
  std::optional<std::string> product_version;
};

StagedReleaseView read_staged_view(const Path& releases_dir);

// Dismisses the subnet's update-staged notice unless the staged release is newer than
// the applied one and not already covered by the running version. Failures are ignored.
void retire_stale_update_staged(const StagedReleaseView& staged, store::notif_store::NotifStore& db,
                                std::string_view subnet, std::string_view running = proto::program_version);
void retire_stale_update_staged(const Path& releases_dir, store::notif_store::NotifStore& db,
                                std::string_view subnet);

// The first version-like word of a qel-update row's body (trimmed to letters, digits and
// dots, leading "v" kept); none when no word qualifies.
std::optional<std::string> advertised_version(std::string_view body);
// What a promoted release answers on this node (`self`, the prefix of its notices' ids):
// the subnet's update-staged notice and the rollback notices this node posted of its own
// failed trials. Another node's rollback notice, replicated here, is that node's to see
// to and stays. The first failure, if any.
qel::Result<void, std::string> dismiss_answered_update_notices(store::notif_store::NotifStore& db,
                                                               std::string_view subnet, std::string_view self);
// Dismisses the subnet's qel-update rows whose advertised version the running one
// covers; the number dismissed.
std::uint64_t retire_legacy_update_rows(store::notif_store::NotifStore& db, std::string_view subnet,
                                        std::string_view running = proto::program_version);

}  // namespace qel::client::notif
