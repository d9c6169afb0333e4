#include "cli/commands/endpoint/cmd_endpoint_run.hpp"

#include "cli/commands/endpoint/cmd_endpoint_create.hpp"
#include "cli/commands/endpoint/cmd_endpoint_list.hpp"
#include "cli/commands/endpoint/cmd_endpoint_stop.hpp"

namespace qel::cli {

std::optional<int> run_endpoint_command(const std::optional<EndpointCommand>& command, bool json) {
  // Bare `qel endpoint` is the list with every option at its default.
  if (!command) return cmd_endpoint_list(std::nullopt, false, false, false, json);
  const EndpointCommand& c = *command;
  if (auto* l = std::get_if<EndpointList>(&c)) return cmd_endpoint_list(l->subnet, l->detail, l->show_all, l->workers, json);
  if (auto* e = std::get_if<EndpointCreate>(&c)) return cmd_endpoint_create(e->new_id, e->subnet, e->adapter, e->cwd);
  if (auto* e = std::get_if<EndpointStart>(&c)) return cmd_endpoint_start(e->id, e->adapter, e->cwd);
  if (auto* e = std::get_if<EndpointResume>(&c)) return cmd_endpoint_resume(e->id);
  if (auto* e = std::get_if<EndpointAutoStart>(&c)) return cmd_endpoint_auto_start(e->id, e->off);
  if (auto* e = std::get_if<EndpointStop>(&c)) return cmd_endpoint_stop(e->id);
  if (auto* e = std::get_if<EndpointShutdown>(&c)) return cmd_endpoint_shutdown(e->id);
  if (auto* e = std::get_if<EndpointSuspend>(&c)) return endpoint_rest_verb(e->id, RestKind::Suspend, "SUSPENDED", true);
  if (auto* e = std::get_if<EndpointWake>(&c)) return endpoint_rest_verb(e->id, RestKind::Wake, "WOKE", true);
  return std::nullopt;
}

}  // namespace qel::cli
