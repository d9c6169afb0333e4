#include "brain/dispatch/dispatch_worker.hpp"

#include <set>
#include <thread>

#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "platform/clock.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"

namespace qel::brain::dispatch {

using Clock = std::chrono::steady_clock;
using proto::oneline::emit;
using proto::oneline::write_stderr;

namespace {

// The longest the worker waits for the broker's word while nothing is due.
constexpr auto quiet_wait_max = std::chrono::seconds(30);

}  // namespace

std::vector<wire::msg::NetStreamInfo> pick_rows(WorkerState& st, const std::vector<wire::msg::NetStreamInfo>& rows,
                                                Mono now) {
  std::vector<wire::msg::NetStreamInfo> start;
  std::set<std::uint64_t> listed;
  // The streams that await a lane started here, by peer and lane: no more of them than
  // the lanes free.
  std::map<std::pair<std::string, Lane>, std::size_t> woken;
  std::lock_guard lk(st.table_mu);
  std::size_t running = st.in_flight.load();
  for (const auto& r : rows) {
    listed.insert(r.stream_id);
    if (r.initiated_locally || r.next_seq == 0) continue;
    if (running >= max_in_flight) continue;
    std::uint32_t attempt = 0;
    if (auto it = st.table.find(r.stream_id); it != st.table.end()) {
      const auto& e = it->second;
      if (e.state == StreamEntry::State::AwaitsLane) {
        const auto lane = lane_of(e.kind);
        auto& n = woken[{r.remote_id_hex, lane}];
        if (n >= st.lanes.room(r.remote_id_hex, lane)) continue;
        ++n;
      } else if (e.state != StreamEntry::State::RetryAt || now < e.at) {
        continue;
      }
      attempt = e.attempt;
    }
    st.table[r.stream_id] = StreamEntry{StreamEntry::State::InFlight, attempt, {}};
    ++running;
    start.push_back(r);
  }
  // A stream being served stays, listed or not: its thread still writes its entry.
  std::erase_if(st.table, [&](const auto& kv) {
    return !listed.contains(kv.first) && kv.second.state != StreamEntry::State::InFlight;
  });
  return start;
}

std::optional<Seat> seat_web_answer(WorkerState& st, std::string_view node) {
  auto seat = st.web.take(node);
  if (seat) --st.in_flight;
  return seat;
}

std::optional<Seat> seat_for(WorkerState& st, std::uint8_t kind, std::string_view node) {
  if (kind == kind_web) return seat_web_answer(st, node);
  auto seat = st.lanes.take(node, lane_of(kind));
  if (seat) --st.in_flight;
  return seat;
}

void stream_thread(std::shared_ptr<WorkerState> st, wire::msg::NetStreamInfo info, std::uint32_t attempt) {
  auto began = Clock::now();
  StreamRow row{info.stream_id, info.conn_id, info.remote_id_hex, info.floor_seq, info.finished};
  bool seated = false;
  auto r = serve_stream(st->pipe, row, st->feed, [&](std::uint8_t kind, std::string_view node) {
    auto seat = seat_for(*st, kind, node);
    seated = seat.has_value();
    return seat;
  });
  if (!seated) --st->in_flight;
  if (r.awaits_lane) {
    // Nothing of it was read: it waits, held by the broker, until its peer has a lane free.
    std::lock_guard lk(st->table_mu);
    st->table[info.stream_id] = StreamEntry{StreamEntry::State::AwaitsLane, attempt, {}, r.kind};
    return;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  auto debug = outcome_debug(r.outcome);

  if (auto* served = std::get_if<Served>(&r.outcome)) {
    if (auto c = connect_broker(st->pipe)) (void)client::net_stream_retire(*c, info.stream_id, false);
    if (!served->before_serving) st->breaker.reset();
    if (served->cut_after) emit("DISPATCH:" + std::to_string(info.stream_id) + ":" + debug);
  } else {
    emit("DISPATCH:" + std::to_string(info.stream_id) + ":" + debug);
    write_stderr(format_event(st->generation, info.stream_id, r.kind, attempt, info.conn_id, "worker-outcome",
                              debug + " elapsed_ms=" + std::to_string(elapsed) +
                                  " endpoint=" + r.endpoint.value_or("-")) +
                 "\n");
  }

  std::uint64_t window = 0;
  // A web answer that failed says nothing of the peers' subscribers: its requester stopped it.
  if (auto* f = std::get_if<Failed>(&r.outcome); f && r.kind != kind_web && is_busy(f->text))
    window = st->breaker.trip(Clock::now(), st->generation, info.stream_id, attempt, info.conn_id);
  auto next = next_stream_entry(r.outcome, r.kind, attempt, Clock::now(), window);
  if (next.retire_terminally) {
    if (auto c = connect_broker(st->pipe)) (void)client::net_stream_retire(*c, info.stream_id, true);
    write_stderr(format_event(st->generation, info.stream_id, r.kind, attempt, info.conn_id,
                              retire_event(r.kind), retire_detail(r.kind)) +
                 "\n");
  }
  std::lock_guard lk(st->table_mu);
  st->table[info.stream_id] = next.entry;
}

std::optional<Mono> quiet_until(WorkerState& st, Mono now) {
  auto until = now + quiet_wait_max;
  std::lock_guard lk(st.table_mu);
  if (st.in_flight.load() > 0) return std::nullopt;
  for (const auto& [id, e] : st.table) {
    // A lane is given back by a stream's end, which the broker does not tell of.
    if (e.state == StreamEntry::State::InFlight || e.state == StreamEntry::State::AwaitsLane) return std::nullopt;
    if (e.state == StreamEntry::State::RetryAt) until = std::min(until, e.at);
  }
  return until;
}

qel::Result<void, std::string> run(std::string pipe, std::shared_ptr<FeedContext> feed, std::stop_token stop,
                                   std::chrono::milliseconds period) {
  auto conn = connect_broker(pipe);
  if (!conn) return std::unexpected(conn.error().text);
  // A stop ends a wait held by the broker.
  std::stop_callback on_stop(stop, [&conn] { conn->shutdown(); });
  auto st = std::make_shared<WorkerState>();
  st->pipe = std::move(pipe);
  st->feed = std::move(feed);
  st->generation = platform::clock::now_ms();
  // The streams' threads are the process's: a feed lasts as long as its stream, and a
  // worker started again must not wait for them to take new streams. Their reads end
  // with the broker's connections.
  auto& streams = platform::threads::process_crew();
  std::uint64_t arrivals = 0;
  bool broker_tells = true;  // until the broker answers that it cannot
  while (!stop.stop_requested()) {
    if (st->breaker.tripped(Clock::now())) {
      std::this_thread::sleep_for(period);
      continue;
    }
    auto rows = client::net_streams(*conn);
    if (!rows) {
      if (stop.stop_requested()) return {};
      return std::unexpected(rows.error().text);
    }
    for (auto& row : pick_rows(*st, rows->streams, Clock::now())) {
      std::uint32_t attempt = 0;
      {
        std::lock_guard lk(st->table_mu);
        attempt = st->table[row.stream_id].attempt;
      }
      ++st->in_flight;
      if (!streams.start("", [st, row = std::move(row), attempt]() mutable { stream_thread(st, std::move(row), attempt); }))
        return std::unexpected(std::string("failed to spawn thread"));
    }
    if (!broker_tells) {
      std::this_thread::sleep_for(period);
      continue;
    }
    // With streams in hand (their outcomes set the next retry) the rows are asked for
    // again after one period at the latest, and at once when a new stream arrives.
    auto quiet = quiet_until(*st, Clock::now());
    auto wait = quiet ? std::max(std::chrono::ceil<std::chrono::milliseconds>(*quiet - Clock::now()),
                                 std::chrono::milliseconds(0))
                      : period;
    auto told = client::net_streams_wait(*conn, arrivals, wait);
    if (!told) {
      if (stop.stop_requested()) return {};
      broker_tells = false;
      continue;
    }
    arrivals = *told;
  }
  return {};
}

void run_worker(std::stop_token stop, const proc::NetUp& up) {
  auto r = run(client::broker_socket_name(), up.feed, stop, std::chrono::milliseconds(100));
  if (!r) emit("DISPATCH_LOOP_FAIL: " + r.error());
}

}  // namespace qel::brain::dispatch
