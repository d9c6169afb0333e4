#include "platform/term_raw.hpp"
#include "cli/api/api_shell.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/core/output.hpp"
#include "client/ipc.hpp"
#include "client/pipe_names.hpp"
#include "client/rest/rest.hpp"
#include "client/rest/rest_state_display.hpp"
#include "client/shell/drive_client.hpp"
#include "client/shell/shell_consent.hpp"
#include "client/shell/shell_actions.hpp"
#include "client/shell/shell_channel.hpp"
#include "client/shell/shell_instances.hpp"
#include "client/shell/tunnel_client.hpp"
#include "platform/clock.hpp"
#include "platform/fd.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "live/deliver.hpp"
#include "live/link.hpp"
#include "runtime/registry/registry.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"
#include "store/identity/node_key.hpp"

namespace qel::cli::api {

namespace {

// Up to `limit` bytes of `fd`, or the error's text; more than that is an error too.
qel::Result<std::string, std::string> read_bounded(int fd, std::size_t limit) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > limit) return std::unexpected("more than " + std::to_string(limit) + " bytes");
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
  }
}

// A failed write is ignored: the count line still says what arrived.
void write_all_stdout(std::string_view bytes) { (void)platform::term::write_all(1, bytes); }

// The owner and shell id of the instance holding the token, when it is `id`'s; else
// the refusal is written under `tag`.
std::optional<std::pair<std::string, std::string>> instance_of(std::string_view tag, std::string_view id,
                                                               std::string_view token) {
  auto found = client::shellhost::find_shell_by_link_token(store::perch::vunery_dir(), token);
  const std::string head = std::string(tag) + ":" + std::string(id) + ": ";
  if (!found) {
    proto::oneline::emit(head + "no instance holds this link token");
    return std::nullopt;
  }
  if (found->second != id) {
    proto::oneline::emit(head + "the link token belongs to " + found->second);
    return std::nullopt;
  }
  return found;
}

}  // namespace

qel::Result<std::string, std::string> link_token_arg(std::string_view given) {
  if (!given.starts_with('@')) return std::string(given);
  std::string path(given.substr(1));
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::unexpected("LINK_TOKEN_UNREADABLE:" + path + ": " + std::strerror(errno));
  auto text = read_bounded(fd.get(), kLinkFileLimit);
  if (!text) return std::unexpected("LINK_TOKEN_UNREADABLE:" + path + ": " + text.error());
  return std::string(proto::text::trim(*text));
}

void bind_shell(std::string_view owner, std::string_view shell_id, std::string_view link_token) {
  auto activity = store::perch::read_activity(store::perch::endpoint_dir(owner));
  std::uint64_t since = activity.since.value_or(platform::clock::now_ms());
  auto frame = client::shelllink::encode_activity_record(owner, activity.idle, since);
  // The frame goes to the activity slot, where drive-poll hands it to the shell.
  (void)client::drivehub::activity_write(client::drive_socket_name(), std::string(owner), std::string(shell_id),
                                         std::string(link_token), std::move(frame));
}

int bind_shell_arm(std::string_view link_token) {
  auto vunery = store::perch::vunery_dir();
  auto bound = client::shellhost::bind_online_by_link_token(vunery, link_token);
  if (!bound) {
    proto::oneline::emit("BIND_SHELL_REFUSED: no instance holds this link token");
    return 1;
  }
  const auto& [owner, shell_id] = *bound;
  proto::oneline::emit("BOUND_SHELL:" + shell_id + " owner=" + owner + " status=online");
  auto tunnel = client::shelllink::ensure_tunnel(vunery, owner, shell_id);
  if (!tunnel)
    proto::oneline::emit("SHELL_TUNNEL_WARN:" + shell_id + ": " + tunnel.error());
  else if (*tunnel)
    proto::oneline::emit("SHELL_TUNNEL_OPEN:" + shell_id);
  bind_shell(owner, shell_id, link_token);
  return 0;
}

