// `qel subnet leave`: exit a subnet: drop its membership and trust material from this node.
#include "cli/commands/subnet/subnet_common.hpp"
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/commands/subnet/elevation.hpp"
#include "cli/commands/subnet/subnet_cmds.hpp"
#include "cli/core/output.hpp"
#include "cli/route/roster_snap.hpp"
#include "net/registry/registry_files.hpp"
#include "proto/oneline.hpp"
#include "store/identity/node_key.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SubnetLeave>& verb_form(std::type_identity<SubnetLeave>) {
  static const auto f = argparse::form<SubnetLeave>(
      argparse::cmd("leave")
          .about("Exit a subnet: drop its membership and trust material from this node")
          .more("Removes the subnet's seed, its trust rows, its serve-state, and its registry snapshot here. "
                "Gated behind OS elevation (membership exit destroys trust material). The remaining members "
                "still hold the old seed — rotate it there if this machine should not rejoin."),
      {
          Arg::pos("name", 1, &SubnetLeave::name).required().help("The held subnet to leave"),
      });
  return f;
}

int cmd_subnet_leave(const std::string& name) {
  if (auto stop = elevation_gate(mutation_elevation_line("leaving a subnet"))) return *stop;
  if (auto refused = refuse_damaged_subnet_store(true)) return *refused;
  // Under the store's lock: a seed the daemon adopts meanwhile is saved before the leave
  // or after it, never over it with the subnet still in.
  bool held = false;
  auto removed = store::subnet::modify([&](store::SubnetStore& subnets) -> store::subnet::Result<bool> {
    held = store::subnet::find_record(subnets, name) != nullptr;
    if (held) store::subnet::remove_record(subnets, name);
    return held;
  });
  if (!removed) {
    proto::oneline::emit("LEAVE_FAIL:" + name + ": " + removed.error().text());
    return 1;
  }
  if (!held) {
    proto::oneline::emit("NO_SUCH_SUBNET:" + name);
    return 2;
  }
  std::uint64_t dropped = 0;
  bool revoked = false;
  // Under the roster's lock, on what it holds now: the daemon's own writes stay.
  auto saved = store::roster::modify([&](store::RosterStore& roster) {
    dropped = 0;
    const auto own = store::identity::own_node_hex();
    revoked = own && roster.is_tombstoned(name, *own);
    std::erase_if(roster.members, [&](const store::RosterEntry& m) {
      bool gone = m.subnet == name;
      dropped += gone;
      return gone;
    });
    const auto stones = std::erase_if(roster.tombstones, [&](const store::Tombstone& t) { return t.subnet == name; });
    const auto back = std::erase_if(roster.readmissions, [&](const store::Readmission& a) { return a.subnet == name; });
    return dropped > 0 || stones > 0 || back > 0;
  });
  if (!saved) {
    give_home_to_owner();
    proto::oneline::emit("LEAVE_ROSTER_FAIL:" + name + ": " + saved.error() + " (membership already removed)");
    return 1;
  }
  (void)store::subnet_detachments::modify(
      [&](store::SubnetDetachments& detached) { return store::subnet_detachments::set_detached(detached, name, false); });
  {
    // A brain flushing meanwhile waits, then finds the subnet gone from the store.
    auto files = net::registry::lock_files(snapshot_dir());
    std::error_code ec;
    std::filesystem::remove(snapshot_dir() / (name + ".json"), ec);
  }
  give_home_to_owner();
  // A member revoked this node: the revoke rotates the seed there, at once or at the close
  // of its window, so there is nothing left to rotate.
  if (revoked)
    proto::oneline::emit("LEFT:" + name + " (seed removed, " + std::to_string(dropped) +
                         " roster member(s) dropped). This node was revoked from it; the revoke rotates the "
                         "members' seed, and this node comes back only by joining with a code a member shows after "
                         "that rotation.");
  else
    proto::oneline::emit("LEFT:" + name + " (seed removed, " + std::to_string(dropped) +
                         " roster member(s) dropped). The remaining members still hold the old seed — rotate it "
                         "there if this machine must not rejoin.");
  return 0;
}

int verb_run(const SubnetLeave& c, const Invocation&) { return cmd_subnet_leave(c.name); }

}  // namespace qel::cli
