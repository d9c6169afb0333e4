#include "brain/feeds/registry_host.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ranges>
#include <set>

#include "brain/feeds/peer_rows.hpp"
#include "client/daemon_config.hpp"
#include "client/rest/rest_state.hpp"
#include "platform/clock.hpp"
#include "platform/decimal.hpp"
#include "platform/fs/flock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/host.hpp"
#include "platform/proc/proc.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "net/registry/registry_bounds.hpp"
#include "net/registry/registry_files.hpp"
#include "runtime/registry/registry.hpp"
#include "store/context/project_index.hpp"
#include "store/context/projects.hpp"
#include "store/perch/info_json.hpp"
#include "store/identity/machine_id.hpp"
#include "store/iolog/sessions_log.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/epoch.hpp"
#include "store/trust/subnet.hpp"
#include "store/trust/visibility.hpp"

namespace qel::brain::feeds {

namespace fs = std::filesystem;
using net::registry::Room;
using net::registry::SubnetRegistry;
using proto::oneline::emit;
using wire::Instance;
using wire::InstanceStatus;

bool MembershipView::member(std::string_view subnet, std::string_view node) const {
  if (std::find(subnets.begin(), subnets.end(), subnet) == subnets.end()) return false;
  if (live) return live->contains(std::pair<std::string, std::string>(subnet, node));
  return roster.member_index(subnet, node).has_value();
}

void MembershipView::index() {
  live.emplace();
  for (const auto& m : roster.members)
    if (!roster.is_tombstoned(m.subnet, m.pubkey_hex)) live->emplace(m.subnet, m.pubkey_hex);
}

MembershipView load_membership_view() {
  MembershipView v;
  for (auto& s : store::subnet::load_store().subnets) v.subnets.push_back(std::move(s.name));
  v.roster = store::roster::load();
  return v;
}

namespace {

// What tells one version of a state file from another: both stores are replaced by a
// rename, so a new write is a new inode.
struct FileStamp {
  bool present = false;
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {true, static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_size)};
}

}  // namespace

std::shared_ptr<const MembershipView> shared_membership_view() {
  static std::mutex mu;
  static std::shared_ptr<const MembershipView> held;
  static std::pair<FileStamp, FileStamp> held_stamps;
  static std::string held_paths;
  const auto subnets = store::perch::subnet_store_path();
  const auto roster = store::perch::roster_path();
  const std::string paths = subnets.string() + '\n' + roster.string();
  std::lock_guard lock(mu);
  const std::pair<FileStamp, FileStamp> now{stamp_of(subnets), stamp_of(roster)};
  if (held && now == held_stamps && paths == held_paths) return held;
  auto v = std::make_shared<MembershipView>(load_membership_view());
  v->index();
  // A file that changed while it was read is read again next time.
  if (std::pair<FileStamp, FileStamp>{stamp_of(subnets), stamp_of(roster)} == now) {
    held = v;
    held_stamps = now;
    held_paths = paths;
  } else {
    held.reset();
  }
  return v;
}


std::uint64_t read_epoch(const fs::path& path) {
  auto text = platform::fs::read_file(path);
  if (!text) return 0;
  auto v = platform::parse_u64_decimal(proto::text::trim(*text));
  return v ? *v : 0;
}

std::shared_ptr<RegistryHost> RegistryHost::open(std::string self_node) {
  std::shared_ptr<RegistryHost> h(new RegistryHost());
  h->self_ = std::move(self_node);
  h->dir_ = net::registry::rows_dir();
  h->rows_ = net::registry::read_rows_dir(h->dir_);
  std::size_t rows = 0;
  for (const auto& [_, reg] : h->rows_)
    for (const auto& [__, list] : reg.by_id) rows += list.size();
  emit("REGISTRY_SNAPSHOT_HYDRATE:" + h->self_ + ":subnets=" + std::to_string(h->rows_.size()) +
       " rows=" + std::to_string(rows) + " dir=" + h->dir_.string() +
       " wall_ms=" + std::to_string(platform::clock::now_ms()));
  // The withdrawals a brain before this one carried are carried on.
  if (auto text = platform::fs::read_state_file(net::registry::withdrawn_meta_path(h->dir_))) {
    const auto now = platform::clock::now_ms();
    for (const auto line : std::views::split(std::string_view(*text), '\n')) {
      auto rec = wire::RegistryFeedRecord::from_json_line(std::string_view(line.begin(), line.end()));
      const auto* u = rec ? std::get_if<wire::RegistryUpdate>(&rec->v) : nullptr;
      if (u && u->withdrawn && u->instance.node == h->self_ && h->withdrawals_.size() < kWithdrawalsMax)
        h->withdrawals_[{u->subnet, u->endpoint_id}] = Withdrawal{u->instance, now};
    }
  }
  h->label_ = platform::host::machine_label();
  h->machine_id_ = store::identity::machine_id().value_or(std::string());
  h->seams_.membership = shared_membership_view;
  return h;
}

