// `qel subnet revoke`: revoke node(s) fleet-wide and rotate the subnet seed.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "cli/attach/attach_prompt.hpp"
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/commands/subnet/elevation.hpp"
#include "cli/commands/subnet/subnet_cmds.hpp"
#include "cli/commands/subnet/subnet_code.hpp"
#include "cli/core/node_labels.hpp"
#include "cli/core/output.hpp"
#include "cli/route/roster_snap.hpp"
#include "client/rest/rest_state.hpp"
#include "platform/test_window.hpp"
#include "platform/clock.hpp"
#include "proto/oneline.hpp"
#include "proto/totp.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/rotation.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SubnetRevoke>& verb_form(std::type_identity<SubnetRevoke>) {
  static const auto f = argparse::form<SubnetRevoke>(
      argparse::cmd("revoke")
          .about("Revoke node(s) fleet-wide and rotate the subnet seed")
          .more("The real revocation (vs `prune`'s local cleanup): writes a PROPAGATING roster tombstone now — "
                "so every member drops the node within a roster round — then schedules one seed rotation at "
                "the close of a coalescing window (default 1h); further revokes in the window join the same "
                "rotation (one epoch bump). Benign offliners auto-heal across the rotation (re-seed grace); "
                "the revoked node is locked out and must re-pair. Each target is a pubkey hex, an unambiguous "
                "prefix, or a label. Gated behind OS elevation."),
      {
          Arg::pos("nodes", 1, &SubnetRevoke::nodes)
              .multi()
              .required()
              .help("The identities to revoke: pubkey hex, unambiguous prefix, or label"),
          Arg::flag("force_rotate_seed", &SubnetRevoke::force_rotate_seed)
              .help("Rotate the seed immediately instead of at the window's close — the compromised-node path (a "
                    "member offline meanwhile takes the new seed by itself when it comes back, unless the seeds rotate "
                    "again first)"),
      });
  return f;
}

