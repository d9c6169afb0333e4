#include "cli/commands/ready/cmd_ready.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cli/core/output.hpp"
#include "client/rest_state.hpp"
#include "live/deliver.hpp"
#include "platform/fd.hpp"
#include "crypto/random.hpp"
#include "platform/result.hpp"
#include "proto/addr.hpp"
#include "store/trust/home_subnet.hpp"
#include "store/home/info_json.hpp"
#include "store/home/perch.hpp"
#include "store/db/spool.hpp"
#include "store/trust/subnet.hpp"
#include "store/home/util.hpp"

namespace qel::cli {

namespace {

namespace fs = std::filesystem;

constexpr int kPollMs = 500;

std::string session_id_for_bringup() {
  if (const char* s = ::getenv("VUN_SESSION_ID"); s && *s) return s;
  static const char* hex = "0123456789abcdef";
  std::string out = "sess-";
  std::uint8_t bytes[8] = {};
  crypto::random::fill(bytes);
  for (std::uint8_t b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

void color_from_force_env(std::string_view text) {
  bool colour;
  if (::getenv("FORCE_COLOR"))
    colour = true;
  else if (::getenv("NO_COLOR"))
    colour = false;
  else
    colour = ::isatty(2) == 1;
  std::string line = colour ? "\x1b[94m" + std::string(text) + "\x1b[0m" : std::string(text);
  print_stderr(line + "\n");
}

void print_delivery(std::string_view endpoint, std::string_view sender, std::string_view body) {
  for (const auto& l : live::chunked_msg_event(endpoint, sender, body)) print_stdout(l + "\n");
  std::fflush(stdout);
}

std::vector<Delivery> drain_spool(const live::PerchListener& listener) {
  std::vector<Delivery> out;
  const auto dir = store::perch::endpoint_dir(listener.endpoint_id());
  auto taken = store::spool::drain_inbox(
      dir, store::spool::taker_stamp(store::spool::TakenLeg::RelayBacklog, std::nullopt,
                                     static_cast<std::uint32_t>(::getpid())));
  if (taken)
    for (auto& m : *taken) out.emplace_back(std::move(m.from_id), std::move(m.body));
  return out;
}

qel::Result<PerchBringup, std::string> perch_bringup(std::string_view id_v, const std::optional<std::string>& anchor) {
  const std::string id(id_v);
  // The id names a directory under vunery; only a valid endpoint id may.
  if (auto ok = proto::identity::check_endpoint_id(id); !ok)
    return std::unexpected("Failed to create perch dir: " + proto::identity::fmt_id_error(ok.error()));
  auto home = store::perch::try_home_dir();
  if (!home) return std::unexpected("HOME: " + home.error());
  const auto dir = store::perch::endpoint_dir(id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Failed to create perch dir: " + ec.message());
  {
    std::FILE* f = std::fopen(store::perch::ready_marker_path(id).c_str(), "w");
    if (!f) return std::unexpected("Failed to write ready marker: " + std::string(std::strerror(errno)));
    std::fputs("ready_agent", f);
    std::fclose(f);
  }
  const std::string session = session_id_for_bringup();
  auto previous = store::info_json::read(dir);
  auto rec = store::InfoJson::make(id, store::format_utc_now(), static_cast<std::uint32_t>(::getpid()), session,
                                   previous ? previous->state : "ready_agent");
  if (previous) {
    rec.cwd = previous->cwd;
    rec.home_subnet = previous->home_subnet;
    rec.adapter = previous->adapter;
    rec.resources = previous->resources;
  } else {
    auto picked = store::pick_candidate(store::subnet::load_store().subnets, anchor);
    if (!picked) return std::unexpected("Failed to write info.json: " + picked.error().text());
    if (*picked) rec.home_subnet = **picked;
  }
  rec.parent_pid = static_cast<std::uint32_t>(::getppid());
  rec.status = "online";
  if (auto w = store::info_json::write_locked(dir, rec); !w)
    return std::unexpected("Failed to write info.json: " + w.error().text);
  auto listener = live::bind_perch_listener(id, kPollMs);
  if (!listener) return std::unexpected(listener.error());
  PerchBringup up{std::move(*listener), {}};
  up.backlog = drain_spool(up.listener);
  return up;
}

int cmd_ready(std::string_view id_v, bool once, const std::optional<std::string>& anchor) {
  const std::string id(id_v);
  auto up = perch_bringup(id, anchor);
  if (!up) {
    write_one_line("READY_FAIL:" + id + ": " + up.error());
    return 1;
  }
  daemon::registryhost::request_advertise_now();
  color_from_force_env("READY:" + id);
  for (const auto& [sender, body] : up->backlog) print_delivery(id, sender, body);
  for (;;) {
    auto frame = live::serve_perch(
        up->listener, [&id](const live::Frame& f) { print_delivery(id, f.sender, f.body); });
    for (const auto& [sender, body] : drain_spool(up->listener)) print_delivery(id, sender, body);
    if (once && frame) break;
  }
  up->listener.close();
  daemon::registryhost::request_advertise_now();
  return 0;
}

}  // namespace qel::cli
