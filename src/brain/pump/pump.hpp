// The peer pump: keeps this node dialled to every other member of its attached
// subnets and, over those connections, pushes this node's registry rows on a period
// (or at once when `advertise-now` appears), its subnets' notifications and their seals,
// and pulls the context branches it may exchange with each peer (at once on `sync-pull-now`).
// It publishes its liveness in `pump-heartbeat.json` and a summary of peer reachability
// in `pump-health.json`.
//
// Its loop runs in the brain on a thread of its own, with two broker connections: one
// for requests and dials, one for presence events. It never waits on a peer: each
// peer's pushes and pulls run on seats of their own (lanes.hpp, lane_jobs.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "brain/pump/peer_round.hpp"
#include "client/brain_client.hpp"
#include "platform/result.hpp"
#include "proto/json.hpp"
#include "store/identity/peer_addrs.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::brain::feeds {
class RegistryHost;
}

namespace qel::brain::pump {


struct PumpPeriods {
  std::chrono::milliseconds registry{30000};
  std::chrono::milliseconds registry_evict_after{300000};
  std::chrono::milliseconds notif{15000};  // the seal push runs on it too
  std::chrono::milliseconds sync{60000};
};
PumpPeriods periods_from_config();

// How often the pump rewrites its heartbeat: every 5 s, or every registry period when
// that is shorter, since the status commands call the pump stalled once its heartbeat
// is three periods old.
std::chrono::milliseconds heartbeat_gap(std::chrono::milliseconds registry_period);

struct PumpTimes {
  std::chrono::milliseconds initial_delay{5000};
  std::chrono::milliseconds restart_cap{300000};
  std::chrono::milliseconds healthy_run{60000};
};

// A pump-mode broker connection with a 30 s operation time-out: up to 300 attempts,
// 10 ms apart.
qel::Result<client::BrokerClient, std::string> connect_broker(std::string_view pipe);

// The discovery stage: an address holding only the id, for a valid node id.
std::optional<proto::json::JsonValue> resolve_by_id(std::string_view node_id);
// "none", the address's compact JSON, or "unprintable".
std::string addr_text(const std::optional<proto::json::JsonValue>& addr);

// The failure stage of a dial-failed reason: the word after a leading "stage=" up to
// the first ':' or space; "unknown" otherwise.
std::string failure_stage(std::string_view reason);

// Whether a dial-failed reason says only that the dial or its proof ran past its bound:
// the peer may be busy, not gone.
bool failure_is_late(std::string_view reason);
// Whether the failure leaves the address it was dialled at as good as before: it ran
// late, or the address reached the peer and only its proof failed.
bool failure_keeps_address(std::string_view reason);

// The next back-off: 5 s at first, then doubled up to 300 s.
std::chrono::milliseconds next_backoff(std::optional<std::chrono::milliseconds> previous);
// The supervisor's next restart delay after a run that lasted `ran`.
std::chrono::milliseconds next_restart_delay(std::chrono::milliseconds previous, std::chrono::milliseconds ran,
                                             const PumpTimes& times = {});

// The roster's addresses for the peers it lists go to the address book unless a
// consistent, trusted cached row is already there, or the roster's address failed in
// the last ten minutes; an address whose id is not the row's node never does. Called
// under failed_addr_lock(); true when the book changed.
bool reconcile_from_roster(store::PeerAddrStore& book, std::string_view own_node,
                           const std::vector<store::RosterEntry>& members);

// Whether a dial that failed at `failed` (none when the failure named no address) makes
// the peer's book row suspect: not while the peer is connected (it reached us since, and
// the book holds the address that proved itself), nor once the book holds an address
// other than the one that failed.
bool failure_marks_suspect(const store::PeerAddrStore& book, std::string_view peer,
                           const std::optional<proto::json::JsonValue>& failed, bool connected);

// What one send through the local pipe carries at most: far within its frame, and small
// beside a page, since each piece is held about four times over while it is encoded.
inline constexpr std::size_t kSendPieceMax = 256u << 10;

// Opens a stream on the peer's connection, sends the payload in pieces of at most
// kSendPieceMax, the last with finish, and retires the stream; an open or send failure
// is returned, a retire failure ignored. `urgent`: it goes before the connection's bulk.
qel::Result<void, platform::IoError> send_one_shot(client::BrokerClient& b, std::uint64_t conn_id, std::string_view payload,
                                                   bool urgent = false);

// Dismisses the stale update prompts of this node's notification store, once per run,
// and says how many (or why it could not).
void migrate_notifs();

// The seal push for one peer in one subnet: the subnet's seals and enrollments in one
// stream, nothing when there are none; `urgent` as for send_one_shot.
qel::Result<void, platform::IoError> push_seals(client::BrokerClient& b, std::uint64_t conn_id, std::string_view subnet,
                                                bool urgent = false);

// One run of the pump; returns success only once `stop` is seen. `with_node`: the run
// is the first its node makes.
qel::Result<void, std::string> run(std::stop_token stop, std::shared_ptr<feeds::RegistryHost> host,
                                   const std::string& pipe, bool with_node = false);

// Runs the pump and restarts it when a run ends, until `stop`; `with_node` holds for
// its first run only.
void supervise(std::stop_token stop, std::shared_ptr<feeds::RegistryHost> host, const std::string& pipe,
               PumpTimes times = {}, bool with_node = false);

}  // namespace qel::brain::pump

namespace qel::brain::proc {
struct NetUp;
}

namespace qel::brain::pump {

// The network consumer's body: the supervised pump on this state home's broker, unless
// `peer_pump` is off in daemon.json (then it idles until the stop).
void run_consumer(std::stop_token stop, const proc::NetUp& up);

}  // namespace qel::brain::pump
