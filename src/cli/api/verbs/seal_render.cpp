/*
 * Turns a seal record into the text that the describe and verify verbs print, and refuses tokens
 * that cannot be looked up. Callers run token_refusal first, then fetch the record, then pass it
 * to render_record with the map from describe_node_labels. That map is keyed by node key in hex,
 * and the minter line uses it to find a label for the node part of the minter.
 */
#include "cli/api/verbs/seal_render.hpp"

#include <time.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "cli/commands/seal/seal_common.hpp"
#include "cli/core/output.hpp"
#include "net/registry/registry.hpp"
#include "platform/host.hpp"
#include "proto/text.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/roster.hpp"

namespace qel::cli::api {

namespace {

// The text after the first '@' is lowercased and used as a prefix of the label keys. With keys
// "3fa1" and "3fb2", "ana@3FA" finds one label, but "ana@3F" finds two and is returned unchanged,
// since a guess could name the wrong machine.
std::string minter_display(const std::string& minter, const NodeLabels& labels) {
  auto at = minter.find('@');
  if (at == std::string::npos) return minter;
  const std::string node = minter.substr(at + 1);
  const std::string key = proto::text::ascii_lower(node);
  const std::pair<const std::string, std::string>* hit = nullptr;
  // The map is sorted, so keys sharing a prefix lie side by side and the walk can stop at the
  // first one without it.
  for (auto it = labels.lower_bound(key); it != labels.end() && it->first.starts_with(key); ++it) {
    if (hit) return minter;
    hit = &*it;
  }
  if (!hit) return minter;
  return minter.substr(0, at + 1) + net::registry::display_name(node, hit->second);
}

}  // namespace

NodeLabels describe_node_labels() {
  NodeLabels out;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& m : store::roster::load().members) {
    auto label = proto::text::trim(m.label);
    if (!label.empty()) pairs.emplace_back(m.pubkey_hex, std::string(label));
  }
  // A stable sort keeps roster order among equal keys, so the last non-empty label for a key wins
  // in the loop below.
  std::stable_sort(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [k, v] : pairs) out[k] = v;
  if (auto key = store::identity::read_node_key())
    if (auto label = platform::host::machine_label(); label && !label->empty())
      out[proto::identity::to_hex(key->public_key())] = *label;
  // Among snapshots the first label for a node wins, because emplace does not overwrite. The
  // gathered result then replaces roster and machine labels.
  NodeLabels snap;
  for (const auto& [subnet, s] : seal::registry_snapshots())
    for (const auto& [node, l] : s.node_labels) snap.emplace(proto::text::ascii_lower(node), l.label);
  for (auto& [k, v] : snap) out[k] = v;
  return out;
}

// An empty result promises that find(token) succeeds on this store; both callers dereference it
// straight afterwards.
std::optional<CommandOutput> token_refusal(const store::SealStore& store, const std::string& token) {
  if (!store::seal::valid_token_text(token))
    return CommandOutput{{}, 1,
                         "SEAL_BAD_TOKEN:" + token + ": not a seal token (8-10 chars of 23456789abcdefghjkmnpqrstvwxyz)"};
  if (!store.find(token)) return CommandOutput{{}, 1, "SEAL_UNKNOWN_TOKEN:" + token + ": no seal record on this node"};
  return std::nullopt;
}

// Lines are joined by newlines with none at the end. Each is passed through shown_text before
// joining, so the separators stay outside it.
std::string render_record(const store::SealRecord& r, RenderMode mode, const NodeLabels& labels) {
  const bool describe = mode == RenderMode::Describe;
  std::vector<std::string> lines;
  if (describe) lines.push_back("token: " + r.token);
  if (describe) lines.push_back("content_hash: " + r.content_hash);
  lines.push_back("minter: " + minter_display(r.minter, labels));
  lines.push_back("minted_at: " + time_text(r.minted_at));
  if (describe) lines.push_back("ceremony_kind: " + r.ceremony_kind);
  if (r.signature_hex) lines.push_back("signature: present (" + std::to_string(r.signature_hex->size()) + " hex chars)");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += shown_text(lines[i]);  // a minter's node label is another node's text
  }
  return out;
}

}  // namespace qel::cli::api
