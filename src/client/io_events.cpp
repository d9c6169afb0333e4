/*
 * Builds io events, passes each one through a list of sinks and turns the sinks' errors into
 * warning lines. The daemon's list is shell-link, last-msg and io-log, all given the same root and
 * time. The shell-link and io-log sinks also share a holder: the first parks the event there, and
 * the last releases it with the number its append returned. The order of the list therefore
 * matters.
 */
#include "client/io_events.hpp"

#include <filesystem>
#include <system_error>

#include "platform/fs/fs.hpp"
#include "proto/envelope.hpp"
#include "proto/event.hpp"
#include "proto/json_build.hpp"
#include "proto/text.hpp"
#include "client/shell/shell_consent.hpp"
#include "platform/clock.hpp"
#include "store/iolog/iolog.hpp"
#include "store/iolog/last_msg.hpp"
#include "store/perch/perch.hpp"

namespace qel::client::io {

IoEvent new_row(std::string_view endpoint, std::string_view kind, std::string_view payload) {
  IoEvent ev;
  ev.endpoint = std::string(endpoint);
  ev.kind = std::string(kind);
  ev.payload = std::string(payload);
  return ev;
}

// Returns an owned copy of the kept part, so the result does not depend on the payload's storage.
std::pair<std::string, bool> truncate_payload(std::string_view payload, std::size_t limit) {
  auto [kept, cut] = proto::truncate_at_char(payload, limit);
  return {std::string(kept), cut};
}

// body_bytes is set only when the payload was cut. If the full payload parses as an event, it is
// the size of the event's body alone, otherwise that of the whole payload: an unparsable text of
// 90000 bytes that gets cut records 90000.
void keep_payload(store::IoLogRow& row, std::string_view payload) {
  auto [kept, cut] = truncate_payload(payload);
  // payload must not be a view of row.payload, which is replaced here while payload is still read
  // below.
  row.payload = std::move(kept);
  row.truncated = cut;
  if (!cut) return;
  // Parses the full payload, not the kept part, which may have lost the end of the event.
  auto ev = proto::event::parse_event(payload);
  row.body_bytes = ev ? ev->body.size() : payload.size();
}

std::pair<std::string, bool> last_msg_excerpt(std::string_view text) { return store::last_msg::excerpt(text); }

IoEvent with_msg_id(IoEvent ev, std::optional<std::string> msg_id) {
  ev.msg_id = std::move(msg_id);
  return ev;
}

// Gives one result per sink, in list order. A sink that returns an error does not keep the later
// ones from running.
std::vector<SinkResult> append_to_sinks(IoSinks& sinks, const IoEvent& ev) {
  std::vector<SinkResult> out;
  out.reserve(sinks.size());
  for (auto& sink : sinks) {
    std::string name(sink->name());
    out.push_back({std::move(name), sink->write(ev)});
  }
  return out;
}

// Successful sinks add no line; an error "disk full" from io-log becomes "IO_SINK_WARN:io-log:
// disk full".
std::vector<std::string> sink_warnings(const std::vector<SinkResult>& results) {
  std::vector<std::string> lines;
  for (const auto& r : results)
    if (r.error) lines.push_back("IO_SINK_WARN:" + r.name + ": " + *r.error);
  return lines;
}

namespace {

namespace fs = std::filesystem;

// Copies the payload whole. IoLogSink shortens its own row afterwards, so the row forwarded to the
// shells is built from the full payload.
store::IoLogRow log_row(const IoEvent& ev, std::uint64_t at_ms) {
  store::IoLogRow row;
  row.at_ms = at_ms;
  row.kind = ev.kind;
  row.payload = ev.payload;
  row.digest_seq = ev.digest_seq;
  row.peer = ev.peer;
  row.msg_id = ev.msg_id;
  row.mid = ev.mid;
  return row;
}

// A shell's record carries the event's number in the io log, which the io log only
// knows once it has appended the row. So the shell-link sink holds the event until
// the io-log sink of the same list has written (or, without one, until it goes).
struct HeldForShells {
  fs::path root;
  std::optional<IoEvent> event;
  std::uint64_t at_ms = 0;