std::shared_ptr<RegistryHost> RegistryHost::detached(std::string self_node, std::optional<std::string> label,
                                                     std::string machine_id, Seams seams) {
  std::shared_ptr<RegistryHost> h(new RegistryHost());
  h->self_ = std::move(self_node);
  h->label_ = std::move(label);
  h->machine_id_ = std::move(machine_id);
  h->seams_ = std::move(seams);
  return h;
}

std::uint64_t RegistryHost::now_ms() const { return seams_.now_ms ? seams_.now_ms() : platform::clock::now_ms(); }

std::shared_ptr<RegistryHost> RegistryHost::shared(const std::string& self_node) {
  static std::mutex mu;
  static std::shared_ptr<RegistryHost> host;
  std::lock_guard lock(mu);
  if (!host || host->self_ != self_node) host = open(self_node);
  return host;
}

// The node's epoch counter is the stamp of every row and label: each draw moves it on
// by one and is written before it is used. A tick takes its stamps from a block drawn
// with one write, not one durable write per row under the registry's lock.
std::optional<std::uint64_t> RegistryHost::next_stamp() {
  std::lock_guard lock(epoch_mu_);
  if (seams_.next_stamp) return seams_.next_stamp();
  if (block_ && block_->first <= block_->second) return block_->first++;
  store::epoch::EpochCounter epoch{store::perch::epoch_path(), 0};
  auto next = store::epoch::next(epoch);
  if (!next) return std::nullopt;
  return *next;
}

void RegistryHost::draw_block(std::size_t count) {
  std::lock_guard lock(epoch_mu_);
  block_.reset();
  if (seams_.next_stamp || count < 2) return;
  store::epoch::EpochCounter epoch{store::perch::epoch_path(), 0};
  auto first = store::epoch::draw(epoch, count);
  if (!first) return;
  block_.emplace(*first, *first + (count - 1));
}

void RegistryHost::end_block() {
  std::lock_guard lock(epoch_mu_);
  block_.reset();
}

std::uint64_t RegistryHost::fast_forward_self(const store::RosterStore& roster) {
  std::lock_guard lock(epoch_mu_);
  block_.reset();
  const auto path = store::perch::epoch_path();
  std::optional<std::uint64_t> own;
  for (const auto& m : roster.members)
    if (m.pubkey_hex == self_) own = std::max(own.value_or(0), m.lease_epoch);
  // Without a row of its own there is no advertisement of this node to heal.
  if (!own) return read_epoch(path);
  store::epoch::EpochCounter epoch{path, 0};
  if (auto r = store::epoch::fast_forward_past(epoch, *own); !r) {
    const auto cur = read_epoch(path);
    emit("EPOCH_FAST_FORWARD_SKIP:" + self_ + ": could not persist the jump past fleet lease " + std::to_string(*own) +
         ": " + r.error().text + " — advertising at " + std::to_string(cur) + " until the next pass");
    return cur;
  }
  return epoch.value;
}

template <class F>
bool RegistryHost::guarded(std::string_view op, F&& change) noexcept {
  if (failed_.load()) return false;
  try {
    change();
    return true;
  } catch (const std::exception& e) {
    fail(op, e.what());
  } catch (...) {
    fail(op, "unknown failure");
  }
  return false;
}

void RegistryHost::fail(std::string_view op, std::string_view what) noexcept {
  if (failed_.exchange(true)) return;
  try {
    emit("REGISTRY_HOST_FAILED:" + self_ + ": " + std::string(op) + ": " + std::string(what) +
         " — the registry is left as it was last written and is not written again until the brain restarts");
  } catch (...) {
  }
}

