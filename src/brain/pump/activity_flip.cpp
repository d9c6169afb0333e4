/*
 * Tells linked shells when their owner's activity changes. `flip_loop` runs a pass when the
 * trigger file appears, or about two seconds after the last one; each pass takes a snapshot of
 * online shells, compares it with the `ReportedMap` the loop keeps, and writes a record for each
 * difference. The trigger only hastens a pass, since the state itself is read from the perch
 * store.
 */
#include "brain/pump/activity_flip.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include "client/pipe_names.hpp"
#include "client/shell/drive_client.hpp"
#include "client/shell/shell_channel.hpp"
#include "client/shell/shell_instances.hpp"
#include "platform/clock.hpp"
#include "platform/fs/dir_watch.hpp"
#include "platform/fs/fs.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"

namespace qel::brain::activity {

namespace fs = std::filesystem;

fs::path flip_path() { return store::perch::identity_dir() / "activity-flip"; }

// Only the file's presence matters to the loop, so it is written empty; failures are not reported
// to the caller.
void touch(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  (void)platform::fs::write_file_atomic(path, "", false);
}

namespace {

struct Entry {
  std::string owner;
  std::string shell;
  Reported state;
};

std::vector<Entry> snapshot(const fs::path& vunery) {
  std::vector<Entry> out;
  for (const auto& owner : store::perch::list_endpoint_names(vunery)) {
    std::vector<std::pair<std::string, std::string>> shells;
    for (const auto& [name, info] : store::shellinfo::list_shells(vunery, owner)) {
      const auto dir = store::perch::shell_dir(vunery, owner, name);
      if (!store::shellinfo::is_online(dir, info)) continue;
      auto token = client::shellhost::read_link_token(dir);
      if (!token) continue;
      shells.emplace_back(name, *token);
    }
    // The owner's activity is read once, so its shells all carry the same state.
    if (shells.empty()) continue;
    const auto a = store::perch::read_activity(store::perch::endpoint_dir_in(vunery, owner));
    for (auto& [name, token] : shells) out.push_back({owner, name, {std::move(token), a.idle, a.since}});
  }
  return out;
}

}  // namespace

std::size_t flip_pass(const fs::path& vunery, std::string_view drive_pipe, ReportedMap& reported,
                      std::uint64_t now_ms) {
  auto seen = snapshot(vunery);
  std::size_t sent = 0;
  for (const auto& e : seen) {
    auto it = reported.find({e.owner, e.shell});
    if (it != reported.end() && it->second == e.state) continue;
    // The clock stands in for a missing `since` in the record alone; `e.state` stays without it,
    // so the passing of time is not taken for a change.
    auto record = client::shelllink::encode_activity_record(e.owner, e.state.idle, e.state.since.value_or(now_ms));
    (void)client::drivehub::activity_write(drive_pipe, e.owner, e.shell, e.state.token, std::move(record));
    ++sent;
  }
  // Entries that disappeared are forgotten, so a shell that comes back is told again.
  reported.clear();
  for (auto& e : seen) reported[{std::move(e.owner), std::move(e.shell)}] = std::move(e.state);
  return sent;
}

void flip_loop(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto trigger = flip_path();
  const auto pipe = client::drive_socket_name();
  ReportedMap reported;
  std::optional<Clock::time_point> last;
  // The trigger is looked for when it is made, not every 200 ms.
  platform::fs::DirWatch watch(trigger.parent_path(), {trigger.filename().string()}, std::chrono::milliseconds(200));
  while (!stop.stop_requested()) {
    std::error_code ec;
    // Removed before the pass: a trigger made while the pass runs survives to start another.
    const bool kicked = fs::remove(trigger, ec);
    // With the last pass ended 0.5 s ago, a trigger runs one now; without it the loop waits 1.5 s
    // more.
    if (kicked || !last || Clock::now() - *last >= std::chrono::seconds(2)) {
      (void)flip_pass(store::perch::vunery_dir(), pipe, reported, platform::clock::now_ms());
      last = Clock::now();
    }
    (void)watch.wait(stop, *last + std::chrono::seconds(2));
  }
}

}  // namespace qel::brain::activity
