// The common shape of a feed: subscribe to the stream from 0, act on each NDJSON record
// as its line feed arrives, answer the first record that produces a reply (with finish
// set), and end at the stream's end with a summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brain/dispatch/outcome.hpp"
#include "client/brain_client.hpp"
#include "net/host/first_records.hpp"
#include "platform/result.hpp"

namespace qel::brain::dispatch {

// What acting on one line came to: none when the line is not a record of the feed's
// type (dropped, not counted); else the reply it produced, if any.
struct Acted {
  std::optional<std::string> reply;  // one NDJSON line, its line feed included
};
using LineAct = std::function<std::optional<Acted>(std::string_view line)>;

// How long a stream being read may bring no byte before it is given up and reset: the
// bound the daemon keeps on a stream nobody serves yet.
inline constexpr auto stream_idle_max = net::nethost::kFirstRecordIdle;

// Subscribes to `stream_id` from 0 and hands each chunk of its bytes to `on_data` until
// the stream's end; the broker's failure, or the first one `on_data` returns, ends it.
// On a connection whose reads may carry a deadline, a stream that brings no byte for
// `idle` is retired for good (which resets it) and ends it too, so that a sender that
// stopped short of its end holds no lane or slot of ours.
using DataAct = std::function<qel::Result<void, std::string>(std::string& data)>;
qel::Result<void, std::string> read_stream(client::BrokerClient& conn, std::uint64_t stream_id, const DataAct& on_data,
                                           std::chrono::milliseconds idle = stream_idle_max);

// Runs the feed on `conn` for `stream_id`. `summary` holds "{}" where the record count
// goes ("wan feed: {} record(s)").
WorkerOutcome run_feed(client::BrokerClient& conn, std::uint64_t stream_id, std::string_view summary, const LineAct& act);

// A line with only JSON white space around its object; a trailing carriage return is
// such white space.
std::string_view trim_json_ws(std::string_view line);

}  // namespace qel::brain::dispatch
