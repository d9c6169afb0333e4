/*
 * Runs the commands that set this node's access posture and that give a session admin authority
 * over a subnet. Each command passes engine_room_gate before it goes on to its own work, and
 * posture changes go through access::modify. A subnet's mode is held both in the subnet record and
 * as a captured fallback in the access store, and access_refresh brings the two into line. It
 * needs an empowerment granted earlier to the same session by empower, which counts wrong codes in
 * a locked ledger file. A command returns 0 when it succeeds or finds nothing to change, and 1
 * after a refusal or failure.
 */
#include "cli/api/api_access.hpp"

#include <chrono>
#include <variant>

#include "cli/core/output.hpp"
#include "client/notif/notif_post.hpp"
#include "net/pairing/ntp.hpp"
#include "net/pairing/totp.hpp"
#include "platform/fs/flock.hpp"
#include "proto/oneline.hpp"
#include "store/context/engine_room.hpp"
#include "store/db/notif_store.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/access/access.hpp"
#include "store/access/access_changes.hpp"
#include "store/trust/empowerments.hpp"
#include "store/trust/epoch.hpp"
#include "store/trust/gate_ledger.hpp"
#include "store/identity/node_key.hpp"
#include "store/access/surfaces.hpp"
#include "store/trust/visibility.hpp"

