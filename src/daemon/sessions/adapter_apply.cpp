#include "daemon/sessions/adapter_apply.hpp"

#include <memory>

#include "client/crc_swap.hpp"
#include "daemon/broker/broker.hpp"
#include "daemon/sessions/inject.hpp"
#include "daemon/sessions/pty_gate.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/sessions/translation.hpp"
#include "platform/fs.hpp"
#include "runtime/launch/templates.hpp"
#include "runtime/manifest/manifest_load.hpp"
#include "runtime/registry/registry.hpp"
#include "store/home/info_json.hpp"
#include "store/home/perch.hpp"
#include "wire/local/msg_seal.hpp"

namespace qel::daemon {

namespace translation {

std::optional<std::vector<std::string>> manifest_command(const std::filesystem::path& dir) {
  auto text = platform::fs::read_file(dir / "manifest.toml");
  if (!text) return std::nullopt;
  auto m = runtime::manifest::load_manifest(*text);
  if (!m || !m->message_idle_translation_binary) return std::nullopt;
  return runtime::translation_binary_args(*m->message_idle_translation_binary, dir.string(), m->adapter.name);
}

}  // namespace translation

namespace broker {

namespace {

struct Affected {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::shared_ptr<TranslationHandle> translation;
};

void handle_adapter_apply(Broker& b, const wire::msg::AdapterApplyReq& req, ConnState& cs) {
  const std::filesystem::path install(req.install_dir), staging(req.staging_dir);
  auto& comp = sessions(b);
  std::vector<Affected> affected;
  {
    std::lock_guard g(comp.table->mu);
    for (const auto& [id, row] : comp.table->rows)
      if (runtime::registry::spec_names_adapter(row.adapter, req.adapter))
        affected.push_back({id, row.endpoint, row.translation});
  }
  // This node has no resident adapter services to quiesce: only translations hold the files.
  const auto old_command = translation::manifest_command(install);
  for (const auto& a : affected)
    if (a.translation && a.translation->child) translation::close_child(*a.translation->child);

  std::optional<std::string> swap_error;
  if (auto plan = crc_swap::plan(staging, install); !plan) {
    swap_error = plan.error().text;
  } else if (auto applied = crc_swap::apply(*plan); !applied) {
    swap_error = applied.error().text;
  }
  const auto command = swap_error ? old_command : translation::manifest_command(install);

  for (const auto& a : affected) {
    std::shared_ptr<InputQueue> input;
    std::shared_ptr<SessionState> state;
    {
      std::lock_guard g(comp.table->mu);
      auto it = comp.table->rows.find(a.session_id);
      if (it == comp.table->rows.end()) continue;
      input = it->second.input;
      state = it->second.state;
    }
    auto respawns = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<TranslationHandle> fresh;
    if (command) fresh = start_translation(*command, a.endpoint, input, respawns, state);
    (void)store::info_json::set_translation_fault(store::perch::endpoint_dir(a.endpoint), std::nullopt);
    std::lock_guard g(comp.table->mu);
    auto it = comp.table->rows.find(a.session_id);
    if (it == comp.table->rows.end()) continue;
    it->second.translation = std::move(fresh);
    it->second.translation_argv = command;
    it->second.translation_respawns = std::move(respawns);
  }
  if (swap_error)
    return send_error(*cs.conn, "crc swap failed (translations restarted on old version): " + *swap_error);
  send(*cs.conn, wire::Envelope::make("applied"));
}

}  // namespace

void register_adapter_apply_handler(Broker& b) { b.on<wire::msg::AdapterApplyReq>(handle_adapter_apply); }

}  // namespace broker
}  // namespace qel::daemon
