// Shell instances of an owner endpoint and their link tokens: resolving a shell
// reference to its instance and adapter, the errors of shell actions, minting and
// matching link tokens, link keys and tags, and the shell listing text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "runtime/manifest/manifest.hpp"
#include "store/perch/shell_records.hpp"

namespace qel::client {

using Path = std::filesystem::path;
using runtime::manifest::Shell;
using store::ShellInfo;

// Why a surviving pid blocks a relink.
enum class PidProof : std::uint8_t { Ours, Unstamped, Unproven };
std::string_view pid_proof_text(PidProof p);

// A gated shell operation waiting for a person's approval on the shell's node.
struct ApprovalRequest {
  std::string capability;  // "shell-act:" + operation
  std::string agent;       // the owner endpoint
  std::string node;        // this node's id in hex, empty without a node key
  std::optional<std::string> qualifier;
  bool remembered = false;
  bool operator==(const ApprovalRequest&) const = default;
};

struct ShellActionError {
  struct NoShell {};
  struct AdapterUnregistered {
    std::string adapter;
  };
  struct ReceiptUnsupported {};
  struct NoLink {};
  struct Vocab {
    std::string text;
  };
  struct Failed {
    std::string text;
  };
  struct AlreadyOnline {};
  struct ForceEphemeral {};
  struct ForceSurvivor {
    std::uint32_t pid = 0;
    PidProof proof = PidProof::Unproven;
  };
  struct NeedsApproval {
    ApprovalRequest request;
  };
  std::variant<NoShell, AdapterUnregistered, ReceiptUnsupported, NoLink, Vocab, Failed, AlreadyOnline,
               ForceEphemeral, ForceSurvivor, NeedsApproval>
      v;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  std::string text() const;
};

struct ResolvedShell {
  std::string shell_id;  // the instance directory's name
  ShellInfo info;
  Shell shell;
};

namespace shelllink {

// Looks the owner's instance up by id or alias, then its adapter (which must be an
// active shell adapter with a [shell] table).
qel::Result<ResolvedShell, ShellActionError> resolve_shell(const Path& vunery, std::string_view owner,
                                                             std::string_view reference);

using LinkKey = std::array<std::uint8_t, 32>;

// SHA-256 of the token text.
LinkKey link_key(std::string_view token);
// HMAC-SHA-256 under the key, as 64 lower-case hex digits.
std::string link_tag(const LinkKey& key, std::string_view message);
// Even length, hex of either case decoding to exactly 32 bytes, equal in constant time.
bool verify_link_tag(const LinkKey& key, std::string_view message, std::string_view tag);

}  // namespace shelllink

namespace shellhost {

Path link_token_path(const Path& dir);
Path retired_token_path(const Path& dir);

// link.token, trimmed; none when unreadable or empty.
std::optional<std::string> read_link_token(const Path& dir);
// 32 lower-case hex digits from the first half of a fresh key pair's secret seed.
std::string mint_link_token();
// Writes a token as the whole content of link.token (mode 0600, atomic).
qel::Result<void, platform::IoError> park_link_token(const Path& dir, std::string_view token);

std::optional<std::pair<std::string, std::string>> find_shell_by_link_token(const Path& vunery,
                                                                            std::string_view token);
// As the find, after flipping that instance's status to "online".
std::optional<std::pair<std::string, std::string>> bind_online_by_link_token(const Path& vunery,
                                                                             std::string_view token);

struct ShellContext {
  std::vector<std::pair<std::string, ShellInfo>> instances;  // status: the effective one
  std::vector<std::pair<std::string, runtime::manifest::Broadcast>> adapters;
  std::vector<std::pair<std::string, std::string>> remote;  // (adapter, node id)
};

// What the listing needs of one registry row of a subnet peer.
struct PeerRow {
  std::string node;
  bool offline = false;
  std::vector<std::string> shell_adapters;
};

ShellContext list_shell_instances(const Path& vunery, std::string_view owner,
                                  const std::vector<runtime::adapters::LoadedAdapter>& loaded);
ShellContext build_shell_context(const Path& vunery, std::string_view owner,
                                 const std::vector<runtime::adapters::LoadedAdapter>& loaded,
                                 const std::vector<PeerRow>& rows, std::string_view self_node);
std::optional<std::string> shell_context_text(const Path& vunery, std::string_view owner,
                                              const std::vector<runtime::adapters::LoadedAdapter>& loaded,
                                              const std::vector<PeerRow>& rows, std::string_view self_node);

std::vector<std::string> format_instance_rows(const ShellContext& ctx);
std::vector<std::string> adapter_rows(const ShellContext& ctx);
std::vector<std::string> remote_rows(const ShellContext& ctx);

}  // namespace shellhost

namespace drivehub {
std::optional<std::string> shell_listing_text(std::string_view owner, const shellhost::ShellContext& ctx);
}  // namespace drivehub

}  // namespace qel::client
