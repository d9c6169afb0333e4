// The host firewall as the node sees it, in nftables, and the commands that read and
// change it. The node keeps one table of the system's own name ("inet qel-core"), which
// holds only the LAN bootstrap listener's TCP pair; nothing else in the ruleset is
// written. The ruleset is read with `nft -j`; the bootstrap pair is changed only by an
// elevated process, and never while QEL_INSTALL_NO_FIREWALL is set.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::client::firewall {

inline constexpr std::string_view kOptOutText = "QEL_INSTALL_NO_FIREWALL disables host firewall mutation";
inline constexpr std::string_view kFamily = "inet";
inline constexpr std::string_view kTable = "qel-core";
inline constexpr std::string_view kBootstrapChain = "bootstrap-tcp";

// The opt-out text while QEL_INSTALL_NO_FIREWALL is set (to anything, empty included).
std::optional<std::string> opt_out_reason();

// One finished `nft` run.
struct NftOutput {
  std::string out, err;
  int code = -1;
};
// Runs nft with `args` (one argument each, no shell) and `input` on its standard input,
// waiting at most 3 s; nothing when it could not start or did not finish in time.
std::optional<NftOutput> run_nft(const std::vector<std::string>& args, const std::string& input = "");
// Why a run gave nothing back: killed at its bound, or the text of what failed.
struct RunFailure {
  bool timed_out = false;
  std::string text;
};
// The same for any program of the firewall layer (`ip`); `failure` says why nothing came back.
std::optional<NftOutput> run_program(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& input = "", RunFailure* failure = nullptr);

// Where the tests point the commands: a prefix such as {"ip", "netns", "exec", "ns1"}
// put before every `nft` and `ip` run, and a fixed answer to "is this elevated".
void set_command_prefix(std::vector<std::string> prefix);
void set_elevation_override(std::optional<bool> elevated);
bool is_elevated();

}  // namespace qel::client::firewall
