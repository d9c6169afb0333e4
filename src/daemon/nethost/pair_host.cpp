#include "daemon/nethost/pair_host.hpp"

#include <algorithm>
#include <iterator>
#include <thread>

#include "daemon/mesh/membership.hpp"
#include "daemon/nethost/pair_record.hpp"
#include "net/endpoint/endpoint.hpp"
#include "net/pairing/ceremony.hpp"
#include "net/pairing/meet.hpp"
#include "net/pairing/meet_server.hpp"
#include "net/pairing/ntp.hpp"
#include "net/registry/registry_files.hpp"
#include "platform/host.hpp"
#include "platform/utf8.hpp"
#include "proto/oneline.hpp"
#include "store/perch/perch.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"

namespace qel::daemon::pairhost {

namespace {

namespace ep = net::endpoint;
namespace msg = wire::msg;
namespace pairing = net::pairing;
using Clock = std::chrono::steady_clock;
using C = msg::PairFailureClass;
using net::pairing::PairingError;

constexpr std::chrono::seconds kConnectBound{10};

std::uint64_t whole_secs(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::uint64_t secs_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

// This machine's (label, machine id), when both are known.
std::optional<pairing::Intro> own_intro() {
  auto label = platform::host::machine_label();
  auto machine = mesh::machine_id();
  if (!label || label->empty() || machine.empty()) return std::nullopt;
  return pairing::Intro{*label, machine};
}

// A label members would refuse, said before any member is asked; none for one they take.
std::optional<msg::PairJoinReply> label_refusal() {
  auto label = platform::host::machine_label();
  if (!label) return std::nullopt;
  if (!platform::utf8::is_valid_utf8(*label)) return msg::pair_failure(C::Other, label_not_text_detail(*label));
  if (label->size() > platform::host::kMachineLabelMax)
    return msg::pair_failure(C::Other, label_too_long_detail(label->size()));
  return std::nullopt;
}

std::optional<Intro> as_pair(const std::optional<pairing::Intro>& i) {
  if (!i) return std::nullopt;
  return Intro{i->label, i->machine_id};
}

// A refusal of the whole connection by a responder already in a ceremony.
bool busy_close(const std::optional<net::quic::CloseInfo>& info) {
  return info && info->cause == net::quic::CloseInfo::Cause::PeerApplication && info->code == 1 &&
         info->reason == "pairing busy";
}

bool closed_as_busy(const net::quic::Connection& conn) { return busy_close(conn.close_info()); }

// The same refusal when it comes before the handshake is done: the connect then fails
// with the member's close.
bool refused_as_busy(const net::endpoint::EndpointError& e) {
  return e.kind == net::endpoint::EndpointError::Kind::Connect && busy_close(e.peer_close);
}

std::string idle_text(std::chrono::milliseconds bound) {
  return "no pairing stream opened within " + std::to_string(whole_secs(bound)) + "s";
}

std::string ceremony_exceeded(std::chrono::milliseconds bound) {
  return "ceremony exceeded " + std::to_string(whole_secs(bound)) + "s";
}

// A join whose roster could not be saved keeps nothing: the seed saved just before goes
// again, unless the subnet's record changed meanwhile (another join, a rotation), which
// is not this join's to take. Empty when it went, else what stays and how to remove it.
std::string take_back_seed(const std::string& subnet, const net::pairing_wire::Seed& seed) {
  auto gone = store::subnet::modify([&](store::SubnetStore& fresh) -> store::subnet::Result<bool> {
    const auto* rec = store::subnet::find_record(fresh, subnet);
    if (!rec || rec->epoch != seed.epoch || rec->seed() != std::optional(seed.seed)) return false;
    return store::subnet::remove_record(fresh, subnet);
  });
  if (gone) return {};
  return "; but the subnet's seed, saved before it, could not be taken back (" + gone.error().text() +
         "): `qel subnet leave " + subnet + "` removes it";
}

}  // namespace

std::string meet_failure_text(const std::string& families, const std::string& last_error, std::uint32_t attempts,
                              std::uint64_t elapsed_secs, std::uint64_t deadline_secs, const ClockReport& clock,
                              bool verbose) {
  if (!verbose) return last_error;
  std::string offset = (clock.offset >= 0 ? "+" : "") + std::to_string(clock.offset);
  std::string label = clock.corrected ? "NTP-corrected" : "UNCORRECTED (raw system clock — no NTP server answered)";
  return "no member answered after " + std::to_string(attempts) + " rendezvous attempt(s) over " +
         std::to_string(elapsed_secs) + "s (deadline " + std::to_string(deadline_secs) + "s).\n" +
         "  bound families: " + families + "\n" + "  joiner clock: TOTP step " + std::to_string(clock.step) +
         ", offset " + offset + "s, " + label + "\n" +
         "  discovery: ±1 TOTP window = 3 derived rendezvous ids per attempt (relay, DNS discovery, local-network "
         "mDNS)\n" +
         "  last error: " + last_error;
}

std::string label_not_text_detail(std::string_view label) {
  return "this machine's label \"" + proto::oneline::visible(label) +
         "\" is not valid UTF-8, and no member takes a label that is not: the label is COMPUTERNAME when that is "
         "set, else the host name. Set COMPUTERNAME to plain text (or change the host name), start the daemon again "
         "under it (`qel node stop`, then `qel node start`) and join again; no member was contacted";
}

std::string label_too_long_detail(std::size_t bytes) {
  return "this machine's label is " + std::to_string(bytes) + " bytes, past the " +
         std::to_string(platform::host::kMachineLabelMax) +
         " bytes a machine label holds: the label is COMPUTERNAME when that is set, else the host name. Set "
         "COMPUTERNAME to a shorter name, start the daemon again under it (`qel node stop`, then `qel node start`) "
         "and join again; no member was contacted";
}

PairHost::PairHost(proto::identity::KeyPair node_key, PairBounds bounds)
    : key_(std::move(node_key)), bounds_(bounds) {}

void PairHost::attach(net::quic::Endpoint endpoint) {
  std::lock_guard g(endpoint_mu_);
  endpoint_ = std::move(endpoint);
}

std::optional<net::quic::Endpoint> PairHost::endpoint() {
  std::lock_guard g(endpoint_mu_);
  return endpoint_;
}

bool PairHost::ceremony_running() {
  std::unique_lock g(ceremony_, std::try_to_lock);
  return !g.owns_lock();
}

// ---- the member side ----

void PairHost::route(net::quic::Connection conn) {
  const auto deadline = Clock::now() + bounds_.ceremony;
  // The node's one ceremony goes only to a connection that asks for it by opening its
  // stream: a joiner dials each of this node's addresses at once and goes on with the
  // first through, and the others it drops never ask. Few may wait to ask at once, so
  // idle connections cannot pile up.
  if (waiting_.fetch_add(1) >= bounds_.waiting) {
    waiting_.fetch_sub(1);
    // Refused in the words of a ceremony running: a joiner knows a busy member by them
    // alone, so the joiner's verdict names both causes.
    conn.close(1, "pairing busy");
    return;
  }
  // A joiner opens its stream as soon as it is through: one that has not within a few
  // seconds is not asking, and goes before it holds a place for a ceremony's length.
  const auto ask_by = std::min(deadline, Clock::now() + bounds_.ask);
  auto bi = pairing::accept_ceremony(conn, ask_by);
  waiting_.fetch_sub(1);
  if (!bi && Clock::now() >= ask_by && ask_by < deadline) {
    proto::oneline::emit("PAIRING_IDLE: " + idle_text(bounds_.ask) + "; connection closed");
    conn.close(0, idle_text(bounds_.ask));
    return;
  }
  std::unique_lock guard(ceremony_, std::defer_lock);
  if (bi && !guard.try_lock()) {
    conn.close(1, "pairing busy");
    return;
  }
  std::optional<HeldBefore> before;
  auto done = bi ? run_ceremony(conn, *bi, guard, deadline, before) : std::unexpected(bi.error());
  if (!done && Clock::now() >= deadline)
    proto::oneline::emit("PAIRING_TIMEOUT: " + ceremony_exceeded(bounds_.ceremony));
  else if (!done)
    proto::oneline::emit("PAIRING_ATTEMPT_FAIL: " + done.error().display());
  if (guard.owns_lock()) guard.unlock();
  auto closed = conn.closed(Clock::now() + bounds_.linger);
  if (done) settle_verdict(*done, closed, before);
}

void PairHost::settle_verdict(const pairing::PairedJoiner& done, const std::optional<net::quic::CloseInfo>& closed,
                              const std::optional<HeldBefore>& before) {
  if (!before) return;  // nothing was recorded
  // A joiner of an earlier build says nothing of what it kept: its join stands.
  const bool kept = !closed || closed->cause != net::quic::CloseInfo::Cause::PeerApplication ||
                    closed->code != kJoinNotKeptClose;
  if (kept) return;
  auto taken = store::roster::modify([&](store::RosterStore& fresh) {
    auto its = [&](const auto& r) { return r.subnet == done.subnet && r.pubkey_hex == done.joiner; };
    std::erase_if(fresh.members, its);
    std::erase_if(fresh.tombstones, its);
    std::erase_if(fresh.readmissions, its);
    fresh.members.insert(fresh.members.end(), before->members.begin(), before->members.end());
    fresh.tombstones.insert(fresh.tombstones.end(), before->tombstones.begin(), before->tombstones.end());
    fresh.readmissions.insert(fresh.readmissions.end(), before->readmissions.begin(), before->readmissions.end());
    return true;
  });
  const std::string head = "PAIRING_NOT_KEPT: joiner " + done.joiner + " could not keep its join of subnet '" +
                           done.subnet + "' (" + closed->reason + ")";
  if (!taken)
    proto::oneline::emit(head + ", and what was recorded of it here could not be taken back: " + taken.error());
  else
    proto::oneline::emit(head + ", so what was recorded of it here is taken back: a join is kept on both sides or "
                                "on neither");
}

qel::Result<pairing::PairedJoiner, PairingError> PairHost::run_ceremony(net::quic::Connection& conn,
                                                                        net::quic::BiStream& bi,
                                                                        std::unique_lock<std::mutex>& guard,
                                                                        net::quic::Deadline deadline,
                                                                        std::optional<HeldBefore>& before) {
  auto subnets = store::subnet::load_store();
  store::subnet_detachments::filter_attached(store::subnet_detachments::load(), subnets.subnets);
  auto roster = store::roster::load();
  const auto own = proto::identity::to_hex(key_.public_key());
  // A subnet a member shut this node out of admits nobody here, as it is met here no
  // more: the seed it holds there is one the members have left.
  std::erase_if(subnets.subnets, [&](const store::SubnetRecord& r) { return roster.is_tombstoned(r.name, own); });
  const auto now = net::ntp::ceremony_now();
  record_own_rows(roster, subnets, own, now);

  // The member is settled, the joiner recorded and the ceremony freed, before the last
  // answer reaches the joiner: it may go again at once.
  auto settle = [&](const pairing::PairedJoiner* done) {
    if (done) {
      seed_peer_address(conn, done->joiner);
      auto peer = ep::connection_remote_addr(conn);
      // Replayed on the roster as it is now, under its lock, so rows a catch-up wrote
      // during the ceremony stay.
      auto saved = store::roster::modify([&](store::RosterStore& fresh) {
        HeldBefore held_before;
        auto its = [&](const auto& r) { return r.subnet == done->subnet && r.pubkey_hex == done->joiner; };
        std::copy_if(fresh.members.begin(), fresh.members.end(), std::back_inserter(held_before.members), its);
        std::copy_if(fresh.tombstones.begin(), fresh.tombstones.end(), std::back_inserter(held_before.tombstones), its);
        std::copy_if(fresh.readmissions.begin(), fresh.readmissions.end(),
                     std::back_inserter(held_before.readmissions), its);
        before = std::move(held_before);
        // Only what is still held: a subnet left during the ceremony gets no row back.
        const auto held = store::subnet::held_names();
        auto still = subnets;
        std::erase_if(still.subnets, [&](const store::SubnetRecord& r) { return !held.contains(r.name); });
        record_own_rows(fresh, still, own, now);
        if (!held.contains(done->subnet)) return true;
        // Let back in: the readmission, signed here, outranks the tombstone wherever the
        // roster road took it.
        const auto* rec = store::subnet::find_record(subnets, done->subnet);
        const bool removed = fresh.is_removed(done->subnet, done->joiner);
        if (rec && fresh.readmit(done->subnet, done->joiner, std::to_string(now), rec->epoch, key_))
          proto::oneline::emit(removed ? "READMITTED: " + done->joiner + " is back in subnet '" + done->subnet +
                                             "', let in here by pairing under seed epoch " + std::to_string(rec->epoch)
                                       : "PRUNE_LIFTED: " + done->joiner + " is listed here again in subnet '" +
                                             done->subnet + "': it paired here, which ends this node's prune of it " +
                                             "(no member removed it, so no readmission is made or passed on)");
        (void)record_joined_member(fresh, done->subnet, done->joiner, as_pair(done->intro), peer, now);
        // A machine that comes back under a new key: its old ids are tombstoned and
        // their rows leave the registry.
        if (done->intro)
          (void)net::registry::repair_rekeyed_machine(fresh, done->subnet, done->joiner, done->intro->label,
                                                      done->intro->machine_id, net::registry::rows_dir(), own);
        return true;
      });
      if (!saved) {
        before.reset();
        proto::oneline::emit("PAIRING_ROSTER_SAVE_FAIL: " + saved.error());
      } else {
        proto::oneline::emit("PAIRED: joiner " + done->joiner + " recorded in subnet '" + done->subnet + "'");
      }
    }
    guard.unlock();
  };
  return pairing::run_responder(conn, bi, key_.public_key(), subnets, roster, gate_, now, deadline, settle);
}

// ---- the joiner side ----

qel::Result<net::quic::Connection, PairHost::DialFailure> PairHost::dial(const std::string& subnet,
                                                                       const std::optional<ep::PeerAddr>& responder) {
  auto node = endpoint();
  if (!node) return std::unexpected(DialFailure{"the node endpoint is not bound", false});
  if (responder) {
    auto c = net::connect_peer(*node, *responder, ep::kPairAlpn, Clock::now() + kConnectBound);
    if (!c) return std::unexpected(DialFailure{c.error().display(), false, refused_as_busy(c.error())});
    return *c;
  }
  auto start = Clock::now();
  DialFailure failure;
  for (;;) {
    auto step = net::ntp::ceremony_now() / 30;
    auto member = net::meet::rendezvous_find_peer(*node, subnet, step);
    if (member) {
      auto c = net::connect_peer(*node, *member, ep::kPairAlpn, Clock::now() + kConnectBound);
      if (c) return *c;
      failure = {c.error().display(), true, refused_as_busy(c.error())};
      if (failure.busy) return std::unexpected(failure);
    } else if (!failure.met) {
      // A member that answered once says more than the searches after it.
      failure.text = net::meet::display_meet_error(member.error());
    }
    if (Clock::now() - start >= bounds_.rendezvous) return std::unexpected(failure);
    std::this_thread::sleep_for(bounds_.attempt_pause);
  }
}

msg::PairJoinReply PairHost::join(const std::string& subnet, const std::string& code,
                                  const std::optional<ep::PeerAddr>& responder) {
  if (auto refused = label_refusal()) return *refused;
  auto subnets = store::subnet::load_store();
  auto roster = store::roster::load();
  auto intro = own_intro();
  // A subnet just left is met here no more before the search starts.
  net::pairhost::retire_unheld_meets();

  auto conn = dial(subnet, responder);
  if (!conn && conn.error().busy) return msg::pair_failure(C::RateLimited, msg::rate_limited_detail(std::nullopt));
  // A member that answered but could not be reached is not a search that found nobody.
  if (!conn && conn.error().met)
    return msg::pair_failure(C::Other, "a member answered but its node could not be reached: " + conn.error().text);
  if (!conn) return msg::pair_failure(C::NoSeedHolder, msg::no_seed_holder_detail(conn.error().text));

  struct Attempt {
    qel::Result<pairing::Joined, PairingError> result;
    bool timed_out;
  };
  auto attempt = [&](net::quic::Connection& c, std::uint64_t back) {
    auto s = subnets;
    auto r = roster;
    auto deadline = Clock::now() + bounds_.ceremony;
    auto out = pairing::run_initiator(c, key_.public_key(), subnet, code, net::ntp::ceremony_now(), back, intro, s, r,
                                      deadline);
    bool late = !out && Clock::now() >= deadline;
    return Attempt{std::move(out), late};
  };

  auto first = attempt(*conn, 0);
  if (!first.result) {
    const auto& e = first.result.error();
    using K = PairingError::Kind;
    if (first.timed_out) return msg::pair_failure(C::Other, ceremony_exceeded(bounds_.ceremony));
    bool confirmation = e.kind == K::Spake && e.spake && e.spake->kind == pairing::SpakeError::Kind::ConfirmationFailed;
    if (!confirmation) {
      if (e.kind == K::Refused) return msg::pair_failure(C::RateLimited, msg::rate_limited_detail(e.retry_secs), e.retry_secs);
      if (e.kind == K::StepOutsideWindow) return msg::pair_failure(C::ClockSkew, std::string(msg::clock_skew_detail));
      if (e.kind == K::NoSuchSubnet) return msg::pair_failure(C::UnknownSubnet, msg::unknown_subnet_detail(subnet));
      if (closed_as_busy(*conn)) return msg::pair_failure(C::RateLimited, msg::rate_limited_detail(std::nullopt));
      return msg::pair_failure(C::Other, e.display());
    }
    // The code may have been read just before its step ended: once more, a step back.
    conn->close(0, "");
    std::this_thread::sleep_for(bounds_.retry_pause);
    auto again = dial(subnet, responder);
    if (!again) return msg::pair_failure(C::WrongCode, std::string(msg::wrong_code_detail));
    conn = std::move(again);
    first = attempt(*conn, 1);
    if (!first.result) return msg::pair_failure(C::WrongCode, std::string(msg::wrong_code_detail));
    proto::oneline::write_stderr("(code had just rotated — accepted against the previous step)\n");
  }
  const auto& seed = first.result->seed;

  const auto own = proto::identity::to_hex(key_.public_key());
  const auto responder_hex = ep::hex_lower(conn->remote_id());
  const auto peer = ep::connection_remote_addr(*conn);
  seed_peer_address(peer, responder_hex);
  const auto now = net::ntp::ceremony_now();

  // Both files are changed under their locks, on what they hold now.
  bool made_here = false;
  auto seeded = store::subnet::modify([&](store::SubnetStore& fresh) -> store::subnet::Result<bool> {
    if (store::subnet::find_record(fresh, subnet)) return false;
    auto made = store::subnet::create_with_seed(fresh, subnet, seed.seed, seed.epoch, seed.admin_seed, seed.mode);
    if (!made) return std::unexpected(made.error());
    made_here = true;
    return true;
  });
  // What this node could not keep, the member takes back as well.
  auto not_kept = [&](std::string detail) {
    conn->close(kJoinNotKeptClose, "join not kept: " + detail.substr(0, std::min<std::size_t>(detail.size(), 512)));
    return msg::pair_failure(C::Other, std::move(detail));
  };
  if (!seeded) return not_kept("seed save: " + seeded.error().text());
  auto rostered = store::roster::modify([&](store::RosterStore& fresh) {
    // The store as it is now, under the roster's lock: a subnet left since the seed was
    // saved gets no row back.
    const auto held = store::subnet::load_store();
    pairing::merge_received_roster(fresh, subnet, seed.roster, seed.tombstones, seed.epoch);
    // Admitted again: a tombstone of this node, the member's or its own, is past.
    fresh.clear_tombstone(subnet, own);
    note_responder_row(fresh, subnet, peer, now);
    record_own_rows(fresh, held, own, now);
    return true;
  });
  if (!rostered) {
    const auto left = made_here ? take_back_seed(subnet, seed) : std::string();
    // Said whole: what is left on each side, and the way to a join that holds.
    const std::string kept = left.empty() ? "; nothing of the join is kept here, and the member takes back its side "
                                            "too, so neither node holds it"
                                          : left;
    return not_kept("roster save: " + rostered.error() + kept + " — once this node's roster (" +
                    store::perch::roster_path().string() + ") can be saved again, as its error says, join again");
  }
  apply_subnet_declaration(subnet, seed.mode, own);
  return msg::pair_success("joined subnet '" + subnet + "'");
}

qel::Result<ep::PeerAddr, msg::PairJoinReply> PairHost::meet(const std::string& subnet, bool verbose) {
  auto node = endpoint();
  if (!node) return std::unexpected(msg::pair_failure(C::NoSeedHolder, msg::no_seed_holder_detail("the node endpoint is not bound")));
  // Before the search, so that nobody is asked for a code the join cannot use.
  if (auto refused = label_refusal()) return std::unexpected(*refused);
  net::pairhost::retire_unheld_meets();
  auto start = Clock::now();
  std::uint32_t attempts = 0;
  auto once = [&]() -> qel::Result<ep::PeerAddr, std::string> {
    ++attempts;
    auto r = net::meet::rendezvous_find_peer(*node, subnet, net::ntp::ceremony_now() / 30);
    if (!r) return std::unexpected(net::meet::display_meet_error(r.error()));
    return *r;
  };
  std::string last;
  for (;;) {
    auto r = once();
    if (r) return *r;
    last = r.error();
    if (Clock::now() - start >= bounds_.rendezvous) break;
    std::this_thread::sleep_for(bounds_.attempt_pause);
  }
  // A stale clock offset may have hidden the member: ask NTP again, one last time.
  net::ntp::invalidate();
  if (auto r = once()) return *r;
  auto status = net::ntp::offset_status();
  ClockReport clock{net::ntp::ceremony_now() / 30, status.offset, status.corrected};
  auto text = meet_failure_text(ep::bound_families(*node), last, attempts, secs_since(start),
                                whole_secs(bounds_.rendezvous), clock, verbose);
  return std::unexpected(msg::pair_failure(C::NoSeedHolder, msg::no_seed_holder_detail(text)));
}

}  // namespace qel::daemon::pairhost
