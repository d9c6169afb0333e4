// The words in which a member tells a node it revoked it, and what this node's own
// stores say of that: shared by the daemon, which says and hears them on connections,
// and the commands that explain a refused send or attach.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel::store::revocation {

// How every revocation text begins.
inline constexpr std::string_view kRevokedFrom = "this node was revoked from subnet";

// "this node was revoked from subnet 'lab'" ("... from subnets 'lab', 'ops'" for
// several); empty for none.
std::string revocation_text(const std::vector<std::string>& subnets);

// Whether a close or refusal text is a member's word that it revoked this node.
bool names_revocation(std::string_view text);

// The subnets a revocation text names, in its order; none for another text.
std::vector<std::string> revoked_subnets(std::string_view text);

// How a node revoked from `subnet` comes back, to follow "comes back only by ": "joining
// with a code a member shows after the seed rotates (...): `qel subnet leave {subnet}`,
// then `qel subnet join {subnet}`". Its pairing under the seed it was revoked under is
// refused, so the code of that seed is no way back.
std::string way_back(std::string_view subnet);

// The revocation text when this node holds its own tombstone in every subnet it shares
// with `peer` (a member told it so): the peer lets it in nowhere. Empty otherwise.
// Reads the subnet store and the roster: for a failure's account, not every send.
std::string shut_out_by(std::string_view own_hex, std::string_view peer);

}  // namespace qel::store::revocation