std::string delivered_suffix(const std::vector<std::optional<std::string_view>>& kinds) {
  std::string joined;
  for (const auto& k : kinds)
    if (k) joined += "+" + std::string(*k);
  return joined.empty() ? std::string() : " (" + joined + ")";
}

int drive_poll(std::string_view id, std::string_view link_token) {
  auto found = instance_of("DRIVE_POLL_REFUSED", id, link_token);
  if (!found) return 1;
  const auto& [owner, shell_id] = *found;
  auto taken = client::drivehub::drive_take(client::drive_socket_name(), owner, shell_id, std::string(link_token));
  if (!taken) {
    proto::oneline::emit("DRIVE_POLL_FAIL:" + std::string(id) + ": " + taken.error().text);
    return 1;
  }
  std::string out;
  for (const auto* f : {&taken->frame, &taken->activity, &taken->attach})
    if (*f) out += **f + "\n";
  write_all_stdout(out);
  const std::string who = std::string(id) + " owner=" + owner;
  auto kind = [](const std::optional<std::string>& f, std::string_view name) {
    return f ? std::optional<std::string_view>(name) : std::nullopt;
  };
  if (taken->frame)
    proto::oneline::emit("DRIVE_DELIVERED:" + who +
                   delivered_suffix({kind(taken->activity, "activity"), kind(taken->attach, "attach")}));
  else if (taken->activity)
    proto::oneline::emit("ACTIVITY_DELIVERED:" + who + delivered_suffix({kind(taken->attach, "attach")}));
  else if (taken->attach)
    proto::oneline::emit("ATTACH_DELIVERED:" + who);
  else
    proto::oneline::emit("DRIVE_EMPTY:" + std::string(id) + " (no pending drive)");
  return 0;
}

int tunnel(std::string_view id, std::string_view direction, std::string_view link_token) {
  auto found = instance_of("TUNNEL_REFUSED", id, link_token);
  if (!found) return 1;
  const auto& [owner, shell_id] = *found;
  const std::string sid(id);
  const auto pipe = client::tunnel_socket_name();
  auto stream = client::tunnelhub::tunnel_resolve(pipe, owner, shell_id, wire::msg::TunnelEnd::Shell,
                                                  std::string(link_token));
  if (!stream) {
    proto::oneline::emit("TUNNEL_FAIL:" + sid + ": resolve: " + stream.error().text);
    return 1;
  }
  if (!*stream) {
    proto::oneline::emit("NO_TUNNEL:" + sid + ": no live tunnel (declare [shell.tunnel] + relink)");
    return 1;
  }
  if (direction == "send") {
    // One send is one frame to the hub: more than a frame holds is refused unread.
    auto data = read_bounded(0, client::ipc::max_frame);
    if (!data) {
      proto::oneline::emit("TUNNEL_FAIL:" + sid + ": stdin read: " + data.error());
      return 1;
    }
    if (auto s = client::tunnelhub::tunnel_send(pipe, **stream, *data, false); !s) {
      proto::oneline::emit("TUNNEL_FAIL:" + sid + ": send: " + s.error().text);
      return 1;
    }
    proto::oneline::emit("TUNNEL_SENT:" + sid + " bytes=" + std::to_string(data->size()));
    return 0;
  }
  if (direction == "recv") {
    auto got = client::tunnelhub::tunnel_recv(pipe, **stream);
    if (!got) {
      proto::oneline::emit("TUNNEL_FAIL:" + sid + ": recv: " + got.error().text);
      return 1;
    }
    write_all_stdout(got->bytes);
    proto::oneline::emit("TUNNEL_RECV:" + sid + " bytes=" + std::to_string(got->bytes.size()) +
                   (got->finished ? " (eof)" : ""));
    return 0;
  }
  proto::oneline::emit("USAGE: api tunnel <id> <send|recv> --link <token> (got '" + std::string(direction) + "')");
  return 2;
}

