#include "brain/feeds/web_feed.hpp"

#include "client/web/web_proxy.hpp"

namespace qel::brain::feeds {

WorkerOutcome web_stream(dispatch::StreamCall& call) {
  namespace wp = client::webproxy;
  auto r = wp::serve_web_stream(call.conn, call.row.stream_id, call.row.remote_id_hex, call.first);
  if (!r) return Failed{r.error().text};
  return std::visit(
      [](const auto& o) -> WorkerOutcome {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, wp::WebRefused>)
          return Served{"Refused"};
        else if constexpr (std::is_same_v<T, wp::WebSent>)
          return Served{"Sent { status: " + std::to_string(o.status) + ", bytes: " + std::to_string(o.bytes) +
                                  " }"};
        else
          return Served{"Failed(\"" + o.text + "\")"};
      },
      *r);
}

}  // namespace qel::brain::feeds
