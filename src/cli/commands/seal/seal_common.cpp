#include "cli/commands/seal/seal_common.hpp"

#include <cstdio>

#include "cli/core/output.hpp"
#include "client/brain_client.hpp"
#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "platform/clock.hpp"
#include "proto/addr.hpp"
#include "proto/oneline.hpp"
#include "store/iolog/dispatchlog.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "wire/codec/unicode_upper.hpp"

namespace qel::cli::seal {

SubnetSet member_subnets(const SnapshotSet& snapshots, std::string_view endpoint) {
  SubnetSet out;
  for (const auto& [subnet, snap] : snapshots) {
    auto it = snap.by_id.find(std::string(endpoint));
    if (it != snap.by_id.end() && !it->second.empty()) out.insert(subnet);
  }
  return out;
}

std::optional<std::string> anchor_subnet(std::string_view endpoint) {
  if (!proto::addr::check_endpoint_id(endpoint)) return std::nullopt;
  auto info = store::info_json::read(store::perch::endpoint_dir(endpoint));
  if (!info || !info->home_subnet) return std::nullopt;
  return info->home_subnet;
}

qel::Result<std::string, SubnetRefusal> resolve_binding_subnet(const std::optional<std::string>& explicit_subnet,
                                                               const std::optional<std::string>& anchor,
                                                               const SubnetSet& minter_subnets,
                                                               const std::optional<SubnetSet>& destination_subnets) {
  if (explicit_subnet) {
    if (!minter_subnets.contains(*explicit_subnet)) return std::unexpected(NotMinterMember{*explicit_subnet});
    // A seal bound where the receiver's nodes hold no material could never be checked there.
    if (destination_subnets && !destination_subnets->contains(*explicit_subnet)) return std::unexpected(NoShared{});
    return *explicit_subnet;
  }
  if (destination_subnets) {
    if (anchor && destination_subnets->contains(*anchor)) return *anchor;
    for (const auto& s : minter_subnets)
      if (destination_subnets->contains(s)) return s;
    return std::unexpected(NoShared{});
  }
  if (anchor) return *anchor;
  return std::unexpected(NoAnchor{});
}

std::string subnet_refusal_text(const SubnetRefusal& r) {
  if (std::holds_alternative<NoAnchor>(r))
    return "SEAL_NO_ANCHOR_SUBNET: the minter endpoint has no anchor subnet on record — pass --subnet <name>";
  if (std::holds_alternative<NoShared>(r))
    return "SEAL_NO_SHARED_SUBNET: the minter and the destination share no subnet — a seal bound to a subnet the "
           "receiver's nodes cannot verify in would be a citation they structurally cannot check. Nothing was minted, "
           "nothing was sent.";
  return "SEAL_SUBNET_NOT_MINTER_MEMBER:" + std::get<NotMinterMember>(r).subnet +
         ": the minter endpoint is not a member of that subnet, so no ceremony code could ever verify in it";
}

CommandOutput mint_reply_output(const wire::msg::SealCeremonyReply& reply) {
  if (reply.outcome == wire::msg::seal_admitted) {
    if (reply.token) return {*reply.token, 0, {}};
    return {{}, 1,
            "SEAL_MINT_NO_TOKEN: the ceremony admitted but the reply carried no token — nothing citable was returned"};
  }
  if (!reply.detail.empty()) return {{}, 1, reply.detail};
  return {{}, 1, "SEAL_MINT_" + wire::unicode_upper::to_upper(reply.outcome)};
}

CommandOutput enroll_reply_output(const wire::msg::SealCeremonyReply& reply) {
  if (reply.outcome == wire::msg::seal_admitted) return {reply.detail, 0, {}};
  if (!reply.detail.empty()) return {{}, 1, reply.detail};
  return {{}, 1, "SEAL_ENROLL_" + wire::unicode_upper::to_upper(reply.outcome)};
}

int print_output(const CommandOutput& out) {
  if (!out.stdout_text.empty()) print_stdout(out.stdout_text + "\n");
  if (!out.stderr_text.empty()) proto::oneline::emit(out.stderr_text);
  flush_standard_streams();
  return out.code;
}

void record_dispatch(std::string_view minter, bool minted, std::string_view reason) {
  if (auto ok = proto::addr::check_endpoint_id(minter); !ok) {
    proto::oneline::emit("DISPATCH_RESULTS_WARN:" + std::string(minter) + ": not an endpoint id, so it has no directory");
    return;
  }
  store::DispatchResult row;
  row.from = std::string(minter);
  if (minted) row.status = store::DispatchStatus::SealMinted{};
  else row.status = store::DispatchStatus::SealRefused{std::string(reason)};
  row.at_ms = platform::clock::now_ms();
  if (auto r = store::dispatchlog::append_results(store::perch::endpoint_dir(minter), {row}); !r)
    proto::oneline::emit("DISPATCH_RESULTS_WARN:" + std::string(minter) + ": " + r.error());
}

SnapshotSet registry_snapshots() { return read_roster_snapshots(snapshot_dir()); }

void ensure_daemon_or_warn() {
  if (auto r = client::ensure_running(); !r) proto::oneline::emit("DAEMON_START_WARN: " + r.error());
}

std::string CeremonyFailure::why() const {
  if (kind == Kind::TimedOut)
    return "no ceremony verdict within " + std::to_string(kCeremonyWaitCap.count()) + " minutes";
  if (kind == Kind::Closed) return "the daemon closed the connection before the ceremony ended: " + text;
  return text;
}

qel::Result<wire::msg::SealCeremonyReply, CeremonyFailure> run_ceremony(const CeremonyCall& call) {
  auto b = client::BrokerClient::cold_start_pump(client::broker_socket_name(), platform::clock::now_ms(),
                                          std::chrono::duration_cast<std::chrono::nanoseconds>(kCeremonyWaitCap), true);
  if (!b) return std::unexpected(CeremonyFailure{CeremonyFailure::Kind::NoDaemon, b.error().text});
  auto r = call(*b);
  if (r) return std::move(*r);
  using platform::IoKind;
  if (r.error().kind == IoKind::TimedOut)
    return std::unexpected(CeremonyFailure{CeremonyFailure::Kind::TimedOut, r.error().text});
  switch (r.error().kind) {
    case IoKind::UnexpectedEof:
    case IoKind::ConnectionReset:
    case IoKind::ConnectionAborted:
    case IoKind::BrokenPipe:
    case IoKind::NotConnected:
      return std::unexpected(CeremonyFailure{CeremonyFailure::Kind::Closed, r.error().text});
    default:
      break;
  }
  return std::unexpected(CeremonyFailure{CeremonyFailure::Kind::Request, r.error().text});
}

}  // namespace qel::cli::seal
