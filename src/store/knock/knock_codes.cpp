#include "store/knock/knock_codes.hpp"

#include <algorithm>

#include "store/access/surfaces.hpp"

namespace qel::store {

qel::Result<KnockStore::RedeemClaim, KnockStore::RedeemRefusal> KnockStore::redeem_code(
    std::string_view code, std::string_view redeemer, std::string_view node, std::uint64_t now_ms, std::size_t limit) {
  if (!note_arrival(node, now_ms, limit)) return std::unexpected(RedeemRefusal::RateLimited);
  const KnockCode* row = find_code(code);
  if (!row) return std::unexpected(RedeemRefusal::Unknown);
  if (row->consumed_by) return std::unexpected(RedeemRefusal::Consumed);
  if (now_ms >= row->expires_ms) return std::unexpected(RedeemRefusal::Expired);
  return RedeemClaim{std::string(code), std::string(redeemer)};
}

const KnockCode* KnockStore::find_code(std::string_view code) const {
  auto it = std::find_if(codes.begin(), codes.end(), [&](const KnockCode& c) { return c.code == code; });
  return it == codes.end() ? nullptr : &*it;
}

bool KnockStore::consume_code(const RedeemClaim& claim) {
  for (auto& c : codes)
    if (c.code == claim.code && !c.consumed_by) {
      c.consumed_by = claim.redeemer;
      return true;
    }
  return false;
}

std::vector<KnockStore::PreAuthOpening> KnockStore::open_reverse_requests(
    std::string_view code, std::string_view default_subject, const std::vector<std::string>& default_surfaces) {
  std::vector<PreAuthOpening> out;
  for (auto& p : pre_auths) {
    if (p.kind != PreAuthKind::Code || p.key_id != code || p.consumed) continue;
    out.push_back({p.side, p.owner, p.subject.empty() ? std::string(default_subject) : p.subject,
                   p.surfaces.empty() ? default_surfaces : p.surfaces});
    p.consumed = true;
  }
  return out;
}

const ConsumedExchange* KnockStore::find_exchange(std::string_view code, std::string_view rec_id,
                                                  std::string_view redeemer, std::string_view origin_node) const {
  const KnockCode* row = find_code(code);
  if (!row || !row->consumed_by) return nullptr;
  for (const auto& e : consumed_exchanges)
    if (e.code == code && e.rec_id == rec_id && e.redeemer == redeemer && e.origin_node == origin_node) return &e;
  return nullptr;
}

void KnockStore::upsert_pre_auth(MutualPreAuth row) {
  for (auto& p : pre_auths)
    if (!p.consumed && p.kind == row.kind && p.key_id == row.key_id && p.owner == row.owner) {
      p = std::move(row);
      return;
    }
  pre_auths.push_back(std::move(row));
}

bool KnockStore::withdraw_pre_auths(PreAuthKind kind, std::string_view key_id) {
  return std::erase_if(pre_auths, [&](const MutualPreAuth& p) {
           return !p.consumed && p.kind == kind && p.key_id == key_id;
         }) > 0;
}

}  // namespace qel::store

namespace qel::store::knock {

CodeGrant rules_for_grant(const KnockCode& code, const RedeemerIdentity& redeemer) {
  CodeGrant g{code.target, {}, code.admit_node, code.tier == KnockTier::Node};
  const Subject node{Subject::Node{redeemer.node}};
  if (code.surfaces.empty()) {
    g.rules.push_back({node, {}, RuleOrigin::Any});
    return g;
  }
  std::vector<std::string> binding, other;
  for (const auto& s : code.surfaces) (access::surface_binds_sender(s) ? binding : other).push_back(s);
  if (!binding.empty()) {
    if (redeemer.endpoint)
      g.rules.push_back({Subject{Subject::SenderEndpoint{*redeemer.endpoint}}, binding, RuleOrigin::Any});
    else
      g.rules.push_back({node, binding, RuleOrigin::User});
  }
  if (!other.empty()) g.rules.push_back({node, other, RuleOrigin::Any});
  return g;
}

AccessRule grant_rule(const GrantRuleSpec& spec) {
  AccessRule r;
  r.subject = spec.subject;
  r.surfaces = spec.surfaces;
  r.origin = spec.origin;
  r.provenance = RuleProvenance::CodeRedeem;
  r.decision = RuleDecision::Allow;
  return r;
}

std::string refusal_reason(KnockStore::RedeemRefusal r) {
  using R = KnockStore::RedeemRefusal;
  switch (r) {
    case R::Unknown:
    case R::Expired: return "that code is not valid (unknown or expired)";
    case R::Consumed: return "that code has already been used \xE2\x80\x94 codes are single-use";
    case R::RateLimited: return "too many redemption attempts from this machine in the last hour";
  }
  return "that code is not valid (unknown or expired)";
}

}  // namespace qel::store::knock
