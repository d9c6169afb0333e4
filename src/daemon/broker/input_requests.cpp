#include "daemon/broker/input_requests.hpp"

#include <filesystem>

#include "daemon/broker/op_ledger.hpp"
#include "daemon/sessions/pty_gate.hpp"
#include "daemon/sessions/sessions.hpp"
#include "platform/result.hpp"
#include "platform/settings.hpp"
#include "proto/oneline.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/events.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::daemon::broker {

std::uint32_t translate_respawn_budget() {
  return static_cast<std::uint32_t>(platform::settings::decimal(platform::settings::Key::TranslateRespawnBudget));
}

void handle_input(Broker& b, const wire::msg::InputReq& req, ConnState& cs) {
  auto data = req.data_b64.decode();
  if (!data) return send_error(*cs.conn, "bad input base64: " + data.error());

  std::shared_ptr<InputQueue> queue;
  std::shared_ptr<TranslationHandle> handle;
  std::shared_ptr<SessionState> state;
  {
    auto& comp = sessionhost::sessions(b);
    std::lock_guard g(comp.table->mu);
    auto it = comp.table->rows.find(req.session_id);
    if (it != comp.table->rows.end()) {
      queue = it->second.input;
      handle = it->second.translation;
      state = it->second.state;
    }
  }
  if (!queue) return send_error(*cs.conn, sessionhost::no_such_session(req.session_id));

  // An rc client types only while it holds the lease it was given.
  if (req.minter == Minter::Rc) {
    bool holder;
    {
      auto g = sessionhost::repair_output_ring(*state);
      holder = state->controller && state->controller->conn.get() == cs.conn.get();
    }
    if (!holder)
      return send_error(*cs.conn, "input is controller-exclusive: this rc lease was displaced on session " +
                                      std::to_string(req.session_id) + " (a newer controller holds the slot)");
  }

  if (handle && !handle->faulted->load())
    (void)client::translation::encode_message(*handle->child, client::translation::Message::input());

  auto apply = [&]() -> qel::Result<void, platform::IoError> {
    if (handle && handle->capture->capture(*data)) return {};
    (void)queue->push(std::move(*data));
    return {};
  };

  if (!req.op_id) {
    (void)apply();
    return;
  }
  auto ledger = op_ledger(b);
  if (!ledger) return send_error(*cs.conn, sessionhost::input_enqueue_error("no operation ledger in this broker"));
  OpKey key{req.session_id, req.minter.value_or(Minter::Legacy), *req.op_id};
  auto ran = ledger->apply_once(key, Origin::None, apply);
  if (!ran) return send_error(*cs.conn, sessionhost::input_enqueue_error(ran.error().text));
  if (req.ack) send(*cs.conn, wire::msg::applied_event(req.session_id, *req.op_id, *ran));
}

std::shared_ptr<TranslationHandle> respawn_translation(Broker& b, const std::string& endpoint) {
  auto& comp = sessionhost::sessions(b);
  auto find_row = [&]() -> HostedSession* {
    for (auto& [id, row] : comp.table->rows)
      if (row.endpoint == endpoint) return &row;
    return nullptr;
  };
  std::vector<std::string> argv;
  std::shared_ptr<InputQueue> queue;
  std::shared_ptr<std::atomic<std::uint32_t>> respawns;
  std::shared_ptr<SessionState> state;
  {
    std::lock_guard g(comp.table->mu);
    auto* row = find_row();
    if (!row || !row->translation_argv) return nullptr;
    argv = *row->translation_argv;
    queue = row->input;
    respawns = row->translation_respawns;
    state = row->state;
  }
  auto budget = translate_respawn_budget();
  if (respawns->load() >= budget) {
    proto::oneline::emit("TRANSLATION_RESPAWN_GIVEUP:" + endpoint + ": respawn budget (" + std::to_string(budget) +
                         ") exhausted — binary stays faulted; idle inbound spools until an adapter-apply / session "
                         "restart");
    std::lock_guard g(comp.table->mu);
    auto* row = find_row();
    return row ? row->translation : nullptr;
  }
  auto fresh = sessionhost::start_translation(b, argv, endpoint, queue, respawns, state);
  if (fresh) {
    auto n = respawns->fetch_add(1) + 1;
    (void)store::info_json::set_translation_fault(store::perch::endpoint_dir(endpoint), std::nullopt);
    proto::oneline::emit("TRANSLATION_RESPAWN:" + endpoint + ": rebuilt faulted binary (attempt " + std::to_string(n) +
                         "/" + std::to_string(budget) + ")");
  }
  std::shared_ptr<TranslationHandle> old;  // released after the table lock
  std::lock_guard g(comp.table->mu);
  auto* row = find_row();
  if (!row) return fresh;
  if (fresh) {
    old = std::move(row->translation);
    row->translation = fresh;
    return fresh;
  }
  return row->translation;
}

void handle_endpoint_input(Broker& b, const wire::msg::EndpointInputReq& req, ConnState& cs) {
  auto data = req.data_b64.decode();
  if (!data) return send_error(*cs.conn, "bad endpoint-input base64: " + data.error());
  auto reply = [&](bool delivered, bool deferred) {
    send(*cs.conn, wire::msg::endpoint_injected_reply(req.endpoint, delivered, deferred));
  };

  bool hosted = false;
  std::shared_ptr<TranslationHandle> handle;
  {
    auto& comp = sessionhost::sessions(b);
    std::lock_guard g(comp.table->mu);
    for (auto& [id, row] : comp.table->rows)
      if (row.endpoint == req.endpoint) {
        hosted = true;
        handle = row.translation;
        break;
      }
  }
  if (!hosted) return reply(false, false);

  std::error_code ec;
  bool idle = std::filesystem::exists(store::perch::idle_marker_path(req.endpoint), ec);
  if (idle || req.native) {
    if (handle && handle->faulted->load()) handle = respawn_translation(b, req.endpoint);
    if (handle && !handle->faulted->load()) {
      std::size_t n = data->size();
      if (handle->inject.try_send_value(std::move(*data)) == platform::chan::SendResult::Sent) {
        proto::oneline::emit("ENDPOINT_INJECT:" + req.endpoint + " (" + std::to_string(n) +
                             " bytes → translation binary" + (req.native && !idle ? ", native mid-active" : "") +
                             ")");
        return reply(true, false);
      }
    }
  }
  if (idle) {
    proto::oneline::emit("ENDPOINT_INJECT:" + req.endpoint +
                         ": no working translation binary (absent/faulted/worker-gone) -> SPOOLED (idle window), not "
                         "injected");
    return reply(false, false);
  }
  proto::oneline::emit("ENDPOINT_INJECT:" + req.endpoint + ": endpoint ACTIVE -> spool (deferred hint), not injected");
  reply(false, true);
}

void register_input_handlers(Broker& b, StartTranslation start_translation) {
  sessionhost::install_translation_host(b, std::move(start_translation));
  b.on<wire::msg::InputReq>(handle_input);
  b.on<wire::msg::EndpointInputReq>(handle_endpoint_input);
}

}  // namespace qel::daemon::broker