namespace {

// Shell adapters this node offers to the whole subnet, in the registry's order.
std::vector<std::string> subnet_shell_adapters() {
  std::vector<std::string> out;
  for (const auto& a : runtime::registry::load_all_adapters(store::perch::adapters_dir())) {
    const auto& m = a.manifest;
    if (m.adapter.kind == runtime::manifest::AdapterKind::Shell && m.shell && m.shell->broadcast &&
        *m.shell->broadcast == runtime::manifest::Broadcast::Subnet)
      out.push_back(m.adapter.name);
  }
  return out;
}

// The project keys of the endpoint's newest sessions (at most 8, newest first); work
// done inside the state home is not a project. `key_of` names a directory's project.
std::vector<std::string> recent_projects(const fs::path& endpoint_dir, const fs::path& state_home,
                                         const std::function<std::string(const fs::path&)>& key_of) {
  std::vector<std::string> keys;
  const auto log = store::sessions_log::read_all(endpoint_dir);
  std::error_code ec;
  auto home = fs::weakly_canonical(state_home, ec);
  if (ec) home = state_home;
  for (auto it = log.rbegin(); it != log.rend() && keys.size() < 8; ++it) {
    if (!it->cwd || it->cwd->empty()) continue;
    const auto dir = fs::weakly_canonical(*it->cwd, ec);
    if (ec) continue;
    auto rel = dir.lexically_relative(home);
    if (!rel.empty() && *rel.begin() != "..") continue;  // the home itself or beneath it
    auto key = key_of(dir);
    if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
  }
  return keys;
}

// The projects the index holds for the endpoint, its own first, at most 8.
std::vector<std::string> indexed_projects(const store::project_index::LoadResult& index, const std::string& name) {
  std::vector<std::string> keys;
  const auto entry = store::project_index::endpoint_entry(index, name);
  if (!entry) return keys;
  auto add = [&](const std::string& key) {
    if (!key.empty() && keys.size() < 8 && std::find(keys.begin(), keys.end(), key) == keys.end())
      keys.push_back(key);
  };
  if (entry->project_id) add(*entry->project_id);
  for (const auto& ref : entry->refs) add(ref.id);
  return keys;
}

InstanceStatus local_status(const fs::path& dir) {
  if (store::info_json::is_live(dir)) {
    auto rest = client::rest::read_state(dir);
    if (!rest) return InstanceStatus::Active;
    switch (rest->state) {
      case client::rest::RestState::Active: return InstanceStatus::Active;
      case client::rest::RestState::Dormant: return InstanceStatus::Dormant;
      case client::rest::RestState::Suspended: return InstanceStatus::Suspended;
    }
    return InstanceStatus::Active;
  }
  return store::info_json::is_unbound(dir) ? InstanceStatus::Dormant : InstanceStatus::Suspended;
}

// The room left in each subnet's snapshot while one change is merged: taken from what
// the last change left of it, reckoned afresh only where something else changed the
// rows since (so a merge costs what it brings, not the registry's size), and kept for
// the next change when this one ends.
struct RoomBook {
  RoomBook(std::map<std::string, SubnetRegistry>& regs, std::map<std::string, std::size_t>& reckoned)
      : regs(regs), reckoned(reckoned) {}
  Room& of(const std::string& subnet) {
    auto it = rooms.find(subnet);
    if (it != rooms.end()) return it->second;
    auto held = reckoned.find(subnet);
    Room room = held != reckoned.end() ? Room{held->second} : Room::of(regs[subnet]);
    return rooms.emplace(subnet, room).first->second;
  }
  // Rows left the subnet other than through its room: reckoned afresh next time.
  void stale(const std::string& subnet) { gone.insert(subnet); }
  ~RoomBook() {
    for (const auto& [subnet, room] : rooms) reckoned[subnet] = room.used;
    for (const auto& subnet : gone) reckoned.erase(subnet);
  }
  std::map<std::string, SubnetRegistry>& regs;
  std::map<std::string, std::size_t>& reckoned;
  std::map<std::string, Room> rooms;
  std::set<std::string> gone;
};

// A description past the bound (one set before it was kept, or by hand) is not
// advertised; said once per endpoint and brain.
std::optional<std::string> advertised_description(const std::string& endpoint, std::optional<std::string> text,
                                                  std::vector<std::string>& said) {
  if (!text || text->size() <= net::registry::kDescriptionMax) return text;
  static std::mutex mu;
  static std::set<std::string> told;
  std::lock_guard lock(mu);
  if (told.insert(endpoint).second)
    said.push_back("REGISTRY_DESCRIPTION_LEFT_OUT:" + endpoint + ": its description is " +
                   std::to_string(text->size()) + " bytes, past the " + std::to_string(net::registry::kDescriptionMax) +
                   " a node advertises; the other nodes see it without one until a shorter one is set (`qel "
                   "endpoint description set --id " + endpoint + " <text>`)");
  return std::nullopt;
}

}  // namespace