  // Does nothing when no event is held, and clears the event after passing it on, so the several
  // callers cannot deliver it twice. An empty seq means that no log number is known.
  void forward(std::optional<std::uint64_t> seq) {
    if (!event) return;
    client::shelllink::sink_io_event(root, event->endpoint, log_row(*event, at_ms), seq);
    event.reset();
  }
};

class ShellLinkSink final : public IoSink {
 public:
  explicit ShellLinkSink(std::shared_ptr<HeldForShells> held) : held_(std::move(held)) {}
  // Sends an event that no io-log sink has released. The holder is shared, so it still exists here
  // whichever sink is destroyed first.
  ~ShellLinkSink() override { held_->forward(std::nullopt); }
  std::string_view name() const override { return "shell-link"; }
  // Its own failures are reported per shell where they happen.
  std::optional<std::string> write(const IoEvent& ev) override {
    // An event still held from an earlier write goes out without a number now, before the new one
    // would overwrite it.
    held_->forward(std::nullopt);
    held_->event = ev;
    return std::nullopt;
  }

 private:
  std::shared_ptr<HeldForShells> held_;
};

class LastMsgSink final : public IoSink {
 public:
  LastMsgSink(fs::path root, std::uint64_t at_ms) : root_(std::move(root)), at_ms_(at_ms) {}
  std::string_view name() const override { return "last-msg"; }
  std::optional<std::string> write(const IoEvent& ev) override {
    // Only the two message kinds are recorded; any other kind counts as success, so it causes no
    // warning.
    bool in = ev.kind == "MSG_IN";
    if (!in && ev.kind != "MSG_OUT") return std::nullopt;
    auto w = store::last_msg::write(store::perch::endpoint_dir_in(root_, ev.endpoint), in, ev.peer, ev.payload, at_ms_);
    if (!w) return w.error().text;
    return std::nullopt;
  }

 private:
  fs::path root_;
  std::uint64_t at_ms_;
};

class IoLogSink final : public IoSink {
 public:
  IoLogSink(fs::path root, std::uint64_t at_ms, std::shared_ptr<HeldForShells> held)
      : root_(std::move(root)), at_ms_(at_ms), held_(std::move(held)) {}
  std::string_view name() const override { return "io-log"; }
  std::optional<std::string> write(const IoEvent& ev) override {
    store::IoLogRow row = log_row(ev, at_ms_);
    keep_payload(row, ev.payload);
    auto appended = store::iolog::append(store::perch::endpoint_dir_in(root_, ev.endpoint), row);
    // The comparison keeps this row's number from being attached to a different held event. After
    // a failed append the event is still forwarded, without a number, before the error is
    // returned.
    if (held_ && held_->event && *held_->event == ev)
      held_->forward(appended ? std::optional<std::uint64_t>(*appended) : std::nullopt);
    if (!appended) return appended.error().text;
    return std::nullopt;
  }

 private:
  fs::path root_;
  std::uint64_t at_ms_;
  std::shared_ptr<HeldForShells> held_;
};

}  // namespace

// at_ms is fixed for the whole list, so events written through it later would carry the same time;
// sink_event builds a new list for each event.
IoSinks daemon_sinks(const std::filesystem::path& perch_root, std::uint64_t at_ms) {
  auto held = std::make_shared<HeldForShells>();
  held->root = perch_root;
  held->at_ms = at_ms;
  IoSinks sinks;
  sinks.push_back(std::make_unique<ShellLinkSink>(held));
  sinks.push_back(std::make_unique<LastMsgSink>(perch_root, at_ms));
  // Must come after the shell-link sink. If it ran first, it would find nothing held, and the
  // event would reach the shells only at destruction, without its number.
  sinks.push_back(std::make_unique<IoLogSink>(perch_root, at_ms, held));
  return sinks;
}

std::vector<std::string> sink_event(const IoEvent& ev) {
  auto sinks = daemon_sinks(store::perch::vunery_dir(), platform::clock::now_ms());
  return sink_warnings(append_to_sinks(sinks, ev));
}

}  // namespace qel::client::io
