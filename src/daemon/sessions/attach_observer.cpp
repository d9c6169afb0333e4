#include "daemon/sessions/attach_observer.hpp"

#include <chrono>
#include <set>
#include <thread>

#include "client/pipe_names.hpp"
#include "client/shell/drive_client.hpp"
#include "client/shell/shell_channel.hpp"
#include "client/shell/shell_instances.hpp"
#include "daemon/broker/broker.hpp"
#include "daemon/sessions/output_ring.hpp"
#include "daemon/sessions/sessions.hpp"
#include "platform/clock.hpp"
#include "platform/local_socket.hpp"
#include "proto/event.hpp"
#include "proto/oneline.hpp"
#include "store/db/spool.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"

namespace qel::daemon::attachment {

namespace fs = std::filesystem;

Snapshot attach_snapshot(Broker& b) {
  std::vector<std::pair<std::string, std::shared_ptr<SessionState>>> hosted;
  {
    auto& table = *sessionhost::sessions(b).table;
    std::lock_guard lock(table.mu);
    for (const auto& [id, s] : table.rows)
      if (!s.endpoint.empty() && s.state) hosted.emplace_back(s.endpoint, s.state);
  }
  Snapshot out;
  for (const auto& [endpoint, state] : hosted) {
    AttachStatus st;
    {
      auto g = sessionhost::repair_output_ring(*state);
      auto sum = sessionhost::attachment_summary(*state);
      st.controlled = sum.controller_attached;
      st.controller_node = sum.controller_by;
      st.viewers = static_cast<std::uint32_t>(state->viewers.size());
      st.viewer_nodes = std::move(sum.viewers);
    }
    out.emplace(endpoint, std::move(st));  // the first session of a name wins
  }
  return out;
}

namespace {

// The one node whose count differs between the two lists, if exactly one does.
std::optional<std::string> changed_node(const std::vector<std::string>& before, const std::vector<std::string>& now) {
  std::map<std::string, int> count;
  for (const auto& n : before) ++count[n];
  for (const auto& n : now) --count[n];
  std::set<std::string> differing;
  for (const auto& [n, c] : count)
    if (c != 0) differing.insert(n);
  if (differing.size() != 1) return std::nullopt;
  return *differing.begin();
}

}  // namespace

std::vector<Frame> push_shell_frames(const Snapshot& snap, const fs::path& vunery, LastSent& last) {
  LastSent rows;
  std::vector<Frame> frames;
  for (const auto& [owner, st] : snap) {
    for (const auto& [name, info] : store::shellinfo::list_shells(vunery, owner)) {
      const auto dir = store::perch::shell_dir(vunery, owner, name);
      if (!store::shellinfo::is_online(dir, info)) continue;
      auto token = client::shellhost::read_link_token(dir);
      if (!token) continue;
      Sent now{*token, st};
      auto prev = last.find({owner, name});
      std::optional<std::optional<std::string>> frame;  // set: a frame is owed, with its "changed"
      if (prev == last.end() || prev->second.token != *token) {
        frame.emplace(std::nullopt);
      } else if (!(prev->second.status == st)) {
        frame.emplace(changed_node(prev->second.status.viewer_nodes, st.viewer_nodes));
      }
      if (frame)
        frames.push_back({owner, name, *token,
                          client::shelllink::encode_attach_record(owner, st.controlled, st.controller_node, st.viewers,
                                                          st.viewer_nodes, *frame)});
      rows.emplace(std::pair{owner, name}, std::move(now));
    }
  }
  last = std::move(rows);
  return frames;
}

std::vector<Notice> step_notices(const Snapshot& snap, std::map<std::string, NoticeState>& states,
                                 std::uint64_t now_ms) {
  std::erase_if(states, [&](const auto& e) { return !snap.count(e.first); });
  std::vector<Notice> out;
  for (const auto& [name, st] : snap) {
    auto& s = states[name];
    if (st.controlled || st.viewers > 0) {
      s.tracking = false;
      if (s.away_sent) {
        s.away_sent = false;
        out.push_back({Notice::Kind::Return, name});
      }
      continue;
    }
    if (!s.tracking) {
      s.tracking = true;
      s.unattached_since_ms = now_ms;
    }
    const std::uint64_t gone = now_ms > s.unattached_since_ms ? now_ms - s.unattached_since_ms : 0;
    if (!s.away_sent && gone >= kAwayAfterMs) {
      s.away_sent = true;
      out.push_back({Notice::Kind::Away, name});
    }
  }
  return out;
}

void deliver_notice(const Notice& n) {
  const bool away = n.kind == Notice::Kind::Away;
  const std::string body =
      away ? "Your QEL endpoint has gone 5 minutes without an attached controller or viewer. Proceed in your current "
             "state, but do not assume the user can see your output. For all user-aimed information, withhold it "
             "until a controller or viewer attaches. You will be notified if that happens.\n\nIf you are actively "
             "collaborating with any viewed-and-relevant same-node endpoints, share said information with them. "
             "Avoid instigating unwarranted comms."
           : "Someone has attached to your QEL endpoint again. The withholding no longer applies — user-aimed "
             "information can go to the user from here.";
  const std::string text = proto::event::write_event("notify", {{"from", "qel"}}, body);
  const std::string kind = away ? "away" : "return";
  auto r = store::spool::enqueue_with(store::perch::endpoint_dir(n.endpoint), "qel", text, "active_only", "any", false);
  if (r)
    proto::oneline::emit("ATTACH_NOTICE:" + n.endpoint + ": " + kind + " notice spooled");
  else
    proto::oneline::emit("ATTACH_NOTICE_FAIL:" + n.endpoint + ": " + kind + " notice not spooled (" + r.error().message +
                         ")");
}

void run_observer(std::stop_token stop, const std::function<Snapshot()>& source) {
  using Clock = std::chrono::steady_clock;
  platform::set_thread_name("attach-observer");
  const auto pipe = client::drive_socket_name();
  LastSent last;
  std::map<std::string, NoticeState> states;
  std::optional<Clock::time_point> scanned;
  bool hosting = true;
  while (!stop.stop_requested()) {
    const bool changed = sessionhost::presence_dirty().exchange(false);
    if (changed || !scanned || (hosting && Clock::now() - *scanned >= std::chrono::seconds(2))) {
      const auto snap = source();
      for (auto& f : push_shell_frames(snap, store::perch::vunery_dir(), last))
        (void)client::drivehub::attach_write(pipe, f.owner, f.shell, f.token, std::move(f.payload));
      for (const auto& n : step_notices(snap, states, platform::clock::now_ms())) deliver_notice(n);
      scanned = Clock::now();
      hosting = !snap.empty();
    }
    // Asleep until the broker marks a presence change or the next scan falls due. With
    // no endpoint hosted a scan has nothing to look at: a session hosted marks a change.
    const auto next = *scanned + (hosting ? Clock::duration(std::chrono::seconds(2)) : std::chrono::hours(24));
    sessionhost::await_presence_dirty(stop, next);
  }
}

}  // namespace qel::daemon::attachment
