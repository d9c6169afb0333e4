/*
 * Writes the revocation sentence, reads the subnet names back out of it, and works out from this
 * node's own stores whether it applies to a given peer. revoked_subnets parses exactly the
 * punctuation revocation_text produces, so the two must change together.
 */
#include "store/trust/revocation.hpp"

#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"

namespace qel::store::revocation {

std::string revocation_text(const std::vector<std::string>& subnets) {
  if (subnets.empty()) return {};
  std::string out(kRevokedFrom);
  out += subnets.size() == 1 ? " " : "s ";
  // For lab and ops the pieces are "s ", "'lab'" and ", 'ops'", giving "subnets 'lab', 'ops'".
  for (std::size_t i = 0; i < subnets.size(); ++i) out += (i ? ", '" : "'") + subnets[i] + "'";
  return out;
}

bool names_revocation(std::string_view text) { return text.find(kRevokedFrom) != std::string_view::npos; }

std::vector<std::string> revoked_subnets(std::string_view text) {
  std::vector<std::string> out;
  auto at = text.find(kRevokedFrom);
  if (at == std::string_view::npos) return out;
  // The phrase may stand anywhere in the text; whatever precedes it is dropped with it.
  text.remove_prefix(at + kRevokedFrom.size());
  if (text.starts_with("s")) text.remove_prefix(1);
  // " 'a'" for the first, ", 'b'" for each after it.
  for (std::string_view sep = " '"; text.starts_with(sep); sep = ", '") {
    text.remove_prefix(sep.size());
    const auto close = text.find('\'');
    // A name cut off before its closing quote is discarded, and the names already read are kept.
    if (close == std::string_view::npos) break;
    out.emplace_back(text.substr(0, close));
    text.remove_prefix(close + 1);
  }
  return out;
}

std::string way_back(std::string_view subnet) {
  const std::string s(subnet);
  return "joining with a code a member shows after the seed rotates (at the close of the revoke's window, or at once "
         "when a member runs `qel subnet revoke <this node> --force-rotate-seed`): `qel subnet leave " +
         s + "`, then `qel subnet join " + s + "`";
}

std::string shut_out_by(std::string_view own_hex, std::string_view peer) {
  // Without its own key, or with a store that does not read, this node has no ground for the claim
  // and makes none.
  if (own_hex.empty() || store::subnet::store_damage() || store::roster::damage()) return {};
  const auto roster = store::roster::load();
  std::vector<std::string> shared, revoked;
  for (const auto& rec : store::subnet::load_store().subnets) {
    // find_member ignores tombstones, so a peer that is itself tombstoned here still counts as
    // sharing the subnet.
    if (!roster.find_member(rec.name, peer)) continue;
    shared.push_back(rec.name);
    // The two lists are compared by length below: sharing lab and ops with a tombstone only in lab
    // gives 1 against 2, hence no text.
    if (roster.is_tombstoned(rec.name, own_hex)) revoked.push_back(rec.name);
  }
  // Still a member of one subnet it shares with the peer: the peer may let it in there.
  if (revoked.empty() || revoked.size() != shared.size()) return {};
  return revocation_text(revoked);
}

}  // namespace qel::store::revocation
