// What the knock paths do to knocks.json in memory: recording, replacing, expiring,
// the per-machine arrival limit, finding the knock an answer is about, and spending
// a knock's pre-authorisation. Loading and saving are in knock_records.cpp.
#include <algorithm>
#include <limits>

#include "store/knock/knock_records.hpp"

namespace qel::store {

// The knock starts as Pending, inbound and without a target node, because those fields keep their
// member defaults; `for_node` turns it into the sender's copy.
Knock Knock::create(std::string id, std::string knocker, std::string knocker_node, std::string target, KnockTier tier,
                    std::vector<std::string> surfaces, bool mutual, bool as_user, std::uint64_t now_ms) {
  Knock k;
  k.id = std::move(id);
  k.knocker = std::move(knocker);
  k.knocker_node = std::move(knocker_node);
  k.target = std::move(target);
  k.tier = tier;
  k.surfaces = std::move(surfaces);
  k.mutual = mutual;
  k.as_user = as_user;
  k.created_ms = now_ms;
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  // The test comes before the addition because an unsigned sum would wrap to a tiny expiry and the
  // knock would be born expired. With now 1,000 the expiry is 86,401,000; within a day of the
  // maximum it is the maximum.
  k.expires_ms = now_ms > top - knock_life_ms ? top : now_ms + knock_life_ms;
  return k;
}

// Both fields matter: `find_outbound` needs the flag and the node, while `inbox` and
// `find_pending_inbound` skip a row because its target node is set.
Knock Knock::for_node(Knock k, std::string node) {
  k.outbound = true;
  k.target_node = std::move(node);
  return k;
}

// Answered knocks keep their state however old they are. A knock whose expiry equals now is
// already expired, which agrees with the lookups below.
void KnockStore::expire_due(std::uint64_t now_ms) {
  for (auto& k : knocks)
    if (k.state == KnockState::Pending && k.expires_ms <= now_ms) k.state = KnockState::Expired;
}

// Tier and surfaces are not compared, and a pending row past its expiry still matches. The whole
// row is replaced, id included, so the earlier id stops being found.
bool KnockStore::upsert_knock(Knock k) {
  for (auto& row : knocks) {
    if (row.state == KnockState::Pending && row.knocker == k.knocker && row.target == k.target &&
        row.outbound == k.outbound) {
      row = std::move(k);
      return true;
    }
  }
  knocks.push_back(std::move(k));
  return false;
}

// Checks the expiry itself, so it does not rely on `expire_due` having run. The pointer is into
// `knocks` and dies when that vector reallocates.
Knock* KnockStore::find_pending_inbound(std::string_view id, std::uint64_t now_ms) {
  for (auto& k : knocks)
    if (k.id == id && k.state == KnockState::Pending && k.expires_ms > now_ms && !k.target_node) return &k;
  return nullptr;
}

// State and expiry are not looked at, so an answered or expired copy is found too.
Knock* KnockStore::find_outbound(std::string_view id, std::string_view target, std::string_view node) {
  for (auto& k : knocks)
    if (k.id == id && k.target == target && k.outbound && k.target_node && *k.target_node == node) return &k;
  return nullptr;
}

bool KnockStore::set_receipt(std::string_view id, std::uint64_t ms) {
  for (auto& k : knocks) {
    if (k.id == id) {
      k.receipt_ms = ms;
      return true;
    }
  }
  return false;
}

bool KnockStore::note_arrival(std::string_view node, std::uint64_t now_ms, std::size_t limit) {
  std::erase_if(arrivals, [&](const ArrivalRow& r) {
    // A row stamped later than now, as after a clock step back, counts as age 0; the plain
    // subtraction would wrap and prune it.
    const std::uint64_t age = r.ts_ms > now_ms ? 0 : now_ms - r.ts_ms;
    return age >= arrival_window_ms;
  });
  const auto count = static_cast<std::size_t>(
      std::count_if(arrivals.begin(), arrivals.end(), [&](const ArrivalRow& r) { return r.node == node; }));
  // A refused arrival leaves no row, so retries do not prolong the refusal. With limit 10 the
  // eleventh is refused until the oldest row is 3,600,000 ms old.
  if (count >= limit) return false;
  arrivals.push_back({std::string(node), now_ms});
  return true;
}

std::vector<const Knock*> KnockStore::inbox(std::string_view name, std::uint64_t now_ms) const {
  std::vector<const Knock*> out;
  for (const auto& k : knocks) {
    if (k.state != KnockState::Pending || k.expires_ms <= now_ms || k.target_node) continue;
    const bool mine = k.tier == KnockTier::Endpoint ? k.target == name : name == "engine-room";
    if (mine) out.push_back(&k);
  }
  return out;
}

KnockStore::Take KnockStore::take_pre_auth(std::string_view id, std::string_view answerer, std::string_view node,
                                           bool approved, PreAuthTaken* taken) {
  for (auto it = pre_auths.begin(); it != pre_auths.end(); ++it) {
    if (it->kind != PreAuthKind::Knock || it->key_id != id || it->subject != answerer || it->consumed) continue;
    // A row without an answerer node matches nobody, not even an empty `node`.
    if (it->answerer_node.empty() || it->answerer_node != node) continue;
    if (!approved) {
      pre_auths.erase(it);
      return Take::Removed;
    }
    // The spent row stays but is skipped from now on, so a repeated approval gets NotFound.
    it->consumed = true;
    if (taken) *taken = {it->owner, it->subject, it->surfaces};
    return Take::Taken;
  }
  return Take::NotFound;
}

MutualPreAuth* KnockStore::armed_pre_auth(std::string_view id) {
  for (auto& p : pre_auths)
    if (p.kind == PreAuthKind::Knock && p.key_id == id && !p.consumed) return &p;
  return nullptr;
}

}  // namespace qel::store

namespace qel::store::knock {

namespace {
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}
}  // namespace

ApprovalOutcome ApprovalOutcome::from_lists(std::vector<std::string> granted, std::vector<std::string> pending,
                                            std::string answerer) {
  ApprovalOutcome o;
  // Decided before the lists are moved from. Nothing granted means NotApproved, even when nothing
  // is pending either.
  o.kind = granted.empty() ? Kind::NotApproved : pending.empty() ? Kind::Approved : Kind::Partial;
  o.granted = std::move(granted);
  o.pending = std::move(pending);
  o.answerer = std::move(answerer);
  return o;
}

std::string ApprovalOutcome::render() const {
  switch (kind) {
    case Kind::Approved: return "approved — granted " + joined(granted);
    case Kind::Partial:
      return "PARTIALLY approved — granted " + joined(granted) + "; " + joined(pending) +
             " still pending, which only " + answerer + " can answer";
    case Kind::NotApproved:
      return "not approved — " + joined(pending) + " stays pending, which only " + answerer + " can answer";
  }
  return {};
}

// The error is dropped here, so an unreadable file looks like a missing one; `load_store` tells
// them apart.
KnockStore load_store_or_empty() {
  auto s = load_store();
  return s ? std::move(*s) : KnockStore{};
}

}  // namespace qel::store::knock
