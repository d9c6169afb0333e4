#include "daemon/shellhost/drive_hub.hpp"


#include <thread>

#include "client/ipc.hpp"
#include "client/shell/shell_launch.hpp"
#include "proto/oneline.hpp"
#include "wire/codec/codec_util.hpp"
#include "crypto/random.hpp"
#include "platform/threads.hpp"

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
  if (!crypto::random::secret_equal(taken->token, token)) return std::nullopt;
  return std::move(taken->payload);
}

void slot_clear(DriveHub& hub, std::string_view owner, std::string_view shell_id) {
  auto key = key_of(owner, shell_id);
  for (SlotTable* t : {&hub.drive, &hub.activity, &hub.attach}) {
    std::lock_guard g(t->mu);
    t->slots.erase(key);
  }
}

// The slot table that a write kind names; none for any other kind.
SlotTable* slot_of(DriveHub& hub, const wire::Envelope& env) {
  if (wire::is<DriveWriteReq>(env)) return &hub.drive;
  if (wire::is<wire::msg::ActivityWriteReq>(env)) return &hub.activity;
  if (wire::is<wire::msg::AttachWriteReq>(env)) return &hub.attach;
  return nullptr;
}

void serve_request(platform::LocalStream stream, DriveHub& hub) {
  if (!client::ipc::expect_hello(stream, wire::Role::Brain)) return;
  for (;;) {
    auto env = client::ipc::read_envelope(stream);
    if (!env) return;
    const auto& kind = env->kind;
    if (wire::is<DriveTakeReq>(*env)) {
      auto req = wire::read_msg<DriveTakeReq>(env->payload);
      if (!req) return;
      DriveResult res;
      res.frame = slot_take(hub.drive, req->owner, req->shell_id, req->token);
      res.activity = slot_take(hub.activity, req->owner, req->shell_id, req->token);
      res.attach = slot_take(hub.attach, req->owner, req->shell_id, req->token);
      if (!client::ipc::write_envelope(stream, wire::envelope_of(res))) return;
    } else if (SlotTable* t = slot_of(hub, *env)) {
      auto req = wire::read_msg<DriveWriteReq>(env->payload);
      if (!req) return;
      slot_write(*t, req->owner, req->shell_id, std::move(req->token), std::move(req->frame));
    } else if (wire::is<DriveClearReq>(*env)) {
      auto req = wire::read_msg<DriveClearReq>(env->payload);
      if (!req) return;
      slot_clear(hub, req->owner, req->shell_id);
    } else if (wire::is<ShellLaunchReq>(*env)) {
      auto req = wire::read_msg<ShellLaunchReq>(env->payload);
      if (!req) return;
      if (!client::drivehub::serve_launch(stream, *req)) return;
    } else {
      proto::oneline::emit("DRIVE_UNKNOWN_OP:" + kind +
                           ": this daemon serves no such drive-control op (it predates it, or the caller is newer) — "
                           "hanging up rather than leaving the caller waiting on a reply that will never come");
      return;
    }
  }
}

void accept_loop(platform::LocalListener& listener, std::shared_ptr<DriveHub> hub, std::stop_token stop) {
  (void)platform::threads::serve_each(listener, stop, "", [hub](platform::LocalStream stream, std::stop_token) {
    serve_request(std::move(stream), *hub);
  });
}

void accept_drive_clients(std::string pipe_name, std::shared_ptr<DriveHub> hub, std::stop_token stop) {
  auto l = client::ipc::bind_local_listener(pipe_name);
  if (!l) return;
  accept_loop(*l, std::move(hub), stop);
}

}  // namespace qel::daemon::drivehub
