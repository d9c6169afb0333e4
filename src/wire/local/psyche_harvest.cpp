#include "wire/local/psyche_harvest.hpp"

#include "proto/event.hpp"

namespace qel::wire::turn {

std::vector<psyche::HarvestedEvent> parse_psyche_events(std::string_view output) {
  std::vector<psyche::HarvestedEvent> out;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    auto ev = proto::event::parse_event(line);
    if (!ev || !ev->type) continue;
    if (*ev->type == "notify")
      out.push_back({psyche::EventKind::Notify, std::move(ev->body)});
    else if (*ev->type == "reply")
      out.push_back({psyche::EventKind::Reply, std::move(ev->body)});
  }
  return out;
}

}  // namespace qel::wire::turn