namespace {

constexpr std::uint64_t rotation_window_ms = 3'600'000;

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

// The targets that name exactly one other member, each once, in the order given.
std::vector<std::string> resolve_targets(const std::vector<std::string>& targets, const store::RosterStore& rs) {
  const auto own = store::identity::own_node_hex();
  std::vector<std::string> out;
  for (const auto& t : targets) {
    auto matches = matching_identities(rs.members, t);
    if (matches.empty()) {
      proto::oneline::emit("NO_MATCH:" + t + " — no member identity matches (hex, prefix, or label)");
      continue;
    }
    if (matches.size() > 1) {
      std::vector<std::string> shown;
      for (const auto& m : matches) shown.push_back(short_node_label(m));
      proto::oneline::emit("AMBIGUOUS:" + t + " — several identities match: " + listed(shown) + " (use a longer prefix)");
      continue;
    }
    if (own && *own == matches.front()) {
      proto::oneline::emit("OWN_IDENTITY:" + t + " — revoke removes OTHER nodes; use `qel subnet leave` to exit a subnet");
      continue;
    }
    if (std::find(out.begin(), out.end(), matches.front()) == out.end()) out.push_back(matches.front());
  }
  return out;
}

// What the admin gate did about the replacement admin key, for the verdict's words.
enum class AdminKey : std::uint8_t { None, Captured, Parked };

// The subnet's current admin code, typed at the terminal, then the capture of the
// replacement admin key — unless a revoke earlier in the window parked one, which is not
// shown again. None when the gate passed (`captured` set, or left empty for a subnet
// without an admin key); else the exit code.
std::optional<int> admin_gate(const std::string& subnet, const store::SubnetStore& subnets,
                              const store::RotationPending& pending, std::optional<store::Seed>& captured,
                              AdminKey& key) {
  const auto* rec = store::subnet::find_record(subnets, subnet);
  const auto admin = rec ? rec->admin_seed() : std::nullopt;
  if (!admin) {
    proto::oneline::emit("REVOKE_NO_ADMIN_KEY:" + subnet +
                   " — this subnet predates the two-key model, so there is no admin authority to prove or to "
                   "rotate; proceeding on elevation alone.");
    return std::nullopt;
  }
  if (::isatty(0) != 1) {
    proto::oneline::emit("REVOKE_REQUIRES_ADMIN_PROOF:" + subnet +
                   " — eviction requires typing the subnet's current ADMIN code (and then capturing the replacement "
                   "key), which needs an interactive terminal. Nothing was changed.");
    return 1;
  }
  bool passed = false;
  for (int attempt = 1; attempt <= 3 && !passed; ++attempt) {
    auto r = rc::prompt_in_raw_mode("current ADMIN code for '" + subnet +
                                    "' (eviction requires the admin key; Esc cancels): ");
    if (auto* f = std::get_if<rc::PromptFailed>(&r)) {
      proto::oneline::emit("REVOKE_ADMIN_PROOF_UNAVAILABLE:" + subnet + ": " + f->text + ". Nothing was changed.");
      return 1;
    }
    if (std::holds_alternative<rc::PromptCancelled>(r)) {
      proto::oneline::emit("REVOKE_CANCELLED:" + subnet + " — the admin gate was not passed; nothing was changed.");
      return 1;
    }
    const auto& code = std::get<rc::PromptDone>(r).line;
    passed = proto::totp::code_in_window(*admin, code, platform::clock::now_ms() / 1000);
    if (!passed)
      proto::oneline::emit("wrong code (attempt " + std::to_string(attempt) +
                     "/3) — the ADMIN entry's current code, not the member one");
  }
  if (!passed) {
    proto::oneline::emit("REVOKE_ADMIN_PROOF_FAILED:" + subnet + " — three wrong codes; nothing was changed.");
    return 1;
  }
  // A revoke earlier in the window parked the key that is adopted at its close, and it
  // was captured then: showing it again would add a second, identical authenticator entry.
  if (auto parked = store::rotation::pending_admin_seed(pending, subnet)) {
    proto::oneline::emit("REVOKE_ADMIN_KEY_PARKED:" + subnet +
                         " — the replacement admin key was shown and captured by the revoke earlier in this window; "
                         "it stays parked for the rotation and is not shown again.");
    captured = *parked;
    key = AdminKey::Parked;
    return std::nullopt;
  }
  const auto seed = store::subnet::new_seed();
  if (auto refused = prove_admin_capture(subnet, seed, "rotation")) {
    proto::oneline::emit(*refused);
    return 1;
  }
  captured = seed;
  if (key != AdminKey::Parked) key = AdminKey::Captured;
  return std::nullopt;
}

// Tests stand in the forced rotation's windows here: with QEL_TEST_REVOKE_WINDOW=P set,
// the revoke writes the stage to P.<stage>.in and goes on once P.<stage>.go exists
// (after two minutes at most).
void revoke_window(std::string_view stage) { platform::hold_test_window("QEL_TEST_REVOKE_WINDOW", stage, stage); }

}  // namespace

