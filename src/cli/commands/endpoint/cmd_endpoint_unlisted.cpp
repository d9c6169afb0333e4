#include "cli/commands/endpoint/cmd_endpoint_unlisted.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "cli/commands/endpoint/cmd_endpoint_rows.hpp"
#include "cli/route/daemon_link.hpp"
#include "cli/route/driver.hpp"
#include "cli/route/known_endpoints.hpp"
#include "cli/core/output.hpp"
#include "cli/core/wait_notice.hpp"
#include "cli/route/roster_identity.hpp"
#include "cli/route/unlisted_probe.hpp"
#include "cli/route/visibility_view.hpp"
#include "store/db/probe.hpp"

namespace qel::cli {

namespace {

constexpr std::size_t kWindow = 16;
constexpr auto kProbeWait = std::chrono::seconds(10);

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Provenance from_source(KnownSource s) {
  switch (s) {
    case KnownSource::KnockSent: return Provenance::InvitedOutbound;
    case KnownSource::RuleSubject: return Provenance::AdmitsInbound;
    case KnownSource::RecentContact: return Provenance::RecentTraffic;
  }
  return Provenance::AdmitsInbound;
}

}  // namespace

std::string_view provenance_word(Provenance p) {
  switch (p) {
    case Provenance::InvitedOutbound: return "invited-outbound";
    case Provenance::AdmitsInbound: return "admits-inbound";
    case Provenance::RecentTraffic: return "recent-traffic";
  }
  return "admits-inbound";
}

std::string_view presence_word(UnlistedPresence p) {
  switch (p) {
    case UnlistedPresence::Listening: return "listening";
    case UnlistedPresence::Busy: return "busy";
    case UnlistedPresence::Offline: return "offline";
    case UnlistedPresence::Unknown: return "unknown";
    case UnlistedPresence::NotAsked: return "not asked";
  }
  return "unknown";
}

std::vector<UnlistedEndpoint> gather_unlisted(const SnapshotSet& snaps, const std::vector<std::string>& subnets,
                                              const std::set<std::string, std::less<>>& local_ids) {
  auto probe = store::registry::probe_begin("unlisted.evidence", "none");
  auto view = load_visibility_view(local_ids);
  std::set<std::string, std::less<>> listed;
  for (const auto& name : subnets)
    if (auto it = snaps.find(name); it != snaps.end())
      for (const auto& row : build_endpoint_rows(it->second, view, name)) listed.insert(row.id);
  std::vector<UnlistedEndpoint> out;
  for (auto& k : unlisted_known_endpoints(listed, local_ids, view, now_ms()))
    out.push_back({k.name, k.hint, k.node, k.node ? snapshot_node_label(snaps, *k.node) : std::nullopt,
                   from_source(k.source), UnlistedPresence::NotAsked});
  probe.end("outcome=returned rows=" + std::to_string(out.size()) + " producer=evidence_gathered");
  return out;
}

UnlistedPresence unlisted_presence_probe(const std::string& endpoint, const std::string& node,
                                         const std::string& asker, const std::string& label) {
  auto link = driver::system_link();
  switch (driver::probe_presence(*link, endpoint, node, asker, label)) {
    case driver::Presence::Listening: return UnlistedPresence::Listening;
    case driver::Presence::Busy: return UnlistedPresence::Busy;
    case driver::Presence::Offline: return UnlistedPresence::Offline;
    case driver::Presence::Unknown: break;
  }
  return UnlistedPresence::Unknown;
}

std::vector<UnlistedEndpoint> probe_unlisted(std::vector<UnlistedEndpoint> list, const PresenceProbe& probe,
                                             const std::set<std::string>& held_offline) {
  struct Work {
    std::size_t index;  // in the list
    std::string endpoint, node;
    std::optional<std::string> label;
  };
  std::vector<Work> work;
  std::size_t held = 0;
  auto wl = store::registry::probe_begin("unlisted.worklist", "none");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].node) continue;
    // What this node already holds offline would only cost the whole wait to say again.
    if (held_offline.contains(*list[i].node)) {
      list[i].presence = UnlistedPresence::Offline;
      ++held;
    } else {
      work.push_back({i, list[i].id, *list[i].node, list[i].node_label});
    }
  }
  wl.end("outcome=ready rows=" + std::to_string(list.size()) + " probes=" + std::to_string(work.size()) +
         " not_asked=" + std::to_string(std::count_if(list.begin(), list.end(), [](const auto& u) { return !u.node; })) +
         " held_offline=" + std::to_string(held) + " window_cap=16 outer_budget_ms=10000");
  auto barrier = store::registry::probe_begin("unlisted.barrier", "sequential_windows_of_per_probe_wall_waits");
  barrier.line("probes=" + std::to_string(work.size()) + " cap=16 budget_ms=10000");
  if (work.empty()) {
    barrier.end("outcome=complete wrappers_joined=0 producer=empty_worklist");
    return list;
  }
  if (work.size() > kWindow) {
    proto::oneline::emit("Probing " + std::to_string(work.size()) + " nodes in batches of 16 — wait may be a small multiple of "
                         "the probe ceiling.");
    std::fflush(stderr);
  }
  // Each probe may wait for its whole budget on a node that does not answer.
  std::optional<std::chrono::seconds> budget;
  if (work.size() <= kWindow) budget = kProbeWait;
  std::set<std::string> nodes;
  for (const auto& w : work) nodes.insert(w.node);
  WaitNotice notice(nodes.size() == 1 && work.size() == 1
                        ? "Asking " + node_display(work.front().node, work.front().label) + " whether " +
                              work.front().endpoint +
                              " is there"
                        : "Asking " + std::to_string(nodes.size()) + (nodes.size() == 1 ? " node" : " nodes") +
                              " about " + std::to_string(work.size()) + " endpoints known here",
                    budget);
  // Who asks is found only when somebody is to be asked.
  const auto context = std::make_shared<const std::string>(roster::roster_identity().value_or(""));
  std::vector<UnlistedPresence> slots(work.size(), UnlistedPresence::Unknown);
  const bool tracing = store::registry::probe_tracing();
  for (std::size_t start = 0, window = 0; start < work.size(); start += kWindow, ++window) {
    const std::size_t end = std::min(work.size(), start + kWindow);
    auto wp = store::registry::probe_begin("unlisted.window", "wrapper_join_barrier");
    wp.line("window=" + std::to_string(window) + " probes=" + std::to_string(end - start) +
            " prior_wrappers_joined=" + std::to_string(start));
    std::vector<std::future<qel::Result<std::uint8_t, std::string>>> threads;
    for (std::size_t k = start; k < end; ++k) {
      wp.line("outcome=queued index=" + std::to_string(k) + " endpoint=" + work[k].endpoint + " node=" + work[k].node);
      unlisted::ProbeTask task;
      task.kind = unlisted::ProbeKind::Presence;
      task.endpoint = work[k].endpoint;
      task.node = work[k].node;
      task.budget = kProbeWait;
      task.context = context;
      task.base = start;
      task.offset = k - start;
      task.tracing = tracing;
      task.fallback = static_cast<std::uint8_t>(UnlistedPresence::Unknown);
      task.probe = [probe](const std::string& e, const std::string& n, const std::shared_ptr<const std::string>& asker,
                           const std::string& label) {
        return static_cast<std::uint8_t>(probe(e, n, *asker, label));
      };
      threads.push_back(std::async(std::launch::async, unlisted::run_wrapper, std::move(task)));
    }
    std::size_t joined = 0;
    for (std::size_t k = start; k < end; ++k) {
      bool ok = true;
      try {
        auto got = threads[k - start].get();
        ok = got.has_value();
        slots[k] = ok && *got <= 3 ? static_cast<UnlistedPresence>(*got) : UnlistedPresence::Unknown;
      } catch (...) {
        ok = false;
        slots[k] = UnlistedPresence::Unknown;
      }
      ++joined;
      wp.line("index=" + std::to_string(k) + " outcome=" + (ok ? "joined" : "wrapper_panicked") +
              " wrappers_joined=" + std::to_string(joined));
    }
    wp.end("outcome=complete window=" + std::to_string(window) + " wrappers_joined=" + std::to_string(end - start) +
           " producer_completion=not_implied");
  }
  barrier.end("outcome=complete wrappers_joined=" + std::to_string(work.size()) + " producer_completion=not_implied");
  for (std::size_t k = 0; k < work.size(); ++k) list[work[k].index].presence = slots[k];
  return list;
}

std::string render_unlisted(const std::vector<UnlistedEndpoint>& list, bool colour) {
  if (list.empty()) return {};
  std::string out = paint("Known to this node, not listed in a shared subnet", "38;5;135", colour) + "\n";
  bool unknown = false;
  for (const auto& u : list) {
    std::string node = u.node ? node_display(*u.node, u.node_label) : "node unknown";
    out += "  " + shown_padded(u.id, 24) + " UNLISTED  " + shown_padded(provenance_word(u.provenance), 17) + " " +
           shown_padded(node, 18) + " " + shown_padded(presence_word(u.presence), 10) + " " + shown_text(u.evidence) +
           "\n";
    unknown = unknown || u.presence == UnlistedPresence::Unknown;
  }
  if (unknown)
    out += paint("  unknown — nobody answered, or their node cannot tell busy from offline", "90", colour) + "\n";
  return out;
}

}  // namespace qel::cli
