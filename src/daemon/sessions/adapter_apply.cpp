#include "daemon/sessions/adapter_apply.hpp"

#include <memory>
#include <mutex>

#include "client/crc_swap.hpp"
#include "daemon/broker/broker.hpp"
#include "daemon/node/service_boot.hpp"
#include "daemon/sessions/inject.hpp"
#include "daemon/sessions/pty_gate.hpp"
#include "daemon/sessions/sessions.hpp"
#include "client/translation.hpp"
#include "platform/fs/fs.hpp"
#include "proto/oneline.hpp"
#include "runtime/launch/templates.hpp"
#include "runtime/manifest/manifest_load.hpp"
#include "runtime/registry/registry.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "wire/local/msg_seal.hpp"

namespace qel::daemon {

namespace translation {

std::optional<std::vector<std::string>> manifest_command(const std::filesystem::path& dir) {
  auto text = runtime::manifest::read_manifest_file(dir / "manifest.toml");
  if (!text) return std::nullopt;
  auto m = runtime::manifest::load_manifest(*text);
  if (!m || !m->message_idle_translation_binary) return std::nullopt;
  return runtime::translation_binary_args(*m->message_idle_translation_binary, dir.string(), m->adapter.name);
}

}  // namespace translation

namespace sessionhost {

namespace {

struct AdapterLink : BrokerComponent {
  std::mutex mu;
  std::shared_ptr<ServiceHost> host;
};

std::shared_ptr<ServiceHost> adapter_link(Broker& b) {
  auto& link = b.component<AdapterLink>();
  std::lock_guard g(link.mu);
  return link.host;
}

// Stops every registered active adapter of that name that declares a service. On a
// stop that cannot be confirmed, what was stopped is released again and the refusal
// is returned; the names quiesced otherwise.
qel::Result<std::vector<std::string>, std::string> quiesce_services(ServiceHost& host, const std::string& adapter) {
  const auto root = store::perch::adapters_dir();
  const auto registered = runtime::registry::load_all_adapters(root);
  std::vector<std::string> quiesced;
  for (const auto& a : registered) {
    if (a.record.name != adapter) continue;
    auto m = runtime::registry::select_adapter_spec(registered, root, a.record.name);
    if (!m || !m->service) continue;
    const auto outcome = host.quiesce(a.record.name);
    const auto name = std::string(quiesce_outcome_name(outcome));
    proto::oneline::emit("SERVICE_QUIESCE:" + a.record.name + ": " + name);
    if (outcome != QuiesceOutcome::KillUnconfirmed) {
      quiesced.push_back(a.record.name);
      continue;
    }
    for (const auto& q : quiesced) host.release(q);
    host.release(a.record.name);
    return std::unexpected("resident service " + a.record.name + " did not stop (" + name +
                           ") — refusing to swap bits it may still hold");
  }
  return quiesced;
}

void release_services(ServiceHost& host, const std::vector<std::string>& quiesced) {
  for (const auto& q : quiesced)
    for (const auto& [name, outcome] : host.release_and_start(q, service_policy))
      proto::oneline::emit("SERVICE_RELEASE:" + name + ": " + outcome);
}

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
  const auto services = adapter_link(b);
  std::vector<std::string> quiesced;
  if (services) {
    auto q = quiesce_services(*services, req.adapter);
    if (!q) return broker::send_error(*cs.conn, q.error());
    quiesced = std::move(*q);
  }
  const auto old_command = translation::manifest_command(install);
  for (const auto& a : affected)
    if (a.translation && a.translation->child) client::translation::close_child(*a.translation->child);

  std::optional<std::string> swap_error;
  if (auto plan = client::crc_swap::plan(staging, install); !plan) {
    swap_error = plan.error().text;
  } else if (auto applied = client::crc_swap::apply(*plan); !applied) {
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
    if (command) fresh = start_translation(b, *command, a.endpoint, input, respawns, state);
    (void)store::info_json::set_translation_fault(store::perch::endpoint_dir(a.endpoint), std::nullopt);
    std::lock_guard g(comp.table->mu);
    auto it = comp.table->rows.find(a.session_id);
    if (it == comp.table->rows.end()) continue;
    it->second.translation = std::move(fresh);
    it->second.translation_argv = command;
    it->second.translation_respawns = std::move(respawns);
  }
  if (services) release_services(*services, quiesced);
  if (swap_error)
    return broker::send_error(*cs.conn, "crc swap failed (translations restarted on old version): " + *swap_error);
  broker::send(*cs.conn, wire::Envelope::make("applied"));
}

}  // namespace

void register_adapter_apply_handler(Broker& b) { b.on<wire::msg::AdapterApplyReq>(handle_adapter_apply); }

bool set_adapter_link(Broker& b, std::shared_ptr<ServiceHost> host) {
  auto& link = b.component<AdapterLink>();
  std::lock_guard g(link.mu);
  if (link.host) return false;
  link.host = std::move(host);
  return true;
}

}  // namespace sessionhost
}  // namespace qel::daemon
