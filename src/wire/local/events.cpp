#include "wire/local/events.hpp"

#include "wire/codec/codec_util_impl.hpp"

namespace qel::wire::msg {

using json::field;
using json::Read;

const json::RecordDef<EndpointInjected>& EndpointInjected::json_def() {
  static const json::RecordDef<EndpointInjected> d{
      "EndpointInjected",
      {field("endpoint", &EndpointInjected::endpoint),
       field("delivered", &EndpointInjected::delivered),
       field("spool_deferred", &EndpointInjected::spool_deferred, Read::Defaulted)}};
  return d;
}

Envelope endpoint_injected_reply(std::string_view endpoint, bool delivered, bool spool_deferred) {
  return envelope_of(EndpointInjected{clean_text(endpoint), delivered, spool_deferred});
}

}  // namespace qel::wire::msg

QEL_WIRE_CODEC(qel::wire::msg::EndpointInjected);
