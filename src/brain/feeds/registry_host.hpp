// The brain's registry host: every subnet's registry of endpoint rows in memory behind
// one lock, persisted as identity/registry/<subnet>.json for the command line's
// readers; this node's own rows built from its perches on each registry tick; rows and
// labels heard from peers merged in, believed only from live roster members of a
// subnet this node holds; when each peer was last heard.
//
// Shared by the dispatch worker's feeds and the peer pump (one per brain process).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "net/registry/registry.hpp"
#include "net/registry/registry_bounds.hpp"
#include "store/perch/info_json.hpp"
#include "store/trust/subnet_records.hpp"
#include "store/trust/visibility.hpp"
#include "wire/mesh/feed_records.hpp"

namespace qel::brain::feeds {

// This node's subnet names and the roster, read once per stream.
struct MembershipView {
  std::vector<std::string> subnets;
  store::RosterStore roster;
  // (subnet, node) of every live member row, once index() built it.
  std::optional<std::set<std::pair<std::string, std::string>>> live{};
  // The subnet is one of this node's and the roster lists `node` as a live member of it.
  bool member(std::string_view subnet, std::string_view node) const;
  // Builds `live` from the roster: a batch's every record asks member().
  void index();
};
MembershipView load_membership_view();
// The view as load_membership_view gives it, indexed, read again only when subnet.json
// or roster.json was replaced or changed since the last read. Every peer's feed asks
// for it, so each one reading the roster afresh costs a node the roster's size times
// the number of peers per period.
std::shared_ptr<const MembershipView> shared_membership_view();

// How long this node carries the withdrawal of an endpoint gone from its perches in
// every advertisement, and how many it carries at most (the oldest go first): a peer
// is told it on each connection until a push that held it went through.
inline constexpr std::uint64_t kWithdrawalKeepMs = 7ull * 24 * 3600 * 1000;
inline constexpr std::size_t kWithdrawalsMax = 8192;

// A counter file of the epoch store (decimal text); 0 when missing or unreadable.
std::uint64_t read_epoch(const std::filesystem::path& path);

class RegistryHost {
 public:
  // What the host takes from the machine it runs on. Left empty, each is the state
  // home's or the system's: the wall clock, the epoch counter file, the registry files.
  struct Seams {
    std::function<std::uint64_t()> now_ms;
    std::function<std::optional<std::uint64_t>()> next_stamp;
    std::function<void(const std::filesystem::path&, std::string_view)> write;
    // Who is still a member, asked before each write; empty: nobody was removed.
    std::function<std::shared_ptr<const MembershipView>()> membership;
  };

  // Loads the registry files of the state home's identity/registry directory.
  static std::shared_ptr<RegistryHost> open(std::string self_node);
  // A host that starts empty and reaches no file of the state home: everything it
  // would read or write goes through `seams`, which must all be set.
  static std::shared_ptr<RegistryHost> detached(std::string self_node, std::optional<std::string> label,
                                                std::string machine_id, Seams seams);
  // One host per brain process, opened on first use.
  static std::shared_ptr<RegistryHost> shared(const std::string& self_node);