int emit(std::string_view id, std::string_view type, std::string_view payload, std::string_view link_token) {
  auto found = instance_of("EMIT_REFUSED", id, link_token);
  if (!found) return 1;
  const auto& [owner, shell_id] = *found;
  const std::string head = "EMIT_REFUSED:" + std::string(id) + ": ";
  const auto vunery = store::perch::vunery_dir();
  auto info = store::shellinfo::read_info(store::perch::shell_dir(vunery, owner, shell_id));
  if (!info) {
    proto::oneline::emit(head + "shell perch record unreadable");
    return 1;
  }
  auto resolved = runtime::registry::resolve_adapter_spec(store::perch::adapters_dir(), info->adapter_name);
  if (!resolved || resolved->manifest.adapter.kind != runtime::manifest::AdapterKind::Shell ||
      !resolved->manifest.shell) {
    proto::oneline::emit(head + "adapter " + info->adapter_name + " not registered");
    return 1;
  }
  const auto& types = resolved->manifest.shell->sensory.types;
  if (std::find(types.begin(), types.end(), type) == types.end()) {
    std::string joined;
    for (const auto& t : types) joined += (joined.empty() ? "" : ", ") + t;
    proto::oneline::emit("SENSORY_TYPE_UNKNOWN:" + std::string(type) + ": the shell's sensory vocabulary is [" + joined + "]");
    return 1;
  }
  const std::string frame = client::shelllink::encode_sensory_record(shell_id, type, payload);
  if (live::endpoint_is_live(owner) && live::push_frame(owner, "", frame, vunery)) {
    proto::oneline::emit("SENSORY_DELIVERED:" + std::string(id) + " -> " + owner + " type=" + std::string(type));
    return 0;
  }
  proto::oneline::emit("SENSORY_DROPPED:" + std::string(id) + " type=" + std::string(type) + " (owner " + owner +
                 " not live \u2014 sensory is never spooled)");
  return 0;
}

int owner_shutdown(std::string_view id, std::string_view link_token) {
  auto found = instance_of("OWNER_SHUTDOWN_REFUSED", id, link_token);
  if (!found) return 1;
  const auto& [owner, shell_id] = *found;
  const std::string head = "OWNER_SHUTDOWN_REFUSED:" + std::string(id) + ": ";
  auto key = store::identity::read_node_key();
  if (!key) {
    proto::oneline::emit(head + "no node identity \u2014 no grant can exist");
    return 1;
  }
  const std::string node = store::identity::to_hex(key->public_key());
  auto verdict = client::consent::grant_allows(store::perch::vunery_dir(), client::consent::kOwnerShutdown, id, node,
                                               std::nullopt);
  if (verdict.kind != client::consent::ConsentVerdict::Kind::Allowed) {
    proto::oneline::emit(head +
                   "can_shutdown not granted \u2014 the shell manifest's can_shutdown flag is the only authoring path "
                   "(no escalation)");
    return 1;
  }
  auto shift = client::rest::transition(owner, client::rest::RestRequest::Suspend, platform::clock::now_ms(),
                                        std::nullopt, std::nullopt);
  if (!shift) {
    proto::oneline::emit("OWNER_SHUTDOWN_FAIL:" + owner + ": " + shift.error());
    return 1;
  }
  if (shift->change == 2) {
    proto::oneline::emit("OWNER_SHUTDOWN_NOOP:" + owner + " (already resting)");
    return 0;
  }
  const std::string_view from =
      client::rest::display_name(static_cast<client::rest::RestState>(std::min<std::uint8_t>(shift->from, 2)));
  const std::string_view to = client::rest::display_name(shift->state);
  proto::oneline::emit("OWNER_SHUTDOWN:" + owner + " by " + std::string(id) + " (" + std::string(from) + " -> " +
                 std::string(to) + ")");
  return 0;
}

}  // namespace qel::cli::api
