#include "cli/api/api_state.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/api/api_io.hpp"
#include "cli/api/api_poll.hpp"
#include "cli/api/api_paths.hpp"
#include "cli/api/api_shortform.hpp"
#include "cli/core/output.hpp"
#include "client/daemon_control.hpp"
#include "client/shell/shell_consent.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "proto/oneline.hpp"
#include "store/context/helper_paths.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "client/brain_client.hpp"

namespace qel::cli::api {

namespace pfs = platform::fs;
namespace perch = store::perch;

qel::Result<std::optional<std::string>, int> read_state_payload(bool payload_stdin,
                                                              const std::optional<std::string>& payload_file) {
  if (payload_stdin && payload_file) {
    proto::oneline::emit("STATE_PAYLOAD_AMBIGUOUS: --payload-stdin and --payload-file are both set; pass exactly one");
    return std::unexpected(1);
  }
  if (payload_stdin) {
    std::string text = read_stdin_to_end();
    if (!pfs::is_utf8(text)) text.clear();
    return std::optional<std::string>(std::move(text));
  }
  if (payload_file) {
    auto text = pfs::read_file(*payload_file);
    if (text && !pfs::is_utf8(*text)) {
      proto::oneline::emit("STATE_PAYLOAD_UNREADABLE:" + *payload_file + ": stream did not contain valid UTF-8");
      return std::unexpected(1);
    }
    if (!text) {
      proto::oneline::emit("STATE_PAYLOAD_UNREADABLE:" + *payload_file + ": " + text.error().text);
      return std::unexpected(1);
    }
    return std::optional<std::string>(std::move(*text));
  }
  return std::optional<std::string>();
}

qel::Result<void, int> check_mid_flags(std::string_view state, bool mid, bool has_payload) {
  if (!mid) return {};
  if (state == "idle") {
    proto::oneline::emit(
        "STATE_MID_ON_IDLE: --mid marks a MID-turn span, and `idle` reports the turn's close; drop one of them");
    return std::unexpected(1);
  }
  if (!has_payload) {
    proto::oneline::emit("STATE_MID_NO_PAYLOAD: --mid marks a payload as a mid-turn span; pass --payload-stdin or "
                   "--payload-file");
    return std::unexpected(1);
  }
  return {};
}

void record_activity(std::string_view id, bool idle, bool unchanged) {
  const auto dir = perch::endpoint_dir(id);
  if (unchanged && perch::read_activity(dir).since) return;
  perch::write_activity(dir, idle, platform::clock::now_ms());
  const auto identity = perch::identity_dir();
  (void)pfs::create_dirs(identity);
  (void)pfs::write_file(identity / "activity-flip", "");
}

void trace_unruled_paths(std::string_view id, std::string_view input) {
  auto found = local_mentioned_paths(input);
  if (found.empty()) return;
  auto rec = store::info_json::read(perch::endpoint_dir(id));
  if (!rec) return;
  std::vector<std::string> texts;
  for (const auto& p : found) texts.push_back(p.string());
  auto records = store::helperline::user_input_path_records(id, rec->session_id, input, texts);
  if (client::pump::trace_disabled()) return;
  for (const auto& r : records) proto::oneline::emit("USER_INPUT_PATH_AUTH_UNRULED:" + r.msg_id + ":" + r.path);
}

int set_state(std::string_view id, std::string_view state, bool no_gate, const std::optional<std::string>& payload,
              bool shortform, bool mid) {
  auto act_on_shortforms = [&](bool in_mid) {
    if (!shortform || !payload) return;
    dispatch_shortform_spans(id, *payload);
    mint_shortform_seals(id, *payload, in_mid);
  };
  const std::string ep(id);
  const bool was_idle = endpoint_is_idle(id);
  if (state == "idle") {
    if (auto w = pfs::write_file(perch::idle_marker_path(id), ""); !w) {
      proto::oneline::emit("STATE_FAIL:" + ep + ": " + w.error().text);
      return 1;
    }
    record_activity(id, true, was_idle);
    std::string suffix = " (no-gate)";
    if (!no_gate) {
      (void)pfs::write_file(perch::more_done_path(id), "");
      suffix = " (gate-armed)";
    }
    proto::oneline::emit("IDLE:" + ep + suffix);
    if (payload) record_io_event(id, "AGENT_OUTPUT", *payload, false);
    act_on_shortforms(false);
    // The daemon delivers what waited for this idle window; without it nothing is due.
    if (client::is_running()) (void)client::shellhost::drain_parked_messages_idle(id, perch::vunery_dir());
    return 0;
  }
  if (state == "busy") {
    (void)pfs::remove_file(perch::idle_marker_path(id));
    record_activity(id, false, !was_idle);
    proto::oneline::emit("BUSY:" + ep);
    if (payload) record_io_event(id, mid ? "AGENT_OUTPUT" : "USER_INPUT", *payload, mid);
    act_on_shortforms(mid);
    if (payload && !mid) trace_unruled_paths(id, *payload);
    return 0;
  }
  proto::oneline::emit("USAGE: state must be busy|idle, got " + std::string(state));
  return 1;
}

int echo_gate(std::string_view id, std::string_view action) {
  const std::string ep(id);
  if (action == "clear") {
    (void)pfs::remove_file(perch::echo_edge_path(id));
    (void)pfs::remove_file(perch::more_done_path(id));
    proto::oneline::emit("ECHO_GATE_CLEAR:" + ep);
    return 0;
  }
  if (action == "set") {
    if (auto w = pfs::write_file(perch::echo_edge_path(id), ""); !w) {
      proto::oneline::emit("ECHO_GATE_FAIL:" + ep + ": " + w.error().text);
      return 1;
    }
    proto::oneline::emit("ECHO_GATE_SET:" + ep);
    return 0;
  }
  proto::oneline::emit("USAGE: echo-gate must be set|clear, got " + std::string(action));
  return 1;
}

}  // namespace qel::cli::api