  const std::string& self_node() const { return self_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::optional<std::string>& machine_label() const { return label_; }
  const std::string& machine_id() const { return machine_id_; }

  // This node's advertisement: one row per endpoint and subnet (hidden ones and ids
  // another node holds left out), the withdrawals of vanished perches still carried
  // (their rows leave this node's registry), then the node's label per subnet. Stored,
  // flushed, returned.
  // `hosted` names the endpoints whose session this node's broker hosts: those can be
  // controlled from another node whatever their record says.
  std::vector<wire::RegistryFeedRecord> build_advert(const std::filesystem::path& perch_root,
                                                     const std::set<std::string>& hosted = {});

  // One local endpoint as the registry tick found it on disk.
  struct LocalEndpoint {
    std::string name;
    wire::InstanceStatus status = wire::InstanceStatus::Dormant;
    std::optional<store::InfoJson> info;
    std::vector<std::string> recent_projects;
    bool bound = false;
  };
  // The tick once the disk was read: stamps the rows and labels, stores, flushes and
  // returns them as build_advert does.
  std::vector<wire::RegistryFeedRecord> advertise(const std::vector<LocalEndpoint>& local,
                                                  const std::vector<store::SubnetRecord>& subnets,
                                                  const store::VisibilityStore& visibility,
                                                  const std::optional<std::string>& resources_blurb,
                                                  const std::vector<std::string>& shell_adapters,
                                                  const std::set<std::string>& hosted = {});

  struct Ingested {
    std::size_t count = 0;
    std::vector<std::string> activated;  // endpoint ids another node began to hold Active
  };
  // Merges a batch from `sender` (the connection's proven node): records for subnets
  // this node does not hold, or from a sender the roster does not list there, are
  // dropped. Renews the sender's heard stamp when anything passed; flushes.
  Ingested ingest_feed(std::string_view sender, const std::vector<wire::RegistryFeedRecord>& batch,
                       const MembershipView& view);

  // Rows of nodes not heard for longer than `age_ms` (self excepted), and rows Offline
  // for longer than that, are removed. A node in `standing` holds a connection to this
  // node that stands and moves: it is not silent, however long its rows take to come.
  std::size_t evict_silent(std::uint64_t age_ms, std::uint64_t now_ms, const std::set<std::string>& standing = {});
  std::size_t evict_aged_offline(std::uint64_t age_ms, std::uint64_t now_ms);

  // The registry of every subnet `view` does not hold, and the rows and labels of the
  // nodes it holds tombstoned in their subnet, are dropped: a subnet left leaves the
  // registry as it leaves the store, a revoked or pruned member as it leaves the
  // roster. Returns the rows removed.
  std::size_t evict_removed(const MembershipView& view);

  // The daemon's rekey repair: rows and heard stamps of the nodes listed in
  // repair-evict.meta are dropped and the file deleted. Returns the rows removed.
  std::size_t repair_evict();

  // Every node with a row: whether any of its rows is not Offline.
  std::map<std::string, bool> live_nodes() const;
  std::vector<wire::Instance> rows_for_endpoint(std::string_view endpoint_id) const;
  std::optional<net::registry::SubnetRegistry> subnet_snapshot(std::string_view subnet) const;
  // When a feed last passed anything (0 before the first).
  std::uint64_t last_heard_ms() const { return last_heard_.load(); }

  // Persists every subnet registry this node still holds and the heard stamps, under
  // the files' lock; never after a failure.
  void flush();
  // A merge writes the files at once unless they were written less than `gap` ago;
  // then the write waits for flush_pending (or the next merge after the gap). Zero, the
  // default, writes after every merge.
  void set_flush_gap(std::chrono::milliseconds gap) { flush_gap_ms_ = static_cast<std::uint64_t>(gap.count()); }
  // Writes a merge's change that is still waiting once the gap has passed.
  void flush_pending();
  // Whether a merge's write is waiting for flush_pending.
  bool flush_waiting() const;

  // A change that failed part way (anything thrown inside a critical section) leaves
  // the host failed: from then on it changes and writes nothing, so a half-changed
  // registry never reaches the files. Reads go on from memory.
  bool failed() const { return failed_.load(); }
  // Test seam: called inside the critical sections after each record or row changed.
  void set_probe(std::function<void(std::string_view)> probe) { probe_ = std::move(probe); }

  // The lease heal: when the roster holds a row of this node with a lease at or above
  // the node's epoch, the epoch jumps past it so that this node's advertisements are
  // admitted again. Returns the epoch after any jump.
  std::uint64_t fast_forward_self(const store::RosterStore& roster);

 private:
  RegistryHost() = default;
  std::optional<std::uint64_t> next_stamp();
  // Draws `count` stamps at once for next_stamp to hand out (one write of the counter),
  // and lets go of those left unused.
  void draw_block(std::size_t count);
  void end_block();
  std::uint64_t now_ms() const;
  void flush_after_merge();
  // What the tick that began at `began` left out, for the commands that wait on it.
  void write_verdict(std::uint64_t began);
  // Runs `change` unless the host has failed; false when it did not run to its end.
  template <class F>
  bool guarded(std::string_view op, F&& change) noexcept;
  void fail(std::string_view op, std::string_view what) noexcept;
  void touch(std::string_view where) const {
    if (probe_) probe_(where);
  }

  std::string self_;
  std::filesystem::path dir_;
  std::optional<std::string> label_;
  std::string machine_id_;

  mutable std::mutex heard_mu_;
  std::map<std::string, std::uint64_t> heard_;
  std::atomic<std::uint64_t> last_heard_{0};

  mutable std::mutex rows_mu_;
  std::map<std::string, net::registry::SubnetRegistry> rows_;

  // What was said of rows refused for want of room, not to say it every period:
  // "<subnet>\n<endpoint>" of this node's, "<subnet>\n\n<peer>" of a peer's.
  std::set<std::string> full_said_;
  // This node's rows the last tick refused for want of room.
  std::vector<net::registry::LeftOut> left_out_;
  // What the last merge left of each subnet's room (its snapshot's reckoned size), until
  // something else changes its rows.
  std::map<std::string, std::size_t> reckoned_;

  // This node's withdrawals carried in each advertisement, by (subnet, endpoint): the
  // withdrawn row and when it was withdrawn. Kept in withdrawn.meta beside the rows.
  struct Withdrawal {
    wire::Instance row;
    std::uint64_t at_ms = 0;
  };
  std::map<std::pair<std::string, std::string>, Withdrawal> withdrawals_;
  bool withdrawals_dirty_ = false;
  // The highest stamp of a withdrawal heard from a node itself, by (subnet, endpoint,
  // node): a row of that node no newer than it came late and is refused.
  std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> withdrawn_heard_;
  std::vector<std::string> withdraw_gone(const std::vector<store::SubnetRecord>& subnets,
                                         const std::set<std::string>& local,
                                         std::vector<wire::RegistryFeedRecord>& advert, std::vector<std::string>& dropped);
  void heard_withdrawal(const std::string& subnet, const std::string& id, const std::string& node,
                        std::uint64_t epoch);

  std::mutex epoch_mu_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> block_;  // next stamp, last stamp

  std::mutex projects_mu_;
  std::map<std::string, std::string> project_keys_;  // directory -> project key

  std::atomic<bool> failed_{false};
  std::function<void(std::string_view)> probe_;
  Seams seams_;

  mutable std::mutex flush_mu_;
  std::uint64_t flush_gap_ms_ = 0;
  std::optional<std::uint64_t> last_flush_ms_;
  bool flush_waiting_ = false;
};

}  // namespace qel::brain::feeds
