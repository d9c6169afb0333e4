// The inbound stream dispatch worker: it asks the broker for the mesh streams that
// peers opened to this node and serves each one that has data on a thread of its own,
// never the same stream twice at once. Each starts in one of 8 slots; a web fetch, once
// it is known for one, is answered in a seat of its own, and a stream that goes on for
// as long as its peer's link takes in a lane of its peer's, and each gives its slot back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "brain/dispatch/outcome.hpp"
#include "brain/dispatch/peer_lanes.hpp"
#include "brain/dispatch/serve.hpp"
#include "brain/dispatch/web_seats.hpp"
#include "brain/proc/brain_main.hpp"
#include "platform/result.hpp"
#include "wire/local/msg_net.hpp"

namespace qel::brain::dispatch {

inline constexpr std::size_t max_in_flight = 8;

// What the worker and its stream threads share.
struct WorkerState {
  std::string pipe;
  std::shared_ptr<FeedContext> feed;
  std::uint64_t generation = 0;  // Unix ms at the worker's start
  Breaker breaker;
  std::mutex table_mu;
  std::map<std::uint64_t, StreamEntry> table;
  std::atomic<std::size_t> in_flight{0};  // the slots held, streams in their seats and lanes aside
  WebSeats web;
  PeerLanes lanes;
};

// A seat for a web answer to `node`; once seated the answer gives back the slot it was
// started in, so downloads never hold the slots the other kinds are served in.
std::optional<Seat> seat_web_answer(WorkerState& st, std::string_view node);

// The seat of a stream of `kind` from `node`: a web answer's, or a lane of the node's;
// once seated the stream gives back the slot it was started in.
std::optional<Seat> seat_for(WorkerState& st, std::uint8_t kind, std::string_view node);

// One poll's worth of rows: which to start now. A stream that awaits a lane starts again
// once its peer has one free. Entries of streams the broker no longer lists are dropped
// from the table (their ids are never reused).
std::vector<wire::msg::NetStreamInfo> pick_rows(WorkerState& st, const std::vector<wire::msg::NetStreamInfo>& rows,
                                                Mono now);

// When the worker may next wait for the broker's word until: the earliest retry, or
// none while a stream is being served.
std::optional<Mono> quiet_until(WorkerState& st, Mono now);

// The body of one stream thread.
void stream_thread(std::shared_ptr<WorkerState> st, wire::msg::NetStreamInfo row, std::uint32_t attempt);

// Until the stop: while nothing is being served and no retry is due, waits for the
// broker to tell of a peer's stream that brought bytes; otherwise asks for the rows
// every `period`, as it does against a broker that cannot tell. The error that ended
// it otherwise; either way only once the streams it serves are through.
qel::Result<void, std::string> run(std::string pipe, std::shared_ptr<FeedContext> feed, std::stop_token stop,
                                   std::chrono::milliseconds period);

// The consumer's body: `run` every 100 ms, a "DISPATCH_LOOP_FAIL" line when it ends.
void run_worker(std::stop_token stop, const proc::NetUp& up);

}  // namespace qel::brain::dispatch