std::vector<wire::RegistryFeedRecord> RegistryHost::build_advert(const fs::path& perch_root,
                                                                 const std::set<std::string>& hosted) {
  // Before any perch is read: a command's change made since is seen by the next tick.
  const auto began = net::registry::steady_now_ns();
  const auto subnets = store::subnet::load_store().subnets;
  // Under the visibility store's lock: a command's change to it while the perches are
  // walked is not written over.
  store::VisibilityStore visibility;
  bool read = false;
  (void)store::visibility::modify([&](store::VisibilityStore& held) {
    const bool homed = !store::info_json::backfill_home_subnet(perch_root, subnets, held).empty();
    visibility = held;
    read = true;
    return homed;
  });
  if (!read) visibility = store::visibility::load();
  const auto blurb = client::daemon_config::load().resources_blurb;
  const auto shells = subnet_shell_adapters();
  // Project keys may run git: read before the registry is locked.
  const fs::path state_home = perch_root.has_parent_path() ? perch_root.parent_path() : perch_root;
  std::map<std::string, std::vector<std::string>> projects;
  {
    // A directory's project key asks git; it is asked once per directory and brain.
    std::lock_guard lock(projects_mu_);
    auto key_of = [this](const fs::path& dir) {
      auto [it, fresh] = project_keys_.try_emplace(dir.string());
      if (fresh) it->second = store::project::identify_dir_key(dir);
      return it->second;
    };
    for (const auto& name : store::perch::list_endpoint_names(perch_root))
      projects[name] = recent_projects(store::perch::endpoint_dir_in(perch_root, name), state_home, key_of);
  }
  // An endpoint no session has run in yet (a fork, say) is told by the projects its
  // context names, as this node's own listing tells it: the index is read only then.
  std::optional<store::project_index::LoadResult> index;
  for (auto& [name, keys] : projects) {
    if (!keys.empty()) continue;
    if (!index) index = store::project_index::load();
    keys = indexed_projects(*index, name);
  }

  std::vector<LocalEndpoint> local;
  for (const auto& name : store::perch::list_endpoint_names(perch_root)) {
    const auto dir = store::perch::endpoint_dir_in(perch_root, name);
    LocalEndpoint e;
    e.name = name;
    e.status = local_status(dir);
    e.info = store::info_json::read(dir);
    if (auto p = projects.find(name); p != projects.end()) e.recent_projects = p->second;
    e.bound = store::info_json::is_live(dir);
    local.push_back(std::move(e));
  }
  auto advert = advertise(local, subnets, visibility, blurb, shells, hosted);
  write_verdict(began);
  return advert;
}

void RegistryHost::write_verdict(std::uint64_t began) {
  if (failed_.load() || seams_.write) return;
  net::registry::TickVerdict v;
  v.began_ns = began;
  v.boot = platform::proc::boot_id();
  {
    std::lock_guard lock(rows_mu_);
    v.left_out = left_out_;
  }
  if (v.left_out.size() > net::registry::kLeftOutMax) {
    v.left_out.resize(net::registry::kLeftOutMax);
    v.complete = false;
  }
  std::error_code ec;
  fs::create_directories(dir_, ec);
  (void)net::registry::write_atomic(net::registry::verdict_path(dir_), net::registry::verdict_text(v));
}

// Rows of perches that are gone leave this node's rows and go out withdrawn, in this
// advertisement and each one after it while carried: a push that failed, or an
// advertisement replaced before it went, takes none of them along. Under the rows lock.
std::vector<std::string> RegistryHost::withdraw_gone(const std::vector<store::SubnetRecord>& subnets,
                                                     const std::set<std::string>& local,
                                                     std::vector<wire::RegistryFeedRecord>& advert,
                                                     std::vector<std::string>& dropped) {
  std::vector<std::string> changed;
  const auto now = now_ms();
  std::set<std::string> held;
  for (const auto& sub : subnets) held.insert(sub.name);
  withdrawals_dirty_ |= std::erase_if(withdrawals_, [&](const auto& kv) {
    return !held.contains(kv.first.first) || local.contains(kv.first.second) ||
           (now > kv.second.at_ms && now - kv.second.at_ms > kWithdrawalKeepMs);
  }) > 0;
  for (const auto& sub : subnets) {
    auto& reg = rows_[sub.name];
    std::vector<std::pair<std::string, bool>> gone;  // id, whether its row was live
    for (const auto& [id, list] : reg.by_id) {
      if (local.count(id)) continue;
      for (const auto& r : list)
        if (r.node == self_) {
          gone.emplace_back(id, r.status != InstanceStatus::Offline);
          break;
        }
    }
    if (!gone.empty()) changed.push_back(sub.name);
    for (const auto& [id, live] : gone) {
      (void)net::registry::drop_node_row(reg, id, self_);
      touch("tick");
      dropped.push_back(sub.name + ":" + id);
      auto stamp = next_stamp();
      if (!stamp) continue;
      Instance row;
      row.node = self_;
      row.status = InstanceStatus::Offline;
      row.epoch = *stamp;
      row.node_label = label_;
      if (!machine_id_.empty()) row.machine_id = machine_id_;
      row.bound = false;
      withdrawals_[{sub.name, id}] = Withdrawal{std::move(row), now};
      withdrawals_dirty_ = true;
      if (live) emit("ROSTER_GHOST_HEAL:" + sub.name + ": erased perch advertised offline");
    }
  }
  while (withdrawals_.size() > kWithdrawalsMax) {
    auto oldest = std::min_element(withdrawals_.begin(), withdrawals_.end(), [](const auto& a, const auto& b) {
      return std::pair(a.second.at_ms, a.second.row.epoch) < std::pair(b.second.at_ms, b.second.row.epoch);
    });
    withdrawals_.erase(oldest);
    withdrawals_dirty_ = true;
  }
  for (const auto& sub : subnets)
    for (auto it = withdrawals_.lower_bound({sub.name, std::string()});
         it != withdrawals_.end() && it->first.first == sub.name; ++it)
      advert.push_back({wire::RegistryUpdate{sub.name, it->first.second, it->second.row, true}});
  return changed;
}

