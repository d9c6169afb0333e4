/*
 * Brings the daemon online, saves a freshly minted subnet, and words the refusals and failures of
 * the subnet commands. Functions that end in `_text` or `_line` only build strings; the printing
 * is left to their callers or to the functions here that emit through oneline. Saving runs in a
 * fixed order: the subnet store first, then the captured mode, then the home subnets, because the
 * later steps describe a subnet that must already be held.
 */
#include "cli/commands/subnet/subnet_common.hpp"

#include <chrono>
#include <thread>

#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/core/output.hpp"
#include "cli/route/broker_helpers.hpp"
#include "cli/route/daemon_ensure.hpp"
#include "client/brain_requests.hpp"
#include "client/daemon_control.hpp"
#include "net/pairing/meet_server.hpp"
#include "platform/clock.hpp"
#include "proto/oneline.hpp"
#include "proto/totp.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/access/access.hpp"
#include "store/access/access_changes.hpp"
#include "store/trust/inbound.hpp"
#include "store/trust/subnet.hpp"
#include "cli/core/display_rows.hpp"
#include "store/access/surfaces.hpp"
#include "store/trust/visibility.hpp"

namespace qel::cli {

namespace {

// Outside text kept to one line.
std::string flat(std::string_view text) {
  std::string s = escape_one_line(text);
  // Callers go on writing after this text, so a line feed at its end would split their message.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

std::uint64_t unix_now_secs() { return platform::clock::now_ms() / 1000; }

std::string subnets_joined_text(const store::SubnetStore& store, const store::SubnetDetachments& detached,
                                bool connected) {
  // The line character takes several bytes in UTF-8, so it is appended as a string n times;
  // std::string(n, c) could not hold it.
  auto rule = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\u2500";
    return s + "\n";
  };
  std::string out = "qel subnets joined\n" + rule(18);
  if (store.subnets.empty()) out += "  (none)\n";
  for (const auto& [name, label] : subnet_attachment_labels(store, detached, connected))
    out += "  " + name + ": " + label + "\n";
  return out + rule(40);
}

// A value is the exit code the command should return with at once; none means it may go on.
// `writes` only adds the line that tells the user nothing was changed.
std::optional<int> refuse_damaged_subnet_store(bool writes) {
  auto damage = store::subnet::store_damage();
  if (!damage) return std::nullopt;
  proto::oneline::emit("SUBNET_DEGRADED: " + *damage);
  if (writes) proto::oneline::emit("SUBNET_UNCHANGED: nothing was written");
  return 1;
}

int wait_daemon_online() {
  // A daemon that already runs gives 0 without a word. The list of subnets and the warnings
  // further down are therefore printed only when this call had to start it.
  if (client::is_running()) return 0;
  // A daemon that is there but does not answer is reported, not started a second time.
  if (auto silent = client::daemon_silent()) {
    proto::oneline::emit("DAEMON_NOT_ANSWERING: " + *silent);
    return 1;
  }
  proto::oneline::emit("qel-core daemon is offline - coming online...");
  if (auto r = ensure_daemon(); !r) {
    proto::oneline::emit("DAEMON_START_FAIL: " + r.error());
    return 1;
  }
  // A start declined under an operator stop is no daemon: the command cannot go on.
  if (!client::is_running()) {
    proto::oneline::emit(std::string("DAEMON_START_FAIL: ") +
                   (client::markers::stop_inhibited()
                        ? "an operator stop holds the daemon off — `qel node start` lifts it"
                        : "the daemon did not come online"));
    return 1;
  }
  proto::oneline::emit("qel-core daemon: online - " + self_node_display());
  // Taken as connected unless the daemon says otherwise: if the broker cannot be reached or gives
  // no status, the labels are still printed on that assumption.
  bool connected = true;
  if (auto b = connect_broker()) {
    if (auto st = client::net_status(*b)) connected = st->enabled;
  }
  // A damaged store is reported in place of the list, since a list loaded from it could wrongly
  // read as "(none)". Neither this nor the inbound warning changes the result: the daemon is up,
  // so 0 is returned.
  if (auto damage = store::subnet::store_damage())
    proto::oneline::emit("SUBNET_DEGRADED: " + *damage);
  else
    proto::oneline::emit_lines(
        subnets_joined_text(store::subnet::load_store(), store::subnet_detachments::load(), connected));
  if (auto rec = store::inbound::load_verdict())
    if (auto w = store::inbound::verdict_warning(rec->verdict)) proto::oneline::emit_lines(*w);
  return 0;
}

void print_sync_home_for(const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::string line = "NOW THE SYNC HOME FOR: ";
  for (std::size_t i = 0; i < names.size(); ++i) line += (i ? ", " : "") + names[i];
  proto::oneline::emit(line);
}

// An absent mode has a label of its own, so it is never mistaken for open or closed.
std::string_view mode_label(const std::optional<store::Mode>& mode) {
  if (!mode) return "(unstated)";
  return *mode == store::Mode::Open ? "open" : "closed";
}

qel::Result<std::vector<std::string>, PersistFailed> persist_minted_subnet(const store::SubnetRecord& minted) {
  namespace sn = store::subnet;
  // Added to the store as it is now, under its lock: what another command wrote while
  // this one waited for its admin code (a create, a join, a leave) stays as written.
  store::SubnetStore held;
  // Set inside the lambda and read after it, which keeps a refusal apart from a failed save:
  // `saved` tells whether the store could be handled, `refusal` whether the subnet was turned
  // down.
  std::optional<std::string> refusal;
  auto saved = sn::modify([&](store::SubnetStore& fresh) -> sn::Result<bool> {
    // The name is looked up before the bound is checked. On a full node that already holds the
    // name, the user is told it exists instead of being sent to leave a subnet.
    if (sn::find_record(fresh, minted.name))
      refusal = "SUBNET_EXISTS:" + flat(minted.name) +
                " — another command made this node a member of it while this one waited; nothing was created, and "
                "the keys shown here belong to no subnet: remove them from the authenticator";
    else
      refusal = subnet_bound_refusal(fresh, minted.name, false);
    if (refusal) return false;
    fresh.subnets.push_back(minted);
    // Copied after the push, so the backfill at the end sees the new subnet along with the others
    // held at that moment.
    held = fresh;
    return true;
  });
  if (!saved) {
    proto::oneline::emit("SAVE_FAIL: freshly minted subnet not persisted: " + saved.error().text());
    return std::unexpected(PersistFailed{});
  }
  if (refusal) {
    proto::oneline::emit(*refusal);
    // The exit code is picked by the refusal's prefix: 2 for a name already held, 1 for the subnet
    // limit. Rewording that prefix above would change the code.
    return std::unexpected(PersistFailed{refusal->starts_with("SUBNET_EXISTS:") ? 2 : 1});
  }
  // The declared mode becomes this node's enforced fallback for the subnet.
  if (minted.mode) {
    auto change = [&](store::AccessStore& a) -> qel::Result<bool, std::string> {
      return store::access::set_captured_subnet_mode(a, minted.name, *minted.mode);
    };
    // The subnet is already saved here, so a failure is reported but does not fail the call; the
    // message names the command that repairs the fallback.
    if (auto r = store::access::modify(change); !r) {
      std::string label(mode_label(minted.mode));
      proto::oneline::emit("CAPTURE_FAIL: subnet '" + minted.name + "' was created, but its declared mode '" + label +
                           "' is NOT enforced on this node: " + r.error().text + " — this node falls back to OPEN for '" +
                           minted.name + "' until `qel api access-refresh " + minted.name +
                           "` is run from its engine room");
    }
  }
  return backfill_home_subnets(held);
}

std::vector<std::string> backfill_home_subnets(const store::SubnetStore& held) {
  std::vector<std::string> names;
  (void)store::visibility::modify([&](store::VisibilityStore& visibility) {
    // Worked out inside modify, on the visibility store it hands over, and kept outside for the
    // return value. The lambda gives true only when at least one name came back.
    names = store::info_json::backfill_home_subnet(store::perch::vunery_dir(), held.subnets, visibility);
    return !names.empty();
  });
  return names;
}

// None means there is nothing to tell: no overall mode and no surface with a mode of its own.
std::optional<std::string> subnet_modes_text(const store::Modes& modes) {
  std::vector<std::string> notes;
  for (const auto& [surface, mode] : modes.per_surface) {
    // A surface that is open by default is marked "(pinned)" when its open mode is stated, since
    // it then stays open whatever the overall mode is.
    if (mode == store::Mode::Closed)
      notes.push_back(surface + " closed");
    else
      notes.push_back(surface + (store::access::surface_default_open(surface) ? " open (pinned)" : " open"));
  }
  // Captures `notes` by reference and builds the text when called, so the second call also covers
  // the defaults added below.
  auto joined = [&] {
    std::string out;
    for (std::size_t i = 0; i < notes.size(); ++i) out += (i ? ", " : "") + notes[i];
    return out;
  };
  if (!modes.all) {
    if (notes.empty()) return std::nullopt;
    return joined();
  }
  // Under an overall closed mode, surfaces that are open by default stay open unless a mode is
  // stated for them, so they are listed. With one such surface "x" and no stated modes the text is
  // "closed (x open (default))".
  if (*modes.all == store::Mode::Closed)
    for (const auto& s : store::access::CONTROL_SURFACES)
      if (s.default_open && !modes.mode_for(s.name)) notes.push_back(std::string(s.name) + " open (default)");
  std::string out(mode_label(modes.all));
  if (!notes.empty()) out += " (" + joined() + ")";
  return out;
}

// Gives none both for a missing answer and for one it does not know, so callers cannot tell the
// two apart. " Open " gives Open, while "ope" and an empty answer give none.
std::optional<store::Mode> parse_mode_answer(const std::optional<std::string>& answer) {
  if (!answer) return std::nullopt;
  std::string_view t = *answer;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  auto same = [&](std::string_view word) {
    if (t.size() != word.size()) return false;
    // Only the answer is lower-cased, so the words passed to `same` must be in lower case
    // themselves.
    for (std::size_t i = 0; i < t.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(t[i])) != word[i]) return false;
    return true;
  };
  if (same("open")) return store::Mode::Open;
  if (same("closed")) return store::Mode::Closed;
  return std::nullopt;
}

std::optional<std::string> subnet_bound_refusal(const store::SubnetStore& held, std::string_view name,
                                                bool joining) {
  // Counts what is held before the new one is added, so a node one below the bound may still take
  // one more. persist_minted_subnet calls this inside its modify, where the count is current.
  if (held.subnets.size() < net::pairhost::kMaxSubnets) return std::nullopt;
  const std::string bound = std::to_string(net::pairhost::kMaxSubnets);
  return "SUBNET_LIMIT:" + flat(name) + ": this node holds " + std::to_string(held.subnets.size()) +
         " subnets, and one node holds at most " + bound + " (each keeps meeting points of its own up for joiners) — " +
         (joining ? "no member was contacted" : "nothing was created") +
         "; leave a subnet this node no longer needs (`qel subnet leave <subnet>`), then " +
         (joining ? "join" : "create") + " again";
}

std::optional<std::string> code_outlived_text(std::string_view subnet, std::uint64_t given_at,
                                              std::uint64_t answered_at) {
  constexpr auto step = proto::totp::kStepSecs;
  // Compares step numbers, not seconds, because a code ends with a step and not a fixed time after
  // it was read. With 30-second steps, a code given at 59 is in step 1: an answer at 89 is in step
  // 2 and gives none, one at 90 is in step 3 and gives the text with 31 s. The first test keeps
  // the unsigned subtraction below from wrapping when the clock was set back.
  if (answered_at < given_at || answered_at / step < given_at / step + 2) return std::nullopt;
  return "JOIN_FAIL:" + flat(subnet) + ": the member did not take the code — it was found only " +
         std::to_string(answered_at - given_at) +
         " s after the code was given, and a code holds only for its own 30-second step and the next, so it may "
         "have expired while the member was looked for. Read the CURRENT code off the member machine (`qel subnet "
         "show-code`) and retry\n";
}

std::string join_failure_text(std::string_view subnet, const wire::msg::PairJoinReply& reply) {
  const std::string name = flat(subnet);
  // The detail comes from the other side of the join, so it is flattened like the name; otherwise
  // it could add lines of its own to the message.
  const std::string detail = flat(reply.detail);
  // A reply without a class becomes an empty text, which matches no case below and ends in the
  // last return with the bare detail.
  const std::string cls = reply.class_.value_or("");
  // A code of a seed older or newer than the answering member's fails like a mistyped
  // one: the ceremony cannot tell them apart, so both ways out are said. A member behind
  // a rotation takes the new seed from another member only while its daemon runs, so
  // waiting alone does not help one that is stopped.
  if (cls == "wrong-code")
    return "JOIN_FAIL:" + name +
           ": wrong code — it is not a code of the seed the member that answered holds. If the seed was rotated "
           "lately (`qel subnet revoke …`), the member that showed the code may not have the new seed yet: a member "
           "takes it within about 10 s once its daemon runs and reaches another member, so start its daemon if it "
           "is stopped (`qel node start` there) and read its code again after a few seconds, or read the code off "
           "the member the revoke ran on. Otherwise read the CURRENT code off the member machine (`qel subnet "
           "show-code`) and retry\n";
  if (cls == "clock-skew")
    return "JOIN_FAIL:" + name + ": the member rejected this machine's clock — sync time (within ±30s) and retry\n";
  // Must come before the other rate-limited case, which does not look at the seconds. With 40 in
  // the reply the user reads "retry in 40s"; without a number the member is called busy.
  if (cls == "rate-limited" && reply.retry_after_secs)
    return "JOIN_RATE_LIMITED:" + name + ": too many failed attempts — retry in " +
           std::to_string(*reply.retry_after_secs) + "s\n";
  // The member turns a connection away alike whether a ceremony runs or its waiting
  // places are held by connections that have not asked yet (it lets those go within
  // seconds): its refusal does not say which, so both are said.
  if (cls == "rate-limited")
    return "JOIN_BUSY:" + name +
           ": the member takes no new pairing just now — another machine is pairing with it, or connections that "
           "have not asked for a pairing hold all its waiting places (it lets those go within a few seconds) — "
           "retry in a few seconds\n";
  if (cls == "no-seed-holder")
    // Nothing answered on any road the search takes: say which roads those are.
    return "NO_SEED_HOLDER:" + name +
           ": no member answered the rendezvous: none was found on this machine or the local network.\n"
           "- Is a member machine online (its qel daemon running) on this machine or the same local network?\n"
           "- Does the network let through multicast DNS (UDP 5353) and the member's QUIC port?\n"
           "- Same subnet name on both sides? (names are exact)\n"
           "- A member on another network is not found by the code alone.\n"
           "detail: " +
           detail + "\n";
  if (cls == "unknown-subnet") return "JOIN_FAIL:" + name + ": the answering machine holds no subnet by that name\n";
  // Also catches classes this function does not know, so a new one still reaches the user through
  // its detail.
  return "JOIN_FAIL:" + name + ": " + detail + "\n";
}

void print_join_failure(std::string_view subnet, const wire::msg::PairJoinReply& reply) {
  proto::oneline::emit_lines(join_failure_text(subnet, reply));
}

qel::Result<std::string, std::string> resolve_anchor_subnet(const store::SubnetStore& store,
                                                            const std::optional<std::string>& target,
                                                            const std::optional<std::string>& anchor) {
  // A stated target decides alone: if it is not held, that is an error, and the anchor is not
  // tried in its place, so the command never acts on a subnet the user did not name.
  if (target) {
    if (store::subnet::find_record(store, *target)) return *target;
    return std::unexpected("NO_SUBNET:" + *target + " — this node is not a member");
  }
  if (!anchor)
    return std::unexpected(std::string("NO_ANCHOR_SUBNET: the issuer has no anchor subnet — pass --target <subnet>"));
  // The anchor is only a name the issuer carries; this node may not hold that subnet, so it is
  // looked up like a target.
  if (store::subnet::find_record(store, *anchor)) return *anchor;
  return std::unexpected("ANCHOR_NOT_MEMBER:" + *anchor +
                         " — the issuer's anchor subnet is not held on this node; pass --target <subnet>");
}

std::string search_progress_line(std::uint64_t elapsed_secs) {
  return "  …still searching (" + std::to_string(elapsed_secs) + "s elapsed, ~75s deadline) — Ctrl-C to stop\n";
}

// Blocks until `stop` is set, so it needs a thread of its own, and `stop` must outlive that
// thread.
void search_progress_ticker(const std::atomic<bool>& stop) {
  using namespace std::chrono_literals;
  // The steady clock keeps the elapsed time right even if the system time is changed during the
  // search.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Twelve sleeps of 250 ms make about three seconds between lines. Sleeping in short pieces
    // lets a set `stop` end the ticker within about a quarter of a second, so whoever joins the
    // thread hardly waits.
    for (int i = 0; i < 12; ++i) {
      if (stop.load()) return;
      std::this_thread::sleep_for(250ms);
    }
    // Covers a search that ended during the last sleep, which would otherwise still print one
    // line.
    if (stop.load()) return;
    // Measured from the start instead of counted in rounds, so sleeps that run long do not make
    // the shown seconds fall behind.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    proto::oneline::emit(search_progress_line(static_cast<std::uint64_t>(secs)));
  }
}

}  // namespace qel::cli
