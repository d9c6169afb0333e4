#include "daemon/shellhost/drive_hub.hpp"


#include <thread>

#include "client/ipc.hpp"
#include "daemon/shellhost/shell_launch.hpp"
#include "proto/oneline.hpp"
#include "wire/codec/codec_util.hpp"
#include "platform/random.hpp"

namespace qel::daemon::drivehub {

using wire::msg::DriveClearReq;
using wire::msg::DriveResult;
using wire::msg::DriveTakeReq;
using wire::msg::DriveWriteReq;
using wire::msg::ShellLaunchReq;

namespace {

std::string key_of(std::string_view owner, std::string_view shell_id) {
  return std::string(owner) + "/" + std::string(shell_id);
}

}  // namespace

void slot_write(SlotTable& table, std::string_view owner, std::string_view shell_id, std::string token,
                std::string payload) {
  std::lock_guard g(table.mu);
  table.slots.insert_or_assign(key_of(owner, shell_id), DriveSlot{std::move(token), std::move(payload)});
}

std::optional<std::string> slot_take(SlotTable& table, std::string_view owner, std::string_view shell_id,
                                     std::string_view token) {
  std::optional<DriveSlot> taken;
  {
    std::lock_guard g(table.mu);
    auto it = table.slots.find(key_of(owner, shell_id));
    if (it == table.slots.end()) return std::nullopt;
    taken = std::move(it->second);
    table.slots.erase(it);
  }
  if (!platform::random::secret_equal(taken->token, token)) return std::nullopt;
  return std::move(taken->payload);
}

void slot_clear(DriveHub& hub, std::string_view owner, std::string_view shell_id) {
  auto key = key_of(owner, shell_id);
  for (SlotTable* t : {&hub.drive, &hub.activity, &hub.attach}) {
    std::lock_guard g(t->mu);
    t->slots.erase(key);
  }
}

void serve_request(platform::LocalStream stream, DriveHub& hub) {
  if (!ipc::expect_hello(stream, wire::Role::Brain)) return;
  for (;;) {
    auto env = ipc::read_envelope(stream);
    if (!env) return;
    const auto& kind = env->kind;
    if (kind == "drive_take") {
      auto req = wire::read_msg<DriveTakeReq>(env->payload);
      if (!req) return;
      DriveResult res;
      res.frame = slot_take(hub.drive, req->owner, req->shell_id, req->token);
      res.activity = slot_take(hub.activity, req->owner, req->shell_id, req->token);
      res.attach = slot_take(hub.attach, req->owner, req->shell_id, req->token);
      if (!ipc::write_envelope(stream, wire::envelope_of("drive_result", res))) return;
    } else if (kind == "drive_write" || kind == "activity_write" || kind == "attach_write") {
      auto req = wire::read_msg<DriveWriteReq>(env->payload);
      if (!req) return;
      SlotTable& t = kind == "drive_write" ? hub.drive : kind == "activity_write" ? hub.activity : hub.attach;
      slot_write(t, req->owner, req->shell_id, std::move(req->token), std::move(req->frame));
    } else if (kind == "drive_clear") {
      auto req = wire::read_msg<DriveClearReq>(env->payload);
      if (!req) return;
      slot_clear(hub, req->owner, req->shell_id);
    } else if (kind == "shell_launch") {
      auto req = wire::read_msg<ShellLaunchReq>(env->payload);
      if (!req) return;
      if (!serve_launch(stream, *req)) return;
    } else {
      proto::oneline::emit("DRIVE_UNKNOWN_OP:" + kind +
                           ": this daemon serves no such drive-control op (it predates it, or the caller is newer) — "
                           "hanging up rather than leaving the caller waiting on a reply that will never come");
      return;
    }
  }
}

void accept_loop(const platform::LocalListener& listener, std::shared_ptr<DriveHub> hub) {
  for (;;) {
    auto s = listener.accept();
    if (!s) return;
    try {
      std::thread([hub, stream = std::move(*s)]() mutable { serve_request(std::move(stream), *hub); }).detach();
    } catch (...) {
      // No thread for this connection: it is dropped and accepting goes on.
    }
  }
}

void accept_drive_clients(std::string pipe_name, std::shared_ptr<DriveHub> hub, std::stop_token stop) {
  auto l = ipc::bind_local_listener(pipe_name);
  if (!l) return;
  std::stop_callback end(stop, [&l] { l->shutdown(); });
  accept_loop(*l, std::move(hub));
}

namespace {

// Requests without a reply: after the frame, our side is closed and the call waits
// for the daemon to hang up, which it does only once it has served the frame. So a
// caller's next request, on its own connection, never overtakes this one.
template <class T>
std::expected<void, platform::IoError> one_way(std::string_view pipe, std::string kind, const T& rec) {
  auto conn = ipc::dial_local_server(pipe);
  if (!conn) return std::unexpected(conn.error());
  if (auto w = ipc::write_envelope(*conn, wire::envelope_of(std::move(kind), rec)); !w) return w;
  conn->shutdown_write();
  std::uint8_t buf[64];
  while (true) {
    auto n = conn->read_some(buf);
    if (!n || *n == 0) break;
  }
  return {};
}

}  // namespace

std::expected<DriveResult, platform::IoError> drive_take(std::string_view pipe, std::string owner,
                                                         std::string shell_id, std::string token) {
  auto conn = ipc::dial_local_server(pipe);
  if (!conn) return std::unexpected(conn.error());
  if (auto w = ipc::write_envelope(
          *conn, wire::envelope_of("drive_take", DriveTakeReq{std::move(owner), std::move(shell_id), std::move(token)}));
      !w)
    return std::unexpected(w.error());
  auto env = ipc::read_envelope(*conn);
  if (!env) return std::unexpected(env.error());
  auto res = wire::read_msg<DriveResult>(env->payload);
  if (!res) return std::unexpected(platform::io_error(platform::IoKind::InvalidData, res.error().text()));
  return std::move(*res);
}

std::expected<void, platform::IoError> drive_write(std::string_view pipe, std::string owner, std::string shell_id,
                                                   std::string token, std::string payload) {
  return one_way(pipe, "drive_write", DriveWriteReq{std::move(owner), std::move(shell_id), std::move(token),
                                                    std::move(payload)});
}

std::expected<void, platform::IoError> activity_write(std::string_view pipe, std::string owner,
                                                      std::string shell_id, std::string token, std::string payload) {
  return one_way(pipe, "activity_write", DriveWriteReq{std::move(owner), std::move(shell_id), std::move(token),
                                                       std::move(payload)});
}

std::expected<void, platform::IoError> attach_write(std::string_view pipe, std::string owner, std::string shell_id,
                                                    std::string token, std::string payload) {
  return one_way(pipe, "attach_write", DriveWriteReq{std::move(owner), std::move(shell_id), std::move(token),
                                                     std::move(payload)});
}

std::expected<void, platform::IoError> drive_clear(std::string_view pipe, std::string owner, std::string shell_id) {
  return one_way(pipe, "drive_clear", DriveClearReq{std::move(owner), std::move(shell_id)});
}

}  // namespace qel::daemon::drivehub
