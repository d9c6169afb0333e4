// The broker's answer to an endpoint-input request, and its envelope builder.
#pragma once

#include <string>
#include <string_view>

#include "wire/codec/codec_util.hpp"
#include "wire/local/envelope.hpp"

namespace qel::wire::msg {

namespace json = proto::json;

// Every field is always written.
struct EndpointInjected {
  static constexpr std::string_view kind = "endpoint-injected";
  std::string endpoint;         // echoed from the request
  bool delivered = false;       // handed to the session's input translator
  bool spool_deferred = false;  // the endpoint is active; the message waits in the spool
  static const json::RecordDef<EndpointInjected>& json_def();
  bool operator==(const EndpointInjected&) const = default;
};

// `endpoint` may be any bytes; invalid UTF-8 is replaced.
Envelope endpoint_injected_reply(std::string_view endpoint, bool delivered, bool spool_deferred);

}  // namespace qel::wire::msg
