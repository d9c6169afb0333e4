#include "cli/api_io.hpp"

#include "cli/output.hpp"
#include "daemon/shell_consent.hpp"
#include "platform/clock.hpp"
#include "store/iolog.hpp"
#include "store/perch.hpp"

namespace qel::cli::api {

IoEvent new_io_event(std::string_view endpoint, std::string_view kind, std::string_view payload) {
  IoEvent ev;
  ev.endpoint = std::string(endpoint);
  ev.kind = std::string(kind);
  ev.payload = std::string(payload);
  return ev;
}

std::pair<std::string, bool> truncate_payload(std::string_view payload, std::size_t limit) {
  if (payload.size() <= limit) return {std::string(payload), false};
  std::size_t cut = limit;
  // Back off continuation bytes so the cut lands on a character start.
  while (cut > 0 && (static_cast<unsigned char>(payload[cut]) & 0xC0) == 0x80) --cut;
  return {std::string(payload.substr(0, cut)), true};
}

void record_event(const IoEvent& ev) {
  auto vunery = store::perch::vunery_dir();
  std::uint64_t at_ms = platform::clock::now_ms();

  store::IoLogRow row;
  row.at_ms = at_ms;
  row.kind = ev.kind;
  row.digest_seq = ev.digest_seq;
  row.peer = ev.peer;
  row.msg_id = ev.msg_id;
  row.mid = ev.mid;

  // The io log is written before the shell link so that the forwarded record can
  // carry the row's number; the shell link reports no failure of its own.
  store::IoLogRow logged = row;
  auto [cut, truncated] = truncate_payload(ev.payload);
  logged.payload = std::move(cut);
  logged.truncated = truncated;
  auto appended = store::iolog::append(store::perch::endpoint_dir_in(vunery, ev.endpoint), logged);

  row.payload = ev.payload;
  daemon::shelllink::sink_io_event(vunery, ev.endpoint, row,
                                   appended ? std::optional<std::uint64_t>(*appended) : std::nullopt);
  if (!appended) write_one_line("IO_SINK_WARN:io-log: " + appended.error().text);
}

void record_io_event(std::string_view endpoint, std::string_view kind, std::string_view payload, bool mid) {
  IoEvent ev = new_io_event(endpoint, kind, payload);
  ev.mid = mid;
  record_event(ev);
}

void record_bare_io_event(std::string_view endpoint, std::string_view kind) {
  record_event(new_io_event(endpoint, kind, ""));
}

}  // namespace qel::cli::api