std::vector<wire::RegistryFeedRecord> RegistryHost::advertise(const std::vector<LocalEndpoint>& endpoints,
                                                              const std::vector<store::SubnetRecord>& subnets,
                                                              const store::VisibilityStore& visibility,
                                                              const std::optional<std::string>& blurb,
                                                              const std::vector<std::string>& shells,
                                                              const std::set<std::string>& hosted) {
  std::vector<wire::RegistryFeedRecord> advert;
  std::vector<std::string> dropped, said;
  // A stamp for each row and label the tick may write; the rest are drawn one by one.
  draw_block(endpoints.size() * subnets.size() + (label_ ? subnets.size() : 0));
  const bool done = guarded("registry tick", [&] {
    std::lock_guard rows_lock(rows_mu_);
    RoomBook rooms(rows_, reckoned_);
    left_out_.clear();
    std::set<std::string> local;
    for (const auto& e : endpoints) local.insert(e.name);
    for (const auto& e : endpoints) {
      const auto& name = e.name;
      const InstanceStatus status = e.status;
      const auto& info = e.info;
      for (const auto& sub : subnets) {
        auto stamp = next_stamp();
        if (!stamp) continue;
        Instance row;
        row.node = self_;
        row.status = status;
        row.epoch = *stamp;
        row.resources = advertised_description(name, info && info->resources ? info->resources : blurb, said);
        if (info) {
          row.last_active_ms = info->last_active_ms;
          if (!info->state.empty()) row.endpoint_type = info->state;
          if (info->driven_by) row.controller_node = info->driven_by;
          else if (info->controlled) row.controller_node = self_;
          // Only a harness that runs is one qel cannot attach to: an endpoint nothing runs
          // in yet is not, or a peer would refuse to attach to it once it starts here.
          row.harness_only =
              e.bound && info->state == "live_agent" && info->controllable != true && !hosted.count(name);
          row.adapter = info->adapter;
          row.controlled = info->controlled;
        }
        row.node_label = label_;
        if (!machine_id_.empty()) row.machine_id = machine_id_;
        row.shell_adapters = shells;
        row.recent_projects = e.recent_projects;
        row.bound = e.bound;
        auto& reg = rows_[sub.name];
        auto& room = rooms.of(sub.name);
        auto verdict =
            net::registry::accept_row(reg, visibility, sub.name, sub.hide_new_endpoints, name, row, &room);
        using K = net::registry::RowUpdate::Kind;
        if (verdict.kind == K::Hidden) continue;
        if (verdict.kind == K::Refused) {
          left_out_.push_back({name, sub.name, room.used, net::registry::row_bytes(row)});
          if (full_said_.insert(sub.name + "\n" + name).second)
            said.push_back("REGISTRY_FULL:" + sub.name + ": endpoint " + name + " is not advertised: " +
                           net::registry::registry_full_words(sub.name, room.used, net::registry::row_bytes(row)) +
                           "; the rows it holds stay as they are");
          continue;
        }
        full_said_.erase(sub.name + "\n" + name);
        if (verdict.kind == K::Conflict) {
          emit("REGISTRY_COLLISION:" + sub.name + ":" + verdict.collision_text());
          continue;
        }
        touch("tick");
        advert.push_back({wire::RegistryUpdate{sub.name, name, std::move(row)}});
      }
    }
    for (const auto& subnet : withdraw_gone(subnets, local, advert, dropped)) rooms.stale(subnet);
    if (label_) {
      for (const auto& sub : subnets) {
        auto stamp = next_stamp();
        if (!stamp) continue;
        if (!net::registry::label_fits(rows_[sub.name], self_, wire::NodeLabel{*label_, *stamp}, rooms.of(sub.name)))
          continue;
        (void)net::registry::apply_label_update(rows_[sub.name], self_, *label_, *stamp);
        touch("tick");
        advert.push_back({wire::NodeLabelUpdate{sub.name, self_, *label_, *stamp, notif::lines_read()}});
      }
    }
  });
  end_block();
  for (const auto& line : said) emit(line);
  if (!done) return {};
  flush();
  // Said once the snapshots no longer hold them.
  for (const auto& d : dropped) emit("REGISTRY_ROW_DROPPED:" + d + ": its perch is gone from this node");
  return advert;
}

