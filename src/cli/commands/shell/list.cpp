// `qel shell list`: this owner's instances.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include "cli/commands/shell/shell_frame.hpp"
#include "cli/core/output.hpp"
#include "cli/core/json_records.hpp"
#include "client/shell/shell_instances.hpp"
#include "proto/json_build.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli {

const argparse::Form<ShellList>& verb_form(std::type_identity<ShellList>) {
  static const auto f = argparse::form<ShellList>(
      argparse::cmd("list").about("List this owner's instances: canonical id, alias, adapter, status"),
      {shell::owner<ShellList>()});
  return f;
}

int verb_run(const ShellList& a, const Invocation& inv) {
  int code = 1;
  auto owner_r =
      shell::resolve_owner(a.owner, "NO_SELF: shell list needs an owner (--owner <id> or $VUN_SESSION_ID)", code);
  if (!owner_r) return code;
  const std::string& owner = *owner_r;
  auto loaded = runtime::adapters::load_all_adapters(store::perch::adapters_dir());
  auto ctx = client::shellhost::list_shell_instances(store::perch::vunery_dir(), owner, loaded);
  if (inv.json) {
    namespace pj = proto::json;
    auto doc = pj::make_object();
    pj::set(doc, "owner", pj::make_string(owner));
    std::vector<ShellJson> shells;
    for (const auto& [id, info] : ctx.instances) shells.push_back({id, info.alias, info.adapter_name, info.status});
    pj::set(doc, "shells", json_array(shells));
    auto names = pj::make_array();
    for (const auto& [name, b] : ctx.adapters) pj::push(names, pj::make_string(name));
    pj::set(doc, "instantiable", std::move(names));
    print_stdout(json_text(doc) + "\n");
    return 0;
  }
  std::string out;
  if (ctx.instances.empty()) out += "no shell instances for " + shown_text(owner) + "\n";
  for (const auto& row : client::shellhost::format_instance_rows(ctx)) out += shown_text(row) + "\n";
  if (!ctx.adapters.empty()) {
    out += "instantiable shell adapters (qel shell spawn <adapter>):\n";
    for (const auto& row : client::shellhost::adapter_rows(ctx)) out += "  " + shown_text(row) + "\n";
  }
  print_stdout(out);
  return 0;
}

}  // namespace qel::cli
