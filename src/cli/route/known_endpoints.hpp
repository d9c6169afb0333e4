// What this node itself has recorded about other endpoints (its access rules, its
// recent contacts, the knocks it sent), as one list of known endpoints with the node
// each lives on when known. Used to place a target the roster does not place, and to
// list endpoints the endpoint list did not show.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/route/visibility_view.hpp"
#include "store/access/access_records.hpp"
#include "store/knock/knock_records.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::cli {

// In order of precedence: the first wins when one name comes from several sources.
enum class KnownSource : std::uint8_t { KnockSent, RuleSubject, RecentContact };

struct KnownEndpoint {
  std::string name;
  std::string hint;
  std::optional<std::string> node;
  KnownSource source = KnownSource::RuleSubject;
  bool operator==(const KnownEndpoint&) const = default;
};

struct KnownHidden {};
struct KnownNoNode {};
struct KnownNode {
  std::string node;
};
using KnownNodeResolution = std::variant<KnownHidden, KnownNoNode, KnownNode>;

// Access rules, then contacts seen within 14 days (inclusive), then outbound knocks.
std::vector<KnownEndpoint> known_endpoints(std::uint64_t now_ms);
std::vector<KnownEndpoint> known_endpoints_from(const store::AccessStore& access, const store::ContactLedger& contacts,
                                                const store::KnockStore& knocks, std::uint64_t now_ms);

KnownNodeResolution resolve_known_node(std::string_view target, const std::vector<KnownEndpoint>& candidates,
                                       const VisibilityView& view);

// The merged candidates not named in either set and not hidden, by name.
std::vector<KnownEndpoint> unlisted_known_endpoints(const std::set<std::string, std::less<>>& listed,
                                                    const std::set<std::string, std::less<>>& also_listed,
                                                    const VisibilityView& view, std::uint64_t now_ms);
std::vector<KnownEndpoint> unlisted_from(const std::vector<KnownEndpoint>& candidates,
                                         const std::set<std::string, std::less<>>& listed,
                                         const std::set<std::string, std::less<>>& also_listed,
                                         const VisibilityView& view);

// "just now", "<n>m ago", "<n>h ago", "<n>d ago".
std::string relative_age(std::uint64_t elapsed_ms);

}  // namespace qel::cli
