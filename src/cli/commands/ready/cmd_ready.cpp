#include "cli/commands/ready/cmd_ready.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "cli/args/helpfmt.hpp"
#include "cli/core/output.hpp"
#include "client/rest/rest_state.hpp"
#include "live/deliver.hpp"
#include "live/perch.hpp"
#include "platform/result.hpp"
#include "proto/oneline.hpp"

namespace qel::cli {

void color_from_force_env(std::string_view text) {
  bool colour;
  if (::getenv("FORCE_COLOR"))
    colour = true;
  else if (::getenv("NO_COLOR"))
    colour = false;
  else
    colour = ::isatty(2) == 1;
  emit_accented(text, colour);
}

void print_delivery(std::string_view endpoint, std::string_view sender, std::string_view body) {
  for (const auto& l : live::chunked_stored_msg_event(endpoint, sender, body))
    print_stdout(proto::oneline::visible(l) + "\n");
  std::fflush(stdout);
}

int cmd_ready(std::string_view id_v, bool once, const std::optional<std::string>& anchor) {
  const std::string id(id_v);
  auto up = live::perch_bringup(id, anchor);
  if (!up) {
    proto::oneline::emit("READY_FAIL:" + id + ": " + up.error());
    return 1;
  }
  client::registryhost::request_advertise_now();
  color_from_force_env("READY:" + id);
  auto show_queued = [&id](const live::Delivery& d) { print_delivery(id, d.first, d.second); };
  live::show_backlog(*up, show_queued);
  // A write that fails ends the process before the sender hears the message was taken.
  auto show = [&id](const live::Frame& f) {
    print_delivery(id, f.sender, f.body);
    return true;
  };
  do {
    (void)live::poll_perch(*up, show);
    live::show_backlog(*up, show_queued);
  } while (!once);
  live::release_perch(*up);
  client::registryhost::request_advertise_now();
  return 0;
}

}  // namespace qel::cli
