#include "cli/commands/ready/cmd_whoami.hpp"

#include <filesystem>

#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/commands/endpoint/cmd_endpoint_rows.hpp"
#include "cli/core/output.hpp"
#include "cli/route/roster_identity.hpp"
#include "proto/json.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli {

std::string whoami_json_text(const WhoamiRecord& r) {
  namespace pj = proto::json;
  pj::JsonValue j = pj::make_object();
  if (!r.id) {
    pj::set(j, "id", pj::JsonValue());
    return json_text(j);
  }
  pj::set(j, "id", pj::make_string(*r.id));
  if (r.state) pj::set(j, "state", pj::make_string(*r.state));
  pj::set(j, "ready", pj::make_bool(r.ready));
  pj::set(j, "alive", pj::make_bool(r.alive));
  pj::set(j, "unbound", pj::make_bool(r.unbound));
  if (r.description) pj::set(j, "description", pj::make_string(*r.description));
  return json_text(j);
}

int print_whoami_json(const WhoamiRecord& record) {
  std::string text;
  try {
    text = whoami_json_text(record);
  } catch (const std::exception& e) {
    proto::oneline::emit(std::string("JSON_ENCODE_FAIL: ") + e.what());
    return 1;
  }
  print_stdout(text + "\n");
  return 0;
}

int cmd_whoami(bool json) {
  auto id = roster::roster_identity();
  if (!id) {
    if (json) {
      print_whoami_json({});
      return 1;
    }
    proto::oneline::emit("NO_PERCH: this session owns no endpoint on this node");
    return 1;
  }
  const auto dir = store::perch::endpoint_dir(*id);
  auto rec = store::info_json::read(dir);
  std::error_code ec;
  WhoamiRecord r;
  r.id = *id;
  r.ready = std::filesystem::exists(store::perch::ready_marker_path(*id), ec);
  r.alive = store::info_json::is_live(dir);
  r.unbound = store::info_json::is_unbound(dir);
  if (rec) {
    r.state = rec->state;
    r.description = rec->resources;
  }
  if (json) return print_whoami_json(r);

  std::string status;
  if (!rec) {
    status = "(no local perch)";
  } else {
    status = rec->state + "  ready=" + (r.ready ? "true" : "false") + " alive=" + (r.alive ? "true" : "false");
    if (r.unbound) status += "  UNBOUND";
  }
  HostStatus s;
  s.id = *id;
  s.state = status;
  s.description = r.description;
  s.self_node = self_node_display();
  if (rec) {
    s.translation_fault = rec->translation_fault;
    s.host_error = rec->host_error;
    s.psyche_host_error = rec->psyche_host_error;
  }
  s.drop_dir = commune_drop_dir(rec);
  print_stdout(print_endpoint_host_status(s) + "\n");
  return 0;
}

}  // namespace qel::cli
