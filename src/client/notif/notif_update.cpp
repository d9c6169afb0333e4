#include "client/notif/notif_update.hpp"

#include <charconv>

#include "client/update/release_repo.hpp"
#include "client/update/selfupdate.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"

namespace qel::client::notif {

namespace ns = store::notif_store;

namespace {

std::optional<std::uint64_t> parse_part(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  return v;
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view drop_leading_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

// At least one dot, and only digits between the dots (an empty part passes).
bool version_like(std::string_view s) {
  if (s.find('.') == std::string_view::npos) return false;
  for (char c : s)
    if (c != '.' && (c < '0' || c > '9')) return false;
  return true;
}

// True when both parse and running >= other.
bool covered_by(std::string_view running, std::string_view other) {
  auto r = parse_version(running), o = parse_version(other);
  return r && o && *r >= *o;
}

qel::Result<PostedNotif, std::string> post_update_notice(ns::NotifStore& db, std::string_view prefix,
                                                         store::epoch::EpochCounter& epoch, std::string_view subnet,
                                                         std::string_view kind, std::string_view key,
                                                         std::string body, store::NotifScope scope,
                                                         const store::SubnetVisibility& ctx, const Path& vunery,
                                                         std::int64_t now_ms) {
  ns::NewNotif draft;
  draft.subnet = subnet;
  draft.kind = kind;
  draft.from_id = kUpdateFrom;
  draft.body = std::move(body);
  draft.scope = scope;
  draft.coalesce_key = std::string(key);
  return post(db, prefix, epoch, std::move(draft), ctx, vunery, now_ms);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  auto s = drop_leading_v(proto::text::trim(text));
  Version out{0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = s.find('.');
    auto v = parse_part(s.substr(0, dot));
    if (!v) return std::nullopt;
    out[i] = *v;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

std::string update_staged_body(std::string_view version) {
  return "A qel-core update " + std::string(version) + " is available.\nThe changelog can be viewed at: " +
         client::update::releases_page() + "\nRun qel update apply to install.";
}

std::string rollback_body(std::uint64_t failed_version, std::uint64_t restored_version, std::string_view node) {
  return "update v" + std::to_string(failed_version) + " failed to come up on " + std::string(node) +
         " — rolled back to v" + std::to_string(restored_version) +
         ", quarantined\nthe daemon there is healthy on the previous version (auto-rollback)";
}

qel::Result<UpdateStagedResult, std::string> post_update_staged(const AnnounceContext* announce,
                                                                std::string_view version, ns::NotifStore& db,
                                                                std::string_view prefix,
                                                                store::epoch::EpochCounter& epoch,
                                                                std::string_view subnet,
                                                                const store::SubnetVisibility& ctx, const Path& vunery,
                                                                std::int64_t now_ms) {
  if (!announce) return NotPosted{};
  auto posted = post_update_notice(db, prefix, epoch, subnet, "consent", kUpdateStagedKey,
                                   update_staged_body(version), store::NotifScope::Node, ctx, vunery, now_ms);
  if (!posted) return std::unexpected(posted.error());
  return std::move(*posted);
}

qel::Result<PostedNotif, std::string> post_rollback(std::uint64_t failed_version, std::uint64_t restored_version,
                                                    std::string_view node, ns::NotifStore& db,
                                                    std::string_view prefix, store::epoch::EpochCounter& epoch,
                                                    std::string_view subnet, const store::SubnetVisibility& ctx,
                                                    const Path& vunery, std::int64_t now_ms) {
  // Subnet-wide, so the peers that may hold the same release hear where it failed.
  return post_update_notice(db, prefix, epoch, subnet, "rollback", kRollbackKey,
                            rollback_body(failed_version, restored_version, node), store::NotifScope::Subnet, ctx,
                            vunery, now_ms);
}

qel::Result<PostedNotif, std::string> post_subnet_notice(ns::NotifStore& db, std::string_view prefix,
                                                         store::epoch::EpochCounter& epoch, std::string_view subnet,
                                                         std::string_view kind, std::string_view from_id,
                                                         std::string_view body, const store::SubnetVisibility& ctx,
                                                         const Path& vunery, std::int64_t now_ms) {
  ns::NewNotif draft;
  draft.subnet = subnet;
  draft.kind = kind;
  draft.from_id = from_id;
  draft.body = body;
  return post(db, prefix, epoch, std::move(draft), ctx, vunery, now_ms);
}

void retire_stale_update_staged(const StagedReleaseView& staged, ns::NotifStore& db, std::string_view subnet,
                                std::string_view running) {
  if (!staged.staged_version) return;
  const bool newer = staged.applied_version < *staged.staged_version;
  bool keep = newer;
  if (staged.product_version && !staged.product_version->empty())
    keep = newer && !covered_by(running, *staged.product_version);
  if (!keep) (void)ns::dismiss_coalesced(db, subnet, kUpdateStagedKey);
}

StagedReleaseView read_staged_view(const Path& releases_dir) {
  namespace su = client::selfupdate;
  StagedReleaseView v;
  v.staged_version = su::staged_release_version(releases_dir);
  v.applied_version = su::read_applied_version(releases_dir).value_or(0);
  if (auto staged = su::read_staged_release(releases_dir))
    v.product_version = std::visit([](const auto& s) { return su::staged_product_version(s.release); }, *staged);
  return v;
}

void retire_stale_update_staged(const Path& releases_dir, ns::NotifStore& db, std::string_view subnet) {
  retire_stale_update_staged(read_staged_view(releases_dir), db, subnet);
}

std::optional<std::string> advertised_version(std::string_view body) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    // One word: the bytes up to the next Unicode white space.
    std::size_t start = pos;
    while (start < body.size()) {
      auto c = proto::text::decode_utf8(body, start);
      if (!proto::text::is_white_space(c.ch) || !c.valid) break;
      start += c.len;
    }
    std::size_t end = start;
    while (end < body.size()) {
      auto c = proto::text::decode_utf8(body, end);
      if (c.valid && proto::text::is_white_space(c.ch)) break;
      end += c.len;
    }
    pos = end;
    auto word = body.substr(start, end - start);
    // Only ASCII bytes can be kept, so trimming byte by byte is safe here.
    auto keepable = [](char c) { return c == '.' || ascii_alnum(c); };
    while (!word.empty() && !keepable(word.front())) word.remove_prefix(1);
    while (!word.empty() && !keepable(word.back())) word.remove_suffix(1);
    if (!word.empty() && version_like(drop_leading_v(word))) return std::string(word);
  }
  return std::nullopt;
}

qel::Result<void, std::string> dismiss_answered_update_notices(ns::NotifStore& db, std::string_view subnet,
                                                               std::string_view self) {
  if (auto r = ns::dismiss_coalesced(db, subnet, kUpdateStagedKey); !r)
    return std::unexpected(std::string(kUpdateStagedKey) + ":" + r.error().text());
  auto rows = ns::list_active(db, subnet);
  if (!rows) return std::unexpected(std::string(kRollbackKey) + ":" + rows.error().text());
  const std::string own = std::string(self) + ":";
  for (const auto& row : *rows) {
    if (row.coalesce_key != kRollbackKey || !row.notif_id.starts_with(own)) continue;
    if (auto r = ns::dismiss(db, row.notif_id); !r)
      return std::unexpected(std::string(kRollbackKey) + ":" + r.error().text());
  }
  return {};
}

std::uint64_t retire_legacy_update_rows(ns::NotifStore& db, std::string_view subnet, std::string_view running) {
  // Run on every release round for every peer: the other rows are not read.
  auto rows = ns::list_active_from(db, subnet, kUpdateFrom);
  if (!rows) return 0;
  std::uint64_t count = 0;
  for (const auto& row : *rows) {
    if (row.from_id != kUpdateFrom) continue;
    auto advertised = advertised_version(row.body);
    if (!advertised || !covered_by(running, *advertised)) continue;
    auto changed = ns::dismiss(db, row.notif_id);
    if (!changed || !*changed) continue;
    proto::oneline::emit("NOTIF_UPDATE_RETIRE:" + row.notif_id + ": advertised " + *advertised + " <= running " +
                         std::string(running) + " (keyless legacy row)");
    ++count;
  }
  return count;
}

}  // namespace qel::client::notif
