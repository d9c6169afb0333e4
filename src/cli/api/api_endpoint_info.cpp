#include "cli/api/api_endpoint_info.hpp"

#include "cli/core/output.hpp"
#include "cli/route/roster_identity.hpp"
#include "cli/route/roster_snap.hpp"
#include "platform/host.hpp"
#include "proto/identity.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "runtime/manifest/manifest_validate.hpp"
#include "store/context/project_index.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli::api {

namespace js = proto::json;

std::map<std::string, std::string> snapshot_node_labels() {
  std::map<std::string, std::string> out;
  for (const auto& [subnet, snap] : read_roster_snapshots(store::perch::identity_dir() / "registry"))
    for (const auto& [node, label] : snap.node_labels) out.try_emplace(runtime::manifest::lower_text(node), label.label);
  return out;
}

std::optional<std::string> snapshot_node_label(std::string_view node) {
  auto labels = snapshot_node_labels();
  auto it = labels.find(runtime::manifest::lower_text(node));
  if (it == labels.end()) return std::nullopt;
  return it->second;
}

namespace {

js::JsonValue node_ref(const std::optional<std::string>& label, const std::string& key) {
  auto o = js::make_object();
  js::set(o, "label", js::string_or_null(label));
  js::set(o, "key", js::make_string(key));
  return o;
}

}  // namespace

int endpoint_info(const std::optional<std::string>& given) {
  auto id = given ? given : roster::roster_identity();
  if (!id) {
    proto::oneline::emit("NO_SELF: no <id> given and this session resolves no local perch");
    return 1;
  }
  const auto dir = store::perch::endpoint_dir(*id);
  auto rec = store::info_json::read(dir);
  if (!rec) {
    proto::oneline::emit("NO_ENDPOINT:" + *id + " has no perch");
    return 1;
  }
  std::string local_key;
  if (auto own = store::identity::own_node_hex()) local_key = *own;
  const auto label = platform::host::machine_label();

  js::JsonValue attached;  // null
  if (rec->driven_by) {
    if (*rec->driven_by == local_key)
      attached = node_ref(label, local_key);
    else
      attached = node_ref(snapshot_node_label(*rec->driven_by), *rec->driven_by);
  } else if (rec->controlled) {
    attached = node_ref(label, local_key);
  }

  std::optional<std::string> project;
  auto index = store::project_index::load().value_or(store::ProjectIndex{});
  if (auto it = index.endpoints.find(*id); it != index.endpoints.end()) project = it->second.project_id;

  auto subnets = js::make_array();
  for (const auto& s : store::subnet::load_store().subnets) js::push(subnets, js::make_string(s.name));

  auto o = js::make_object();
  js::set(o, "id", js::make_string(*id));
  js::set(o, "endpoint_type", js::make_string(rec->state));
  js::set(o, "adapter", js::string_or_null(rec->adapter));
  js::set(o, "local_node", node_ref(label, local_key));
  js::set(o, "attached_node", attached);
  js::set(o, "controlled", js::make_bool(rec->controlled));
  js::set(o, "project", js::string_or_null(project));
  js::set(o, "cwd", js::string_or_null(rec->cwd));
  js::set(o, "subnets", subnets);
  js::set(o, "activity", js::make_string(store::perch::activity_label(dir)));
  print_json(o);
  return 0;
}

}  // namespace qel::cli::api
