// Serving one inbound stream: its first record, its kind, the handler of that kind on a
// connection of its own, then the stream's retirement.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brain/dispatch/outcome.hpp"
#include "brain/dispatch/seat.hpp"
#include "brain/proc/feed_context.hpp"
#include "client/brain_client.hpp"
#include "platform/result.hpp"
#include "proto/json.hpp"

namespace qel::brain::dispatch {

// A broker connection: up to 300 attempts, 10 ms apart; the last attempt's error.
// `bounded_reads`: one whose reads may carry a deadline (a handler's, see read_stream).
qel::Result<client::BrokerClient, platform::IoError> connect_broker(std::string_view pipe, bool bounded_reads = false);

// The row of a held stream as serving needs it.
struct StreamRow {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;  // the connection's proven peer: the only sender a handler trusts
  std::uint64_t floor_seq = 0;
  bool finished = false;
};

// What a kind's handler gets: its own connection, the row, the first record and the
// endpoint the record names (for the logs).
struct StreamCall {
  client::BrokerClient& conn;
  const StreamRow& row;
  const proto::json::JsonValue& first;
  const std::optional<std::string>& endpoint;
  const std::shared_ptr<FeedContext>& feed;
};
using Handler = std::function<WorkerOutcome(StreamCall&)>;

// The handler of each kind 0-16; a kind without one is left unserved like an unknown
// stream (unsubscribed, not retired).
const std::array<Handler, 17>& handlers();

struct ServeResult {
  WorkerOutcome outcome;
  std::optional<std::string> endpoint;
  std::uint8_t kind = kind_unclassified;
  // Nothing was served: the stream is of a kind served in its peer's lanes, and they
  // were all taken.
  bool awaits_lane = false;
};

// The seat a stream of `kind` from `node` is served in: for a web fetch, none when the
// fetch is to be told the node is busy serving downloads; for a kind served in its
// peer's lanes (lane_of), none while they are all taken.
using SeatFor = std::function<std::optional<Seat>(std::uint8_t kind, std::string_view node)>;

// A web fetch and the kinds served in lanes are served only in a seat `seat_for` gives;
// without `seat_for` they are served like any other stream.
ServeResult serve_stream(std::string_view pipe, const StreamRow& row, const std::shared_ptr<FeedContext>& feed,
                         const SeatFor& seat_for = {});

// The endpoint a first record of `kind` names, when that field holds a non-empty text.
std::optional<std::string> endpoint_of(std::uint8_t kind, const proto::json::JsonValue& first);

// The first record of a stream: the broker's pinned opener, or on a broker that does
// not know that request, the first line read through a subscription from `floor_seq`.
qel::Result<std::string, std::string> first_line(std::string_view pipe, std::uint64_t stream_id,
                                                 std::uint64_t floor_seq);

}  // namespace qel::brain::dispatch
