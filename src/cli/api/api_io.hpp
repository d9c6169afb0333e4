// Io events of an endpoint's session, handed to the node's io sinks (shell link, last
// message, io log); a failing sink is reported on standard output and never fails the caller.
#pragma once

#include <string_view>

#include "client/io_events.hpp"

namespace qel::cli::api {

using client::io::IoEvent;
using client::io::kIoLogPayloadLimit;
using client::io::last_msg_excerpt;
using client::io::new_row;
using client::io::truncate_payload;

// Hands the event to every sink with one clock reading; IO_SINK_WARN per failing sink.
void record_event(const IoEvent& ev);
void record_io_event(std::string_view endpoint, std::string_view kind, std::string_view payload, bool mid);
void record_bare_io_event(std::string_view endpoint, std::string_view kind);

}  // namespace qel::cli::api
