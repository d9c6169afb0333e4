#include "wire/mesh/refusal.hpp"

#include "wire/mesh/attach_lines.hpp"
#include "wire/mesh/peer_records.hpp"

namespace qel::wire::refusal {

namespace {
constexpr std::string_view kDetailHead = "refused by the receiving node's access rules (";
}  // namespace

std::string detail(std::string_view surface) { return std::string(kDetailHead) + std::string(surface) + ")"; }

std::optional<std::string> reply_line(StreamKind kind, std::string_view surface) {
  const std::string why = detail(surface);
  const std::string out(outcome);
  switch (kind) {
    case StreamKind::DigestPull: return ndjson::encode_digest_pull_record({DigestPullReply{out, why}});
    case StreamKind::Rest: return ndjson::encode_rest_record({RestReply{out, why}});
    case StreamKind::ShellLink: return ndjson::encode_shell_link_record({ShellLinkReply{out, why}});
    case StreamKind::Fork: return ndjson::encode_fork_reply(ForkReply{out, why});
    case StreamKind::Attach: return ndjson::encode_attach_record({msg::attach::Notice{why, true}});
    default: return std::nullopt;
  }
}

std::string by_rules_of(std::string_view node, std::string_view surface) {
  std::string s = "refused by " + std::string(node) + "'s access rules";
  if (!surface.empty()) s += " (" + std::string(surface) + ")";
  return s;
}

std::string surface_of(std::string_view d) {
  if (!d.starts_with(kDetailHead) || !d.ends_with(")")) return {};
  d.remove_prefix(kDetailHead.size());
  d.remove_suffix(1);
  // Only a surface name: upper-case letters and underscores.
  for (char c : d)
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return {};
  return std::string(d);
}

}  // namespace qel::wire::refusal