// Under the rows lock. Bounded: past the most a node carries for several peers, the
// oldest stamps go.
void RegistryHost::heard_withdrawal(const std::string& subnet, const std::string& id, const std::string& node,
                                    std::uint64_t epoch) {
  auto& at = withdrawn_heard_[{subnet, id, node}];
  at = std::max(at, epoch);
  while (withdrawn_heard_.size() > 4 * kWithdrawalsMax)
    withdrawn_heard_.erase(std::min_element(withdrawn_heard_.begin(), withdrawn_heard_.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; }));
}

RegistryHost::Ingested RegistryHost::ingest_feed(std::string_view sender,
                                                 const std::vector<wire::RegistryFeedRecord>& batch,
                                                 const MembershipView& view) {
  Ingested out;
  if (batch.empty()) return out;
  bool heard = false;
  std::vector<std::string> said;
  const bool done = guarded("feed merge", [&] {
    std::lock_guard lock(rows_mu_);
    RoomBook rooms(rows_, reckoned_);
    // Labels first, then rows, each in batch order.
    for (const auto& rec : batch) {
      const auto* l = std::get_if<wire::NodeLabelUpdate>(&rec.v);
      if (!l) continue;
      ++out.count;
      if (!view.member(l->subnet, sender)) continue;
      heard = true;
      // Nobody else speaks for this node, and nobody for one removed from the subnet.
      if (l->node == self_ || view.roster.is_tombstoned(l->subnet, l->node)) continue;
      if (!net::registry::label_fits(rows_[l->subnet], l->node, wire::NodeLabel{l->label, l->epoch},
                                     rooms.of(l->subnet)))
        continue;
      (void)net::registry::apply_label_update(rows_[l->subnet], l->node, l->label, l->epoch);
      touch("merge");
    }
    for (const auto& rec : batch) {
      const auto* u = std::get_if<wire::RegistryUpdate>(&rec.v);
      if (!u) continue;
      ++out.count;
      if (!view.member(u->subnet, sender)) continue;
      heard = true;
      if (u->instance.node == self_ || view.roster.is_tombstoned(u->subnet, u->instance.node)) continue;
      auto& reg = rows_[u->subnet];
      // Only a node itself withdraws its row (the endpoint is gone there); a row written
      // after the withdrawal stays.
      if (u->withdrawn) {
        bool newer = false;
        for (const auto& r : net::registry::instances_of(reg, u->endpoint_id))
          if (r.node == u->instance.node && r.epoch > u->instance.epoch) newer = true;
        if (u->instance.node != sender || newer) continue;
        // Remembered, so that a row written before it and arriving after it is refused.
        heard_withdrawal(u->subnet, u->endpoint_id, u->instance.node, u->instance.epoch);
        if (net::registry::drop_node_row(reg, u->endpoint_id, sender)) {
          rooms.stale(u->subnet);
          touch("merge");
        }
        continue;
      }
      const auto late = withdrawn_heard_.find({u->subnet, u->endpoint_id, u->instance.node});
      if (late != withdrawn_heard_.end() && late->second >= u->instance.epoch) continue;
      bool was_active = false;
      for (const auto& r : net::registry::instances_of(reg, u->endpoint_id))
        if (r.node == u->instance.node && r.status == InstanceStatus::Active) was_active = true;
      auto res = net::registry::upsert_within(reg, u->endpoint_id, u->instance, rooms.of(u->subnet));
      if (res == net::registry::Upsert::Refused) continue;
      if (late != withdrawn_heard_.end() && res != net::registry::Upsert::Stale) withdrawn_heard_.erase(late);
      touch("merge");
      if (u->instance.status == InstanceStatus::Active && res == net::registry::Upsert::Replaced && !was_active &&
          u->instance.node != self_ &&
          std::find(out.activated.begin(), out.activated.end(), u->endpoint_id) == out.activated.end())
        out.activated.push_back(u->endpoint_id);
    }
    // Said once while a peer's rows do not fit, and again after they fitted.
    for (const auto& [subnet, room] : rooms.rooms) {
      const std::string key = subnet + "\n\n" + std::string(sender);
      if (!room.refused) {
        full_said_.erase(key);
        continue;
      }
      if (full_said_.insert(key).second)
        said.push_back("REGISTRY_FULL:" + subnet + ": " + std::to_string(room.refused) + " row(s) and label(s) from " +
                       std::string(sender) + " not taken: the registry of subnet '" + subnet + "' holds about " +
                       std::to_string(room.used) + " bytes, at its bound of " +
                       std::to_string(net::registry::kSnapshotMax) + " bytes; the rows it holds stay as they are");
    }
  });
  for (const auto& line : said) emit(line);
  if (!done) return {out.count, {}};
  if (heard) {
    {
      std::lock_guard lock(heard_mu_);
      heard_[std::string(sender)] = now_ms();
    }
    last_heard_.store(now_ms());
  }
  flush_after_merge();
  return out;
}

