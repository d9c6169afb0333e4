// `qel shell list`: this owner's instances.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include "cli/commands/shell/shell_frame.hpp"
#include "cli/core/output.hpp"
#include "client/shell/shell_instances.hpp"
#include "proto/json_build.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "store/home/perch.hpp"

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
  auto loaded = daemon::adapters::load_all_adapters(store::perch::adapters_dir());
  auto ctx = daemon::shellhost::list_shell_instances(store::perch::vunery_dir(), owner, loaded);
  if (inv.json) {
    namespace pj = proto::json;
    auto doc = pj::make_object();
    pj::set(doc, "owner", pj::make_string(owner));
    auto shells = pj::make_array();
    for (const auto& [id, info] : ctx.instances) {
      auto row = pj::make_object();
      pj::set(row, "id", pj::make_string(id));
      pj::set(row, "alias", pj::string_or_null(info.alias));
      pj::set(row, "adapter", pj::make_string(info.adapter_name));
      pj::set(row, "status", pj::make_string(info.status));
      pj::push(shells, std::move(row));
    }
    pj::set(doc, "shells", std::move(shells));
    auto names = pj::make_array();
    for (const auto& [name, b] : ctx.adapters) pj::push(names, pj::make_string(name));
    pj::set(doc, "instantiable", std::move(names));
    print_stdout(pj::to_pretty(doc) + "\n");
    return 0;
  }
  std::string out;
  if (ctx.instances.empty()) out += "no shell instances for " + owner + "\n";
  for (const auto& row : daemon::shellhost::format_instance_rows(ctx)) out += row + "\n";
  if (!ctx.adapters.empty()) {
    out += "instantiable shell adapters (qel shell spawn <adapter>):\n";
    for (const auto& row : daemon::shellhost::adapter_rows(ctx)) out += "  " + row + "\n";
  }
  print_stdout(out);
  return 0;
}

}  // namespace qel::cli
