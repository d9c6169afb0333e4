#include "runtime/launch/role_launcher.hpp"

#include "platform/proc/daemonize.hpp"
#include "platform/result.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/context/engine_room.hpp"
#include "store/perch/perch.hpp"

namespace qel::runtime {

qel::Result<const manifest::SessionRole*, InvokeError> find_role(const Manifest& m, std::string_view role) {
  for (const auto& [name, r] : manifest::declared_session_roles(m.session))
    if (name == role) return r;
  return std::unexpected(InvokeError{InvokeError::NoRole{std::string(role)}});
}

qel::Result<RoleCommand, InvokeError> build_role_command(const RoleLauncher& l, const manifest::SessionRole& role,
                                                           const TemplateValues& values) {
  TemplateValues keys = values;
  template_context(keys, l.adapter_dir, l.adapter_name);
  auto argv = expand_command_template(role.command, keys);
  if (!argv) return std::unexpected(argv.error());
  if (argv->empty()) return std::unexpected(InvokeError{InvokeError::EmptyCommand{}});

  RoleCommand cmd;
  cmd.program = l.adapter_dir ? resolve_program_path((*argv)[0], *l.adapter_dir) : (*argv)[0];
  cmd.args.assign(argv->begin() + 1, argv->end());
  if (l.endpoint && *l.endpoint == store::engine_room::id) {
    // The engine room never runs where a manifest points it: its own directory holds
    // nothing an agent could be steered to read or change.
    const std::string dir = store::perch::engine_room_cwd_dir().string();
    if (role.cwd)
      proto::oneline::emit("ER_CWD_FORCED: manifest role cwd " + proto::text::debug_str(*role.cwd) +
                           " IGNORED for the engine room — it always launches from its own sequestered dir " + dir);
    cmd.cwd = dir;
  } else if (role.cwd) {
    auto dir = substitute_placeholders(*role.cwd, keys);
    if (!dir) return std::unexpected(dir.error());
    cmd.cwd = std::move(*dir);
  } else {
    cmd.cwd = l.cwd;
  }
  // A name both removed by the role and set by the launcher ends up set.
  for (const auto& name : role.env_remove)
    if (!l.env.contains(name)) cmd.env_remove.push_back(name);
  cmd.env = l.env;
  if (role.recursion_guard_env) cmd.env.insert_or_assign(*role.recursion_guard_env, "1");
  for (auto v : kIdentityVars) {
    cmd.env.erase(std::string(v));
    cmd.env_remove.emplace_back(v);
  }
  return cmd;
}

qel::Result<std::uint32_t, InvokeError> spawn_role_detached(const RoleLauncher& l, std::string_view role,
                                                              const TemplateValues& values) {
  auto r = find_role(l.manifest, role);
  if (!r) return std::unexpected(r.error());
  auto cmd = build_role_command(l, **r, values);
  if (!cmd) return std::unexpected(cmd.error());
  platform::daemonize::DetachedSpawn spec;
  spec.opts.program = cmd->program;
  spec.opts.args = cmd->args;
  spec.opts.cwd = cmd->cwd;
  spec.opts.env = cmd->env;
  spec.opts.env_remove = cmd->env_remove;
  auto pid = platform::daemonize::spawn_detached(spec);
  if (!pid) return std::unexpected(InvokeError{InvokeError::Spawn{pid.error()}});
  return static_cast<std::uint32_t>(*pid);
}

}  // namespace qel::runtime
