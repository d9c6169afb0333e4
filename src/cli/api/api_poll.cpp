#include "cli/api/api_poll.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "cli/api/api_io.hpp"
#include "cli/api/api_relay.hpp"
#include "cli/core/output.hpp"
#include "client/shell/shell_instances.hpp"
#include "live/deliver.hpp"
#include "proto/oneline.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/db/spool.hpp"

namespace qel::cli::api {

namespace mf = runtime::manifest;

bool endpoint_is_idle(std::string_view id) {
  std::error_code ec;
  bool there = std::filesystem::exists(store::perch::endpoint_dir(id) / ".idle", ec);
  return !ec && there;
}

bool endpoint_is_resting(std::string_view id) {
  auto rec = store::info_json::read(store::perch::endpoint_dir(id));
  if (!rec || !rec->rest_state) return false;
  return *rec->rest_state == "dormant" || *rec->rest_state == "suspended";
}

bool hook_applies(std::string_view id, const mf::Manifest* manifest) {
  if (!manifest || !manifest->inject) return true;
  const auto& list = endpoint_is_idle(id) ? manifest->inject->idle : manifest->inject->activity;
  if (list.empty()) return true;
  return std::find(list.begin(), list.end(), mf::InjectMethod::Hook) != list.end();
}

void print_msg_events(std::string_view id, const std::vector<store::spool::InboxMessage>& rows) {
  for (const auto& m : rows) {
    std::string text = proto::oneline::visible(live::stored_msg_event(id, m.from_id, m.body).text);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
}

int poll(std::string_view id, bool include_deferred, const mf::Manifest* manifest) {
  if (!hook_applies(id, manifest)) return 0;
  bool active_only = include_deferred && !endpoint_is_resting(id);
  auto taker = store::spool::taker_stamp(store::spool::TakenLeg::HookPoll, std::nullopt,
                                         static_cast<std::uint32_t>(::getpid()));
  auto taken = store::spool::take_for_poll(store::perch::endpoint_dir(id), active_only, taker);
  std::vector<Message> rows;
  if (taken) rows = std::move(*taken);
  rows = filter_notify_rows(std::move(rows));
  // Standard output stays the messages' alone; the verdict of an empty drain goes beside it.
  if (rows.empty()) {
    proto::oneline::emit("POLL_EMPTY:" + std::string(id) + " (nothing queued)");
    return 0;
  }

  // Every delivery is on record before the agent sees any of them.
  for (const auto& m : rows) {
    IoEvent e = new_row(id, "MSG_IN", m.body);
    e.peer = m.from_id;
    e.msg_id = event_msg_id(m.body);
    record_event(e);
  }
  print_msg_events(id, rows);
  return 0;
}

int poll_shell_link(std::string_view id, std::string_view link_token) {
  auto vunery = store::perch::vunery_dir();
  auto found = client::shellhost::find_shell_by_link_token(vunery, link_token);
  if (!found) {
    proto::oneline::emit("AUTH_REFUSED:" + std::string(id) + ": no instance holds this link token");
    return 1;
  }
  if (found->second != id) {
    proto::oneline::emit("AUTH_REFUSED:" + std::string(id) + ": the link token belongs to " + found->second);
    return 1;
  }
  auto dir = store::perch::shell_dir(vunery, found->first, found->second);
  auto taker = store::spool::taker_stamp(store::spool::TakenLeg::HookPoll, std::nullopt,
                                         static_cast<std::uint32_t>(::getpid()));
  auto rows = store::spool::drain_inbox(dir, taker);
  if (!rows) return 0;
  // Frames are handed on as the owner stamped them.
  for (const auto& m : *rows) {
    std::string line = m.body;
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace qel::cli::api
