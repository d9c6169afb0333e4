#include "client/shell/shell_instances.hpp"

#include <algorithm>

#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "platform/fs/secret_file.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"

namespace qel::client {

namespace pfs = platform::fs;
using runtime::manifest::AdapterKind;
using runtime::manifest::Broadcast;

std::string_view pid_proof_text(PidProof p) {
  switch (p) {
    case PidProof::Ours:
      return "the pid+birth pair still matches the binary we launched — it outlived the close";
    case PidProof::Unstamped:
      return "a process holds that pid and the record carries no birth stamp, so a survivor and a recycled pid cannot "
             "be told apart";
    case PidProof::Unproven:
      return "the process could not be identified (no process table, or an unreadable start time) — nothing is "
             "claimed about that pid";
  }
  return {};
}

std::string ShellActionError::text() const {
  struct V {
    std::string operator()(const NoShell&) const { return "no such instance for that owner"; }
    std::string operator()(const AdapterUnregistered& a) const {
      return "adapter " + a.adapter + " is not registered/active";
    }
    std::string operator()(const ReceiptUnsupported&) const { return "command_receipt=http is not implemented yet"; }
    std::string operator()(const NoLink&) const { return "no link token parked (never launched)"; }
    std::string operator()(const Vocab& v) const { return v.text; }
    std::string operator()(const Failed& f) const { return f.text; }
    std::string operator()(const AlreadyOnline&) const { return "already online — relink is the online switch"; }
    std::string operator()(const ForceEphemeral&) const {
      return "an ephemeral instance has no stop-and-restart shape: its close IS its teardown (perch + spool history "
             "erased), so --force would destroy what it was asked to restart — tear it down and spawn a replacement "
             "instead";
    }
    std::string operator()(const ForceSurvivor& s) const {
      return "the link closed but pid=" + std::to_string(s.pid) + " was not proven stopped (" +
             std::string(pid_proof_text(s.proof)) + ") — refusing to launch a second binary for one instance";
    }
    std::string operator()(const NeedsApproval& n) const {
      return "op '" + n.request.capability + "' needs approval (ungranted)";
    }
  };
  return std::visit(V{}, v);
}

namespace shelllink {

qel::Result<ResolvedShell, ShellActionError> resolve_shell(const Path& vunery, std::string_view owner,
                                                             std::string_view reference) {
  auto found = store::shellinfo::find_shell(vunery, owner, reference);
  if (!found) return std::unexpected(ShellActionError{ShellActionError::NoShell{}});
  auto& [id, info] = *found;
  auto adapter = runtime::adapters::resolve_adapter_spec(store::perch::adapters_dir(), info.adapter_name);
  if (!adapter || adapter->manifest.adapter.kind != AdapterKind::Shell || !adapter->manifest.shell)
    return std::unexpected(ShellActionError{ShellActionError::AdapterUnregistered{info.adapter_name}});
  return ResolvedShell{id, info, *adapter->manifest.shell};
}

LinkKey link_key(std::string_view token) { return crypto::sha256(token); }

namespace {

}  // namespace

std::string link_tag(const LinkKey& key, std::string_view message) {
  return crypto::hex::lower(crypto::hmac_sha256(key, message));
}

bool verify_link_tag(const LinkKey& key, std::string_view message, std::string_view tag) {
  if (tag.size() % 2 != 0 || tag.size() != 64) return false;
  std::array<std::uint8_t, 32> given{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = crypto::hex::digit_value(tag[2 * i]), lo = crypto::hex::digit_value(tag[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    given[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  auto want = crypto::hmac_sha256(key, message);
  return crypto::random::secret_equal(std::string_view(reinterpret_cast<const char*>(given.data()), given.size()),
                                      std::string_view(reinterpret_cast<const char*>(want.data()), want.size()));
}

}  // namespace shelllink

namespace shellhost {

Path link_token_path(const Path& dir) { return dir / "link.token"; }
Path retired_token_path(const Path& dir) { return dir / "link.token.retired"; }

std::optional<std::string> read_link_token(const Path& dir) {
  auto text = pfs::read_file(link_token_path(dir));
  if (!text) return std::nullopt;
  auto t = proto::text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string mint_link_token() {
  std::array<std::uint8_t, 16> bytes{};
  crypto::random::fill(bytes);
  std::string s = crypto::hex::lower(bytes);
  crypto::random::wipe(bytes);
  return s;
}

qel::Result<void, platform::IoError> park_link_token(const Path& dir, std::string_view token) {
  return pfs::write_secret_atomic(link_token_path(dir), token);
}

std::optional<std::pair<std::string, std::string>> find_shell_by_link_token(const Path& vunery,
                                                                            std::string_view token) {
  if (token.empty()) return std::nullopt;
  for (auto& owner : store::perch::list_endpoint_names(vunery)) {
    for (auto& [id, info] : store::shellinfo::list_shells(vunery, owner)) {
      auto held = read_link_token(store::perch::shell_dir(vunery, owner, id));
      if (!held) continue;
      if (crypto::random::secret_equal(*held, token))
        return std::pair{owner, id};
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> bind_online_by_link_token(const Path& vunery,
                                                                             std::string_view token) {
  auto found = find_shell_by_link_token(vunery, token);
  if (!found) return std::nullopt;
  auto dir = store::perch::shell_dir(vunery, found->first, found->second);
  auto info = store::shellinfo::read_info(dir);
  if (!info) return std::nullopt;
  info->status = std::string(store::shellinfo::kOnline);
  if (!store::shellinfo::write_info(dir, *info)) return std::nullopt;
  return found;
}

ShellContext list_shell_instances(const Path& vunery, std::string_view owner,
                                  const std::vector<runtime::adapters::LoadedAdapter>& loaded) {
  ShellContext ctx;
  for (auto& [id, info] : store::shellinfo::list_shells(vunery, owner)) {
    auto shown = info;
    shown.status = store::shellinfo::effective_status(store::perch::shell_dir(vunery, owner, id), info);
    ctx.instances.emplace_back(id, std::move(shown));
  }
  for (auto& a : loaded) {
    if (a.manifest.adapter.kind != AdapterKind::Shell || !a.manifest.shell) continue;
    auto b = a.manifest.shell->broadcast;
    if (b == Broadcast::Subnet || b == Broadcast::SameNode) ctx.adapters.emplace_back(a.record.name, *b);
  }
  return ctx;
}

ShellContext build_shell_context(const Path& vunery, std::string_view owner,
                                 const std::vector<runtime::adapters::LoadedAdapter>& loaded,
                                 const std::vector<PeerRow>& rows, std::string_view self_node) {
  auto ctx = list_shell_instances(vunery, owner, loaded);
  for (auto& row : rows) {
    if (row.node == self_node || row.offline) continue;
    for (auto& name : row.shell_adapters) {
      bool local = std::any_of(ctx.adapters.begin(), ctx.adapters.end(), [&](auto& a) { return a.first == name; });
      if (local) continue;
      std::pair<std::string, std::string> p{name, row.node};
      if (std::find(ctx.remote.begin(), ctx.remote.end(), p) == ctx.remote.end()) ctx.remote.push_back(std::move(p));
    }
  }
  std::sort(ctx.remote.begin(), ctx.remote.end());
  return ctx;
}

std::optional<std::string> shell_context_text(const Path& vunery, std::string_view owner,
                                              const std::vector<runtime::adapters::LoadedAdapter>& loaded,
                                              const std::vector<PeerRow>& rows, std::string_view self_node) {
  return drivehub::shell_listing_text(owner, build_shell_context(vunery, owner, loaded, rows, self_node));
}

std::vector<std::string> format_instance_rows(const ShellContext& ctx) {
  std::vector<std::string> out;
  for (auto& [id, info] : ctx.instances) {
    std::string row = info.alias ? *info.alias + " → " + id : id;
    out.push_back(row + " (" + info.adapter_name + "), " + info.status);
  }
  return out;
}

std::vector<std::string> adapter_rows(const ShellContext& ctx) {
  std::vector<std::string> out;
  for (auto& [name, b] : ctx.adapters)
    out.push_back(name + " (broadcast=" + std::string(runtime::manifest::enum_name(b)) + ")");
  return out;
}

std::vector<std::string> remote_rows(const ShellContext& ctx) {
  std::vector<std::string> out;
  for (auto& [name, node] : ctx.remote) out.push_back(name + " (on node " + node.substr(0, 8) + "…)");
  return out;
}

}  // namespace shellhost

namespace drivehub {

std::optional<std::string> shell_listing_text(std::string_view owner, const shellhost::ShellContext& ctx) {
  if (ctx.instances.empty() && ctx.adapters.empty() && ctx.remote.empty()) return std::nullopt;
  std::string s = "shell context for " + std::string(owner) + ":";
  auto section = [&](std::string_view head, const std::vector<std::string>& rows) {
    if (rows.empty()) return;
    s += "\n";
    s += head;
    for (auto& r : rows) s += "\n  " + r;
  };
  section("your shell instances (drive: qel shell cmd <ref> <op> …):", shellhost::format_instance_rows(ctx));
  section("instantiable shell adapters on this node (qel shell spawn <adapter>):", shellhost::adapter_rows(ctx));
  section("shell adapters on other subnet nodes (discovery only — cross-node spawn is deferred):",
          shellhost::remote_rows(ctx));
  return s;
}

}  // namespace drivehub
}  // namespace qel::client