std::size_t RegistryHost::evict_silent(std::uint64_t age_ms, std::uint64_t now_ms,
                                       const std::set<std::string>& standing) {
  std::size_t total = 0;
  const bool done = guarded("silent-node eviction", [&] {
    std::lock_guard heard_lock(heard_mu_);
    std::lock_guard rows_lock(rows_mu_);
    for (auto& [subnet, reg] : rows_) {
      std::size_t n = 0;
      for (auto it = reg.by_id.begin(); it != reg.by_id.end();) {
        auto& list = it->second;
        auto gone = std::remove_if(list.begin(), list.end(), [&](const Instance& r) {
          if (r.node == self_ || standing.contains(r.node)) return false;
          auto h = heard_.find(r.node);
          if (h == heard_.end()) return false;
          return (now_ms > h->second ? now_ms - h->second : 0) > age_ms;
        });
        n += static_cast<std::size_t>(list.end() - gone);
        list.erase(gone, list.end());
        touch("evict");
        it = list.empty() ? reg.by_id.erase(it) : std::next(it);
      }
      if (n) emit("REGISTRY_EVICT:" + subnet + ": " + std::to_string(n) + " row(s) from silent node(s)");
      total += n;
    }
    if (total) reckoned_.clear();
  });
  if (done && total) flush();
  return total;
}

std::size_t RegistryHost::evict_aged_offline(std::uint64_t age_ms, std::uint64_t now_ms) {
  std::size_t total = 0;
  const bool done = guarded("aged-offline eviction", [&] {
    std::lock_guard lock(rows_mu_);
    for (auto& [subnet, reg] : rows_) {
      std::size_t n = net::registry::evict_aged_offline(reg, now_ms, age_ms, self_);
      touch("evict");
      if (n) emit("REGISTRY_EVICT_OFFLINE:" + subnet + ": " + std::to_string(n) + " aged-offline row(s)");
      total += n;
    }
    if (total) reckoned_.clear();
  });
  if (done && total) flush();
  return total;
}

std::size_t RegistryHost::evict_removed(const MembershipView& view) {
  std::size_t total = 0;
  const bool done = guarded("removed-member eviction", [&] {
    std::lock_guard lock(rows_mu_);
    std::size_t labels = 0;
    // A subnet this node left goes whole, with its rows and labels.
    for (auto it = rows_.begin(); it != rows_.end();) {
      if (std::find(view.subnets.begin(), view.subnets.end(), it->first) != view.subnets.end()) {
        ++it;
        continue;
      }
      std::size_t n = 0;
      for (const auto& [_, list] : it->second.by_id) n += list.size();
      touch("evict");
      emit("REGISTRY_EVICT_LEFT:" + it->first + ": " + std::to_string(n) + " row(s) of a subnet this node no longer holds");
      total += n;
      it = rows_.erase(it);
    }
    std::erase_if(withdrawn_heard_, [&](const auto& kv) {
      return std::find(view.subnets.begin(), view.subnets.end(), std::get<0>(kv.first)) == view.subnets.end();
    });
    for (auto& [subnet, reg] : rows_) {
      auto removed = [&](const std::string& node) { return node != self_ && view.roster.is_tombstoned(subnet, node); };
      std::size_t n = 0;
      for (auto it = reg.by_id.begin(); it != reg.by_id.end();) {
        n += std::erase_if(it->second, [&](const Instance& r) { return removed(r.node); });
        touch("evict");
        it = it->second.empty() ? reg.by_id.erase(it) : std::next(it);
      }
      labels += std::erase_if(reg.node_labels, [&](const auto& kv) { return removed(kv.first); });
      std::erase_if(reg.offline_since, [&](const auto& kv) { return removed(kv.first.second); });
      if (n) emit("REGISTRY_EVICT_REMOVED:" + subnet + ": " + std::to_string(n) + " row(s) of node(s) tombstoned there");
      total += n;
    }
    if (total || labels) reckoned_.clear();
  });
  return done ? total : 0;
}

std::size_t RegistryHost::repair_evict() {
  const auto path = net::registry::repair_evict_path(dir_);
  auto text = platform::fs::read_state_file(path);
  if (!text) return 0;
  std::error_code ec;
  fs::remove(path, ec);
  auto nodes = net::registry::parse_node_set(*text);
  if (!nodes || nodes->empty()) return 0;
  std::size_t total = 0;
  const bool done = guarded("repair eviction", [&] {
    {
      std::lock_guard lock(heard_mu_);
      for (const auto& n : *nodes) heard_.erase(n);
    }
    std::lock_guard lock(rows_mu_);
    for (auto& [subnet, reg] : rows_) {
      std::size_t n = 0;
      for (auto it = reg.by_id.begin(); it != reg.by_id.end();) {
        n += std::erase_if(it->second, [&](const Instance& r) { return nodes->count(r.node) > 0; });
        touch("evict");
        it = it->second.empty() ? reg.by_id.erase(it) : std::next(it);
      }
      if (n) emit("REPAIR_EVICT:" + subnet + ": " + std::to_string(n) + " superseded row(s)");
      total += n;
    }
    if (total) reckoned_.clear();
  });
  if (done && total) flush();
  return total;
}

