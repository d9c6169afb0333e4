#include "client/io_events.hpp"

#include <filesystem>
#include <system_error>

#include "platform/fs.hpp"
#include "proto/envelope.hpp"
#include "proto/event.hpp"
#include "proto/json_build.hpp"
#include "proto/text.hpp"
#include "client/shell/shell_consent.hpp"
#include "platform/clock.hpp"
#include "store/home/iolog.hpp"
#include "store/home/last_msg.hpp"
#include "store/home/perch.hpp"

namespace qel::client::io {

IoEvent new_io_event(std::string_view endpoint, std::string_view kind, std::string_view payload) {
  IoEvent ev;
  ev.endpoint = std::string(endpoint);
  ev.kind = std::string(kind);
  ev.payload = std::string(payload);
  return ev;
}

std::pair<std::string, bool> truncate_payload(std::string_view payload, std::size_t limit) {
  auto [kept, cut] = proto::truncate_at_char(payload, limit);
  return {std::string(kept), cut};
}

std::pair<std::string, bool> last_msg_excerpt(std::string_view text) { return store::last_msg::excerpt(text); }

namespace {

// The endpoint's last inbound or outbound message; other kinds have none.
std::optional<std::string> write_last_msg(const std::filesystem::path& dir, const IoEvent& ev, std::uint64_t at_ms) {
  bool in = ev.kind == "MSG_IN";
  if (!in && ev.kind != "MSG_OUT") return std::nullopt;
  auto w = store::last_msg::write(dir, in, ev.peer, ev.payload, at_ms);
  if (!w) return w.error().text;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> sink_event(const IoEvent& ev) {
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
  const auto dir = store::perch::endpoint_dir_in(vunery, ev.endpoint);
  auto last_msg_error = write_last_msg(dir, ev, at_ms);
  auto appended = store::iolog::append(dir, logged);

  row.payload = ev.payload;
  daemon::shelllink::sink_io_event(vunery, ev.endpoint, row,
                                   appended ? std::optional<std::uint64_t>(*appended) : std::nullopt);
  std::vector<std::string> warnings;
  if (last_msg_error) warnings.push_back("IO_SINK_WARN:last-msg: " + *last_msg_error);
  if (!appended) warnings.push_back("IO_SINK_WARN:io-log: " + appended.error().text);
  return warnings;
}

}  // namespace qel::client::io