namespace qel::cli::api {

namespace access = store::access;
namespace subnet = store::subnet;
using store::Mode;

namespace {

// Also the stem of the lock file's name: empower appends ".lock" to it, so a new name here moves
// both.
constexpr std::string_view kLedgerFile = "engine-room-empower-gate.json";
// One fixed key for every probe notice, whoever the caller and whichever the subnet, so repeated
// attempts leave one undismissed notice instead of a pile.
constexpr std::string_view kProbeKey = "qel-core:engine-room-probe";

std::string_view mode_word(Mode m) { return m == Mode::Open ? "open" : "closed"; }

// For results of a command that went through; refusals and failures go out as tagged lines through
// proto::oneline::emit.
void say(std::string_view line) { print_shown_line(line); }

// Built from the table itself, so the vocabulary shown in the ACCESS_UNKNOWN_SURFACE line follows
// the table when a surface is added.
std::string surface_list() {
  std::string out;
  for (const auto& s : access::CONTROL_SURFACES) {
    if (!out.empty()) out += ", ";
    out += s.name;
  }
  return out;
}

void degraded(const std::string& error) {
  proto::oneline::emit("ACCESS_DEGRADED: " + error);
  proto::oneline::emit("ACCESS_UNCHANGED: nothing was written");
}

// Milliseconds since the epoch; a clock before 1970 gives 0.
std::uint64_t wall_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Without the test, the cast would turn -1 into a number near 2^64, and the ledger would record
  // a time far in the future.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Load, change, save under the access store's lock. An unreadable store gives
// ACCESS_DEGRADED; any other failure the ACCESS_SAVE line with `save_prefix`.
bool change_access(const access::Change& change, const std::string& save_prefix) {
  // The callback returns false when it found nothing to change. That still counts as success here,
  // so callers learn what happened from a variable the callback sets, not from this result.
  auto r = access::modify(change);
  if (r) return true;
  if (r.error().kind == access::UpdateError::Kind::Unreadable) degraded(r.error().text);
  else proto::oneline::emit(save_prefix + r.error().text);
  return false;
}

}  // namespace

// The name is compared first, so another caller is turned away before any record is loaded or any
// authentication runs. The authentication result is kept until the record has been checked, so a
// node without an engine room answers EngineRoomAbsent even when the proof was accepted.
EngineRoomGate engine_room_gate(std::string_view caller, const CallerProof& proof) {
  if (caller != store::engine_room::id) return EngineRoomGate::NotEngineRoom;
  auto record = store::engine_room::load();
  // Authentication runs even without a record: it may re-pin the perch.
  auto auth = authenticate_caller(caller, proof);
  if (!record) return EngineRoomGate::EngineRoomAbsent;
  switch (auth) {
    case AuthOutcome::Accepted: return EngineRoomGate::Admitted;
    case AuthOutcome::NoEndpoint: return EngineRoomGate::NoEndpoint;
    case AuthOutcome::Refused: break;
  }
  return EngineRoomGate::Refused;
}

// Prints nothing for Admitted. The callers return 1 themselves after this, since it only words the
// verdict.
void refuse_engine_room_gate(EngineRoomGate outcome, std::string_view caller) {
  const std::string c(caller);
  switch (outcome) {
    case EngineRoomGate::Admitted: return;
    case EngineRoomGate::NotEngineRoom:
      proto::oneline::emit("ENGINE_ROOM_ONLY:" + c +
                     " — this command sets access posture, and only this node's engine room may run it. Nothing was "
                     "read or changed.");
      return;
    case EngineRoomGate::EngineRoomAbsent:
      proto::oneline::emit(
          "ENGINE_ROOM_ABSENT: this node has no engine room yet. It is created by the engine-room ceremony, which is "
          "also the only way to re-home one. Nothing was read or changed.");
      return;
    case EngineRoomGate::NoEndpoint:
      proto::oneline::emit("NO_ENDPOINT:" + c +
                     " has no perch to authenticate against — the engine room is not online. Nothing was read or "
                     "changed.");
      return;
    case EngineRoomGate::Refused:
      proto::oneline::emit("AUTH_REFUSED:" + c + " (need --token or matching --session-id). Nothing was read or changed.");
      return;
  }
}

// A missing record and an empty id both give nullopt, so callers need one test and never look up
// or grant empowerments under an empty session id.
std::optional<std::string> caller_session_id(std::string_view caller) {
  auto rec = store::info_json::read(store::perch::endpoint_dir(caller));
  if (!rec || rec->session_id.empty()) return std::nullopt;
  return rec->session_id;
}

// Two wordings are needed because a surface that is open by default goes back to open when unset,
// while the others fall back to the node's default posture.
std::string describe_surface_unset(std::string_view surface) {
  const std::string s(surface);
  if (access::surface_default_open(surface))
    return "this node no longer sets its own " + s + " posture — " + s +
           " is on by default, so it is on again unless a deny names it";
  return "this node no longer sets its own " + s + " posture — this node's default posture governs it again";
}

std::string subnet_error_text(const subnet::SubnetStoreError& e) { return e.text(); }

// Compares inside the modify callback, so the test and the write see the same store. With Open
// held and Open asked for it returns false; with Closed or nothing held it sets Open and returns
// true. Both kinds of store error come back as plain text, so the caller words the line and no
// ACCESS_DEGRADED is printed.
qel::Result<bool, std::string> refresh_captured_mode(std::string_view name, Mode mode) {
  bool changed = false;
  auto r = access::modify([&](store::AccessStore& s) -> qel::Result<bool, std::string> {
    auto held = access::captured_subnet_mode(s, name);
    if (held && *held == mode) return false;
    access::set_captured_subnet_mode(s, name, mode);
    changed = true;
    return true;
  });
  if (!r) return std::unexpected(r.error().text);
  return changed;
}

int access_node_mode(std::string_view caller, bool closed, const CallerProof& proof) {
  if (auto gate = engine_room_gate(caller, proof); gate != EngineRoomGate::Admitted) {
    refuse_engine_room_gate(gate, caller);
    return 1;
  }
  const Mode mode = closed ? Mode::Closed : Mode::Open;
  // Written even when the mode is already the one asked for.
  bool ok = change_access(
      [&](store::AccessStore& s) -> qel::Result<bool, std::string> {
        // Sets only the node-wide value; this callback does not go through the per-surface
        // setters.
        s.node.modes.all = mode;
        return true;
      },
      "ACCESS_SAVE:node: ");
  // change_access has already printed the reason, so a second line here would report the same
  // failure twice.
  if (!ok) return 1;
  say("this node's default posture is now " + std::string(mode_word(mode)));
  return 0;
}

// Mode 2 removes the node's own setting, 1 closes the surface, and every other value opens it, so
// callers must pass only 0, 1 or 2.
int access_node_surface_mode(std::string_view caller, std::string_view typed, int mode,
                             const CallerProof& proof) {
  if (auto gate = engine_room_gate(caller, proof); gate != EngineRoomGate::Admitted) {
    refuse_engine_room_gate(gate, caller);
    return 1;
  }
  // From here on the canonical name is used for the store, the messages and the save prefix; the
  // typed spelling appears only in the refusal.
  auto canonical = access::canonical_surface_name(typed);
  if (!canonical) {
    proto::oneline::emit("ACCESS_UNKNOWN_SURFACE:" + std::string(typed) +
                   " is not a control surface. The vocabulary is: " + surface_list() + ". Nothing was changed.");
    return 1;
  }
  const std::string& surface = *canonical;
  const std::string save_prefix = "ACCESS_SAVE:node:" + surface + ": ";
  if (mode == 2) {
    bool removed = false;
    bool ok = change_access(
        [&](store::AccessStore& s) -> qel::Result<bool, std::string> {
          // `removed` serves twice: it tells modify whether anything changed, and after the save
          // it picks the message. It is read only once change_access has succeeded.
          removed = access::unset_node_surface_mode(s, surface);
          return removed;
        },
        save_prefix);
    if (!ok) return 1;
    if (!removed) say("already current: this node sets no " + surface + " posture of its own");
    else say(describe_surface_unset(surface));
    return 0;
  }
  const Mode want = mode == 1 ? Mode::Closed : Mode::Open;
  bool current = false;
  bool ok = change_access(
      [&](store::AccessStore& s) -> qel::Result<bool, std::string> {
        // The comparison is made on the store as loaded under the lock, so "already current"
        // describes what is stored and not an earlier read.
        current = access::node_surface_mode(s, surface) == want;
        if (current) return false;
        access::set_node_surface_mode(s, surface, want);
        return true;
      },
      save_prefix);
  if (!ok) return 1;
  if (current) say("already current: this node's " + surface + " posture is " + std::string(mode_word(want)));
  else say("this node's " + surface + " posture is now " + std::string(mode_word(want)) +
           "; every other surface is unchanged");
  return 0;
}

int access_refresh(std::string_view caller, std::string_view name, const CallerProof& proof) {
  if (auto gate = engine_room_gate(caller, proof); gate != EngineRoomGate::Admitted) {
    refuse_engine_room_gate(gate, caller);
    return 1;
  }
  const std::string sub(name);
  auto session = caller_session_id(caller);
  if (!session) {
    proto::oneline::emit("NO_SESSION:" + std::string(caller) + " has no session recorded. Nothing was changed.");
    return 1;
  }
  // The empowerment is looked up under the caller's recorded session id, the same key empower
  // grants under. A new session id therefore needs the admin code again.
  if (!store::empowerments::load(*session).contains(name)) {
    proto::oneline::emit("NOT_EMPOWERED:" + sub +
                   " — refreshing a subnet's captured posture needs that subnet's admin code first. Nothing was "
                   "changed.");
    return 1;
  }
  auto subnets = subnet::load_store();
  const auto* rec = subnet::find_record(subnets, name);
  if (!rec) {
    proto::oneline::emit("NO_SUBNET:" + sub + " — this node is not a member. Nothing was changed.");
    return 1;
  }
  // `declared` is the mode last seen in the subnet's declaration, and `held` the one this node has
  // adopted. Either can be absent.
  const std::optional<Mode> declared = rec->declared_seen ? std::optional(rec->declared_seen->mode) : std::nullopt;
  const std::optional<Mode> held = rec->mode;
  if (!declared && !held) {
    say(sub + " declares no control-surface posture — nothing to adopt");
    return 0;
  }
  // An absent `held` differs from any declared mode, so a first declaration is adopted too. For
  // example, declared Closed with held Open or nothing goes in here; declared Closed with held
  // Closed does not.
  if (declared && declared != held) {
    // The access store is written first because it is what gets enforced. If the subnet store then
    // fails, the declaration still reads as pending, and a second run finds the fallback already
    // right and only retries the adoption.
    if (auto r = refresh_captured_mode(name, *declared); !r) {
      proto::oneline::emit("ACCESS_SAVE:" + sub + ": " + r.error());
      return 1;
    }
    auto adopted = subnet::modify([&](store::SubnetStore& s) -> subnet::Result<bool> {
      if (auto a = subnet::adopt_declared_mode(s, name); !a) return std::unexpected(a.error());
      return true;
    });
    if (!adopted) {
      proto::oneline::emit("SUBNET_SAVE:" + sub + ": " + subnet_error_text(adopted.error()) +
                     " — the new posture IS enforced; the declaration will still read as pending until this is "
                     "fixed.");
      return 1;
    }
    say("adopted: this node now falls back to " + std::string(mode_word(*declared)) + " for " + sub +
        "; the rules you set here are unchanged");
    return 0;
  }
  // `held` has a value here: either nothing is declared and the test for both being absent has
  // passed, or the declared mode equals it. The call still matters, because the captured fallback
  // may differ from the subnet record.
  auto r = refresh_captured_mode(name, *held);
  if (!r) {
    proto::oneline::emit("ACCESS_SAVE:" + sub + ": " + r.error());
    return 1;
  }
  const std::string line = "already current: " + sub + " is " + std::string(mode_word(*held));
  // True means the fallback had drifted from the record and has just been rewritten, which the
  // longer line reports.
  say(*r ? line + " — this node's fallback now matches it" : line);
  return 0;
}

qel::Result<void, std::string> post_engine_room_notice(std::string_view name, std::string_view body, bool node_scope,
                                                       const std::optional<std::string>& coalesce_key) {
  return client::notif::post_engine_room_notice(name, body, node_scope, coalesce_key);
}

// Passes no coalesce key, so a later alarm does not replace this one. If posting fails, the whole
// body goes into the output line, so the warning is still seen.
void raise_brute_force_notice(std::string_view name, std::uint32_t failures) {
  const std::string body = std::to_string(failures) + " wrong admin codes have been presented for subnet " +
                           std::string(name) +
                           " at this node's engine room. If that was not you, someone is guessing them.";
  if (auto r = post_engine_room_notice(name, body, false, std::nullopt); !r)
    proto::oneline::emit("EMPOWER_BRUTE_FORCE_UNRAISED:" + std::string(name) + ": " + r.error() + " — " + body);
}

namespace {

// Any gate other than NotEngineRoom gets the second wording, so call it only for NotEngineRoom and
// Refused, as empower does. The notice is node-scoped, since the caller is the concern and not one
// subnet.
void raise_probe_notice(EngineRoomGate gate, std::string_view caller, std::string_view name) {
  const std::string subject = gate == EngineRoomGate::NotEngineRoom
                                  ? "'" + std::string(caller) + "', which is not this node's engine room,"
                                  : std::string("a caller claiming to be this node's engine room, without its proof,");
  const std::string body = subject + " tried to take admin authority over subnet " + std::string(name) +
                           " at this node's engine room. The attempt was refused. If that was not you, an agent on "
                           "this machine is reaching for governance it does not have.";
  if (auto r = post_engine_room_notice(name, body, true, std::string(kProbeKey)); !r)
    proto::oneline::emit("ENGINE_ROOM_PROBE_UNRAISED:" + std::string(caller) + ": " + r.error() + " — " + body);
}

}  // namespace

int empower(std::string_view caller, std::string_view name, std::string_view admin_code, const CallerProof& proof) {
  const std::string sub(name);
  auto gate = engine_room_gate(caller, proof);
  // Only a wrong caller or a failed proof counts as a probe. An absent or offline engine room is a
  // state of the node, so it gets its refusal line but no notice.
  if (gate == EngineRoomGate::NotEngineRoom || gate == EngineRoomGate::Refused) raise_probe_notice(gate, caller, name);
  if (gate != EngineRoomGate::Admitted) {
    refuse_engine_room_gate(gate, caller);
    return 1;
  }
  auto subnets = subnet::load_store();
  const auto* rec = subnet::find_record(subnets, name);
  if (!rec) {
    proto::oneline::emit("NO_SUBNET:" + sub +
                   " — this node is not a member of that subnet, so there is no admin key here to verify against. "
                   "Nothing was changed.");
    return 1;
  }
  // The seed is needed before the ledger is touched: with no key to check against, an attempt must
  // not count as a wrong code.
  auto seed = rec->admin_seed();
  if (!seed) {
    proto::oneline::emit("NO_ADMIN_KEY:" + sub +
                   " was created before subnets had an admin key, so it has no admin authority to grant. Re-minting "
                   "the subnet is the only way to give it one. Nothing was changed.");
    return 1;
  }

  const auto trust = store::perch::trust_dir();
  const auto ledger_path = trust / kLedgerFile;
  // Returns the exit code, so each failing step can print and leave in one statement.
  auto unwritable = [](const std::string& error) {
    proto::oneline::emit("EMPOWER_LEDGER_UNWRITABLE: " + error + ". Nothing was changed.");
    return 1;
  };
  // Read, decide and write as one step, so that concurrent wrong codes all count.
  std::error_code ec;
  // The error code is not looked at: if the directory is missing, taking the lock inside it fails
  // and reports the problem.
  std::filesystem::create_directories(trust, ec);
  // Without the lock, two wrong codes arriving together could both read 3 failures and both write
  // 4, losing one.
  auto lock = platform::FileLock::acquire(trust / (std::string(kLedgerFile) + ".lock"), platform::FileLock::Mode::Exclusive);
  if (!lock) return unwritable(lock.error().text);
  // The file is not split by subnet, so wrong codes for different subnets add to the same count.
  auto ledger = store::engine_room::read_gate_from(ledger_path);
  const std::uint64_t now_ms = wall_ms();
  // The code is checked against the ceremony clock, while the back-off uses the wall clock in
  // milliseconds. The result is only an input; gate_decision has the last word.
  const bool valid = net::totp::verify_code(*seed, admin_code, net::ntp::ceremony_now());
  auto decision = store::engine_room::gate_decision(ledger, now_ms,
                                                    valid ? store::GateAttempt::ValidCode : store::GateAttempt::WrongCode);
  // Admit clears the count and RecordFailure stores the new one with its time. On Wait neither
  // branch runs, so a throttled attempt leaves the count and the last failure time as they were.
  if (std::holds_alternative<store::gate::Admit>(decision)) {
    ledger = store::GateLedger{};
  } else if (const auto* f = std::get_if<store::gate::RecordFailure>(&decision)) {
    ledger.failures = f->failures;
    ledger.last_failure_ms = now_ms;
  }
  // Written before the decision is acted on, so even a right code is refused when the ledger
  // cannot be saved.
  if (auto w = store::engine_room::write_gate_to(ledger, ledger_path); !w) return unwritable(w.error());
  // Released here so that posting a notice or saving the grant does not hold up another attempt.
  lock->release();

  if (const auto* f = std::get_if<store::gate::RecordFailure>(&decision)) {
    proto::oneline::emit("EMPOWER_REFUSED:" + sub + " — that is not this subnet's current admin code (attempt " +
                   std::to_string(f->failures) + "). Nothing was changed.");
    if (f->alarm) raise_brute_force_notice(name, f->failures);
    return 1;
  }
  if (const auto* w = std::get_if<store::gate::Wait>(&decision)) {
    // Rounds up to whole seconds, so the wait is not understated: 1 ms gives 1, 1000 ms gives 1
    // and 1001 ms gives 2.
    proto::oneline::emit("EMPOWER_THROTTLED: too many wrong admin codes — try again in " +
                   std::to_string((w->remaining_ms + 999) / 1000) +
                   "s. This attempt was not counted against the limit. Nothing was changed.");
    return 1;
  }
  // Only an admitted code gets this far, and it has already cleared the ledger, so a missing
  // session stops the grant but not the reset.
  auto session = caller_session_id(caller);
  if (!session) {
    proto::oneline::emit("NO_SESSION:" + std::string(caller) +
                   " has no session recorded, and an empowerment lasts exactly one session — there is nothing for it "
                   "to live in. Nothing was changed.");
    return 1;
  }
  if (auto g = store::empowerments::grant(*session, name); !g) {
    proto::oneline::emit("EMPOWER_SAVE:" + sub + ": " + g.error().text);
    return 1;
  }
  (void)store::empowerments::revoke_other_seats(*session);
  say("empowered over " + sub + " — until this session ends or the controller detaches");
  return 0;
}

}  // namespace qel::cli::api