int cmd_subnet_revoke(const std::vector<std::string>& targets, bool force) {
  if (auto stop = elevation_gate(mutation_elevation_line("revoking a node and rotating the seed"))) return *stop;
  auto rs = store::roster::load();
  const auto resolved = resolve_targets(targets, rs);
  if (resolved.empty()) {
    proto::oneline::emit("NOTHING_REVOKED — no target resolved to a member identity");
    return 1;
  }
  std::map<std::string, std::vector<std::string>> affected;
  for (const auto& id : resolved)
    for (const auto& m : rs.members)
      if (m.pubkey_hex == id) {
        auto& ids = affected[m.subnet];
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      }

  const auto subnets = store::subnet::load_store();
  const auto pending_now = store::rotation::load();
  std::vector<std::pair<std::string, store::Seed>> captured;
  AdminKey admin_key = AdminKey::None;
  for (const auto& [subnet, ids] : affected) {
    std::optional<store::Seed> seed;
    if (auto code = admin_gate(subnet, subnets, pending_now, seed, admin_key)) return *code;
    if (seed) captured.emplace_back(subnet, *seed);
  }

  const std::uint64_t now = platform::clock::now_ms();
  const std::uint64_t due = force ? now : now + rotation_window_ms;
  auto scheduled = store::rotation::modify([&](store::RotationPending& p) {
    for (const auto& [subnet, ids] : affected) store::rotation::schedule(p, subnet, ids, due);
    for (const auto& [subnet, seed] : captured) store::rotation::set_pending_admin(p, subnet, seed);
    return true;
  });
  if (!scheduled) {
    give_home_to_owner();
    proto::oneline::emit("REVOKE_FAIL: rotation schedule: " + scheduled.error().text + " (nothing was changed)");
    return 1;
  }

  // Under the roster's lock: the daemon rewrites the roster as it merges what peers send,
  // and a tombstone saved over a copy read earlier would be lost to its next write.
  // Each dated by the subnet's seed epoch: only a pairing under a newer one lets the
  // node back in. A node revoked before is removed anew: what let it back in since
  // gives way to this.
  const std::string stamp = std::to_string(now / 1000);
  auto saved = store::roster::modify([&](store::RosterStore& live) {
    // The epochs as they are now: a rotation may have come while the admin code was asked.
    const auto held_now = store::subnet::load_store();
    for (const auto& [subnet, ids] : affected) {
      const auto* rec = store::subnet::find_record(held_now, subnet);
      for (const auto& id : ids) live.revoke(subnet, id, stamp, rec ? rec->epoch : 0);
    }
    return true;
  });
  if (!saved) {
    give_home_to_owner();
    proto::oneline::emit("REVOKE_FAIL: roster: " + saved.error() + " (rotation schedule already written)");
    return 1;
  }
  (void)prune_snapshot_files(resolved);

  std::vector<std::string> names;
  for (const auto& [subnet, ids] : affected) names.push_back(subnet);
  const std::string count = std::to_string(resolved.size());
  if (!force) {
    give_home_to_owner();
    const char* parked = admin_key == AdminKey::Captured ? "; the new admin key you just captured is parked and adopted "
                                                           "at the close"
                         : admin_key == AdminKey::Parked ? "; the admin key captured earlier in this window stays "
                                                           "parked and is adopted at the close"
                                                         : "";
    proto::oneline::emit("REVOKED:" + count + " node(s); rotation of BOTH seeds scheduled for [" + listed(names) +
                   "] within ~1h (revokes in the window coalesce to one bump" + parked +
                   "). Their keys are shut out fleet-wide at once, but the seed those machines hold still admits a "
                   "new key until the rotation: for a lost or untrusted machine, use --force-rotate-seed to rotate "
                   "now. Benign offliners auto-heal across the rotation; revoked nodes must re-pair after it, with "
                   "a member's code.");
    return 0;
  }

  revoke_window("scheduled");
  // The brain rotates what is due too: whichever of us comes first rotates, once.
  auto done = store::rotation::rotate_due(store::perch::rotation_pending_path(), store::perch::subnet_store_path(),
                                          platform::clock::now_ms(), names);
  if (!done) {
    give_home_to_owner();
    proto::oneline::emit("REVOKE_FAIL: seed rotation: " + done.error() + " (tombstones already written)");
    return 1;
  }
  revoke_window("rotated");
  std::vector<std::string> rotated;
  const auto held = store::subnet::load_store();
  for (const auto& name : names) {
    auto here = std::find_if(done->begin(), done->end(), [&](const auto& r) { return r.subnet == name; });
    // Not among them: no longer pending, so the brain's pass came first.
    if (here == done->end() ? store::subnet::find_record(held, name) != nullptr : here->epoch.has_value())
      rotated.push_back(name);
  }
  give_home_to_owner();
  const char* admin = admin_key == AdminKey::Captured ? " (admin key = the one you just captured)"
                      : admin_key == AdminKey::Parked ? " (admin key = the one captured earlier in this window)"
                                                      : "";
  // A member offline now still proves with the seed kept as the previous one, and its
  // catch-up hands it the new seed: only a further rotation before it comes back strands it.
  proto::oneline::emit("REVOKED:" + count + " node(s); BOTH seeds rotated NOW for [" + listed(rotated) + "]" + admin +
                       ". Revoked nodes are locked out and must re-pair; a member that was offline during this "
                       "rotation takes the new seed by itself within about 10 s of coming back (its catch-up with a "
                       "member), unless the seeds rotate again before then.");
  return 0;
}

int verb_run(const SubnetRevoke& c, const Invocation&) { return cmd_subnet_revoke(c.nodes, c.force_rotate_seed); }

}  // namespace qel::cli
