#include "cli/api/api_io.hpp"

#include "cli/core/output.hpp"
#include "proto/oneline.hpp"

namespace qel::cli::api {

void record_event(const IoEvent& ev) {
  for (const auto& line : client::io::sink_event(ev)) proto::oneline::emit(line);
}

void record_io_event(std::string_view endpoint, std::string_view kind, std::string_view payload, bool mid) {
  IoEvent ev = new_row(endpoint, kind, payload);
  ev.mid = mid;
  record_event(ev);
}

void record_bare_io_event(std::string_view endpoint, std::string_view kind) {
  record_event(new_row(endpoint, kind, ""));
}

}  // namespace qel::cli::api
