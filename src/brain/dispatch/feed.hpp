// The common shape of a feed: subscribe to the stream from 0, act on each NDJSON record
// as its line feed arrives, answer the first record that produces a reply (with finish
// set), and end at the stream's end with a summary.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brain/dispatch/outcome.hpp"
#include "client/brain_client.hpp"
#include "platform/result.hpp"

namespace qel::brain::dispatch {

// What acting on one line came to: none when the line is not a record of the feed's
// type (dropped, not counted); else the reply it produced, if any.
struct Acted {
  std::optional<std::string> reply;  // one NDJSON line, its line feed included
};
using LineAct = std::function<std::optional<Acted>(std::string_view line)>;

// Subscribes to `stream_id` from 0 and hands each chunk of its bytes to `on_data` until
// the stream's end; the broker's failure, or the first one `on_data` returns, ends it.
using DataAct = std::function<qel::Result<void, std::string>(std::string& data)>;
qel::Result<void, std::string> read_stream(client::BrokerClient& conn, std::uint64_t stream_id, const DataAct& on_data);

// Runs the feed on `conn` for `stream_id`. `summary` holds "{}" where the record count
// goes ("wan feed: {} record(s)").
WorkerOutcome run_feed(client::BrokerClient& conn, std::uint64_t stream_id, std::string_view summary, const LineAct& act);

// A line with only JSON white space around its object; a trailing carriage return is
// such white space.
std::string_view trim_json_ws(std::string_view line);

}  // namespace qel::brain::dispatch
