// What the seal commands share: the binding-subnet resolution from the roster
// snapshots and the anchor subnet, the reading of a ceremony reply, the printing of a
// command's outcome, and the bounded ceremony wait on the broker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "cli/route/roster_snap.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "wire/local/msg_seal.hpp"

namespace qel::client {
class BrokerClient;
}

namespace qel::cli {

// A seal command's result before it is printed.
struct CommandOutput {
  std::string stdout_text;
  std::int32_t code = 0;
  std::string stderr_text;
  bool operator==(const CommandOutput&) const = default;
};

namespace seal {

using SubnetSet = std::set<std::string>;

struct NoAnchor {
  bool operator==(const NoAnchor&) const = default;
};
struct NoShared {
  bool operator==(const NoShared&) const = default;
};
struct NotMinterMember {
  std::string subnet;
  bool operator==(const NotMinterMember&) const = default;
};
using SubnetRefusal = std::variant<NoAnchor, NoShared, NotMinterMember>;

// The subnets whose snapshot lists the endpoint with at least one row.
SubnetSet member_subnets(const SnapshotSet& snapshots, std::string_view endpoint);
// The home_subnet of the endpoint's info.json; none for an id that is not an endpoint id.
std::optional<std::string> anchor_subnet(std::string_view endpoint);
qel::Result<std::string, SubnetRefusal> resolve_binding_subnet(const std::optional<std::string>& explicit_subnet,
                                                               const std::optional<std::string>& anchor,
                                                               const SubnetSet& minter_subnets,
                                                               const std::optional<SubnetSet>& destination_subnets);
std::string subnet_refusal_text(const SubnetRefusal& r);

CommandOutput mint_reply_output(const wire::msg::SealCeremonyReply& reply);
CommandOutput enroll_reply_output(const wire::msg::SealCeremonyReply& reply);
// Writes the outcome and returns its code.
int print_output(const CommandOutput& out);

// Appends the minter's dispatch row; a failure is one DISPATCH_RESULTS_WARN line.
void record_dispatch(std::string_view minter, bool minted, std::string_view reason);

// The snapshots of identity/registry.
SnapshotSet registry_snapshots();

// ensure_running, with its error as a DAEMON_START_WARN line.
void ensure_daemon_or_warn();

// How long a command waits for the operator's ceremony before it gives up.
inline constexpr std::chrono::minutes kCeremonyWaitCap{15};

// Why no ceremony reply came.
struct CeremonyFailure {
  enum class Kind : std::uint8_t { NoDaemon, Request, Closed, TimedOut } kind = Kind::Request;
  std::string text;  // the connect or request error's text
  // Closed and TimedOut: why no verdict came, for a "cannot reach the daemon (...)" line.
  std::string why() const;
};
// Connects to the broker and runs one ceremony request, waiting until the reply, the
// broker's end of the connection, or the cap.
using CeremonyCall = std::function<qel::Result<wire::msg::SealCeremonyReply, platform::IoError>(client::BrokerClient&)>;
qel::Result<wire::msg::SealCeremonyReply, CeremonyFailure> run_ceremony(const CeremonyCall& call);

}  // namespace seal
}  // namespace qel::cli