std::map<std::string, bool> RegistryHost::live_nodes() const {
  std::lock_guard lock(rows_mu_);
  std::map<std::string, bool> out;
  for (const auto& [_, reg] : rows_)
    for (const auto& [node, live] : net::registry::node_presence(reg)) out[node] = out[node] || live;
  return out;
}

std::vector<Instance> RegistryHost::rows_for_endpoint(std::string_view endpoint_id) const {
  std::lock_guard lock(rows_mu_);
  std::vector<Instance> out;
  for (const auto& [_, reg] : rows_)
    for (const auto& r : net::registry::instances_of(reg, endpoint_id)) out.push_back(r);
  return out;
}

std::optional<SubnetRegistry> RegistryHost::subnet_snapshot(std::string_view subnet) const {
  std::lock_guard lock(rows_mu_);
  auto it = rows_.find(std::string(subnet));
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

void RegistryHost::flush() {
  // Nothing is written from a registry that a failed change may have left half done.
  if (failed_.load()) return;
  // Under the files' lock, from the membership as it is on disk now: rows of a subnet
  // left or of a member pruned since they came are dropped, not written back over the
  // files the command line changed. Without the lock nothing is written this time.
  platform::FileLock files;
  if (!seams_.write) {
    auto lock = net::registry::lock_files(dir_);
    if (!lock) {
      std::lock_guard wait(flush_mu_);
      flush_waiting_ = true;
      return;
    }
    files = std::move(*lock);
  }
  if (seams_.membership)
    if (auto view = seams_.membership()) (void)evict_removed(*view);
  if (failed_.load()) return;
  {
    std::lock_guard lock(flush_mu_);
    last_flush_ms_ = now_ms();
    flush_waiting_ = false;
  }
  const auto write = [this](const fs::path& p, std::string_view bytes) {
    if (seams_.write) seams_.write(p, bytes);
    else (void)net::registry::write_atomic(p, bytes);
  };
  {
    std::lock_guard lock(rows_mu_);
    if (rows_.empty()) return;
    if (!seams_.write) {
      std::error_code ec;
      fs::create_directories(dir_, ec);
      if (ec) return;
    }
    for (const auto& [subnet, reg] : rows_) {
      const auto text = wire::write_roster_snapshot(reg.snapshot());
      // Never met while the merges keep their room; a file past the bound no reader takes.
      if (text.size() > net::registry::kSnapshotMax) {
        emit("REGISTRY_SNAPSHOT_NOT_WRITTEN:" + subnet + ": " + std::to_string(text.size()) + " bytes, past the " +
             std::to_string(net::registry::kSnapshotMax) + " its readers take; the file keeps what it held");
        continue;
      }
      write(net::registry::subnet_file(dir_, subnet), text);
    }
    if (withdrawals_dirty_) {
      std::string text;
      for (const auto& [key, w] : withdrawals_)
        text += wire::RegistryFeedRecord{wire::RegistryUpdate{key.first, key.second, w.row, true}}.to_json() + "\n";
      write(net::registry::withdrawn_meta_path(dir_), text);
      withdrawals_dirty_ = false;
    }
  }
  std::lock_guard lock(heard_mu_);
  if (heard_.empty()) return;
  write(net::registry::heard_meta_path(dir_), net::registry::heard_text(heard_));
}

// Every subnet file holds the whole registry: written after each of N peers' merges in
// a period, a node would write N times N rows per period.
void RegistryHost::flush_after_merge() {
  {
    std::lock_guard lock(flush_mu_);
    const auto now = now_ms();
    if (flush_gap_ms_ && last_flush_ms_ && now >= *last_flush_ms_ && now - *last_flush_ms_ < flush_gap_ms_) {
      flush_waiting_ = true;
      return;
    }
  }
  flush();
}

bool RegistryHost::flush_waiting() const {
  std::lock_guard lock(flush_mu_);
  return flush_waiting_;
}

void RegistryHost::flush_pending() {
  {
    std::lock_guard lock(flush_mu_);
    if (!flush_waiting_) return;
    const auto now = now_ms();
    if (last_flush_ms_ && now >= *last_flush_ms_ && now - *last_flush_ms_ < flush_gap_ms_) return;
  }
  flush();
}

}  // namespace qel::brain::feeds
