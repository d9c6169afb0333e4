#include "cli/core/commands.hpp"

#include <algorithm>

#include "cli/core/defs.hpp"

namespace qel::cli {

using argparse::Matches;
using argparse::ParseError;

namespace {

// Takes one value or returns the parse error from the enclosing function.
#define TAKE(var, expr)                                       \
  auto var##_r = (expr);                                      \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

std::expected<Commands, ParseError> read_send(Matches& m) {
  Send s;
  TAKE(target, m.take_text("target"));
  s.target = std::move(target);
  s.from = m.take_opt_text("from");
  TAKE(idle_only, m.take_flag("idle_only"));
  TAKE(active_only, m.take_flag("active_only"));
  TAKE(ephemeral, m.take_flag("ephemeral"));
  TAKE(prefer_native, m.take_flag("prefer_native"));
  TAKE(force_native, m.take_flag("force_native"));
  s.idle_only = idle_only;
  s.active_only = active_only;
  s.ephemeral = ephemeral;
  s.prefer_native = prefer_native;
  s.force_native = force_native;
  s.json_payload = m.take_opt_text("json_payload");
  TAKE(seal, m.take_flag("seal"));
  s.seal = seal;
  s.subnet = m.take_opt_text("subnet");
  TAKE(user_msg, m.take_flag("user_msg"));
  s.user_msg = user_msg;
  s.attachment = m.take_paths("attachment");
  s.ttl = m.take_opt_text("ttl");
  s.reply_to = m.take_opt_text("reply_to");
  return s;
}

std::expected<Commands, ParseError> read_ring(Matches& m) {
  Ring r;
  TAKE(target, m.take_text("target"));
  r.target = std::move(target);
  r.from = m.take_opt_text("from");
  TAKE(timeout, m.take_duration("timeout"));
  r.timeout = timeout;
  return r;
}

std::expected<Commands, ParseError> read_seal(Matches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(ParseError::missing_subcommand());
  if (sub->name() == "mint") {
    SealMint a;
    a.minter = sub->take_opt_text("minter");
    a.subnet = sub->take_opt_text("subnet");
    TAKE(from_shortform, sub->take_flag("from_shortform"));
    a.from_shortform = from_shortform;
    return Seal{a};
  }
  if (sub->name() == "enroll-authenticator") {
    SealEnrollAuthenticator a;
    a.endpoint = sub->take_opt_text("endpoint");
    a.subnet = sub->take_opt_text("subnet");
    return Seal{a};
  }
  return std::unexpected(ParseError::invalid_subcommand(sub->name()));
}

std::expected<Commands, ParseError> read_ready(Matches& m) {
  Ready r;
  TAKE(id, m.take_text("id"));
  r.id = std::move(id);
  TAKE(once, m.take_flag("once"));
  r.once = once;
  r.subnet = m.take_opt_text("subnet");
  return r;
}

std::expected<Commands, ParseError> read_rc(Matches& m) {
  Rc r;
  TAKE(id, m.take_text("id"));
  r.id = std::move(id);
  TAKE(view, m.take_flag("view"));
  TAKE(take, m.take_flag("take"));
  r.view = view;
  r.take = take;
  r.code = m.take_opt_text("code");
  return r;
}

std::expected<Commands, ParseError> read_grant(Matches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(ParseError::missing_subcommand());
  if (sub->name() == "add" || sub->name() == "revoke") {
    TAKE(capability, sub->take_text("capability"));
    TAKE(agent, sub->take_text("agent"));
    auto qualifier = sub->take_opt_text("qualifier");
    if (sub->name() == "add") return Grant{GrantAdd{std::move(capability), std::move(agent), std::move(qualifier)}};
    return Grant{GrantRevoke{std::move(capability), std::move(agent), std::move(qualifier)}};
  }
  if (sub->name() == "list") return Grant{GrantList{sub->take_opt_text("agent")}};
  return std::unexpected(ParseError::invalid_subcommand(sub->name()));
}

// An optional group: its parser runs only when the chosen subcommand passes the
// group's name test; otherwise the group was used bare.
template <class T, class Test, class Parse>
std::expected<std::optional<T>, ParseError> optional_group(Matches& m, Test test, Parse parse) {
  const Matches* sub = m.subcommand();
  if (!sub || !test(sub->name())) return std::optional<T>{};
  auto v = parse(m);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>{std::move(*v)};
}

std::expected<Commands, ParseError> read_update(Matches& m) {
  Update u;
  TAKE(command, optional_group<UpdateCommand>(m, update_has_subcommand, parse_update_command));
  u.command = std::move(command);
  TAKE(core_only, m.take_flag("core_only"));
  TAKE(restart, m.take_flag("restart"));
  u.core_only = core_only;
  u.restart = restart;
  return u;
}

std::expected<Commands, ParseError> read_docs(Matches& m) {
  Docs d;
  const Matches* sub = m.subcommand();
  if (sub && sub->name() == "url") {
    TAKE(url, parse_docs_command(m));
    d.command = url;
  }
  return d;
}

std::expected<Commands, ParseError> read_fetch(Matches& m) {
  Fetch f;
  TAKE(url, m.take_text("url"));
  f.url = std::move(url);
  f.dest = m.take_opt_path("dest");
  TAKE(force, m.take_flag("force"));
  f.force = force;
  return f;
}

std::expected<Commands, ParseError> read_install(Matches& m) {
  Install i;
  i.dir = m.take_opt_path("dir");
  TAKE(no_path, m.take_flag("no_path"));
  i.no_path = no_path;
  i.expect_sha256 = m.take_opt_text("expect_sha256");
  i.release_json = m.take_opt_path("release_json");
  return i;
}

std::expected<Commands, ParseError> read_knock(Matches& m) {
  Knock k;
  TAKE(command, optional_group<KnockCommand>(m, knock_has_subcommand, parse_knock_command));
  k.command = std::move(command);
  k.target = m.take_opt_text("target");
  k.surfaces = m.take_opt_text("surfaces");
  k.for_endpoint = m.take_opt_text("for_endpoint");
  TAKE(send_only, m.take_flag("send_only"));
  TAKE(send_receive, m.take_flag("send_receive"));
  k.send_only = send_only;
  k.send_receive = send_receive;
  return k;
}

std::expected<Commands, ParseError> read_spool_audit(Matches& m) {
  SpoolAudit s;
  TAKE(id, m.take_text("id"));
  s.id = std::move(id);
  TAKE(json, m.take_flag("json"));
  s.json = json;
  return s;
}

template <class T, class Parse>
std::expected<Commands, ParseError> required_group(Matches& m, Parse parse) {
  auto v = parse(m);
  if (!v) return std::unexpected(std::move(v.error()));
  return T{std::move(*v)};
}

#undef TAKE

}  // namespace

std::expected<Commands, ParseError> commands_from_matches(Matches& m) {
  std::string_view name = m.name();
  if (name.empty()) return std::unexpected(ParseError::missing_subcommand());
  if (name == "send") return read_send(m);
  if (name == "ring") return read_ring(m);
  if (name == "seal") return read_seal(m);
  if (name == "ready") return read_ready(m);
  if (name == "whoami") return Whoami{};
  if (name == "subnet") {
    auto c = optional_group<SubnetCommand>(m, subnet_has_subcommand, parse_subnet_command);
    if (!c) return std::unexpected(std::move(c.error()));
    return Subnet{std::move(*c)};
  }
  if (name == "how-to") return HowTo{m.take_opt_text("topic")};
  if (name == "endpoint") {
    auto c = optional_group<EndpointCommand>(m, endpoint_has_subcommand, parse_endpoint_command);
    if (!c) return std::unexpected(std::move(c.error()));
    return Endpoint{std::move(*c)};
  }
  if (name == "rc") return read_rc(m);
  if (name == "go") {
    auto id = m.take_text("id");
    if (!id) return std::unexpected(std::move(id.error()));
    return Go{std::move(*id)};
  }
  if (name == "grant") return read_grant(m);
  if (name == "adapter") return required_group<Adapter>(m, parse_adapter_command);
  if (name == "shell") return required_group<Shell>(m, parse_shell_command);
  if (name == "notif") return required_group<Notif>(m, parse_notif_command);
  if (name == "update") return read_update(m);
  if (name == "docs") return read_docs(m);
  if (name == "serve") return required_group<Serve>(m, parse_serve_command);
  if (name == "msg") return required_group<Msg>(m, parse_msg_command);
  if (name == "fetch") return read_fetch(m);
  if (name == "install") return read_install(m);
  if (name == "api") return required_group<Api>(m, parse_api_args);
  if (name == "node") {
    auto c = optional_group<NodeCommand>(m, node_has_subcommand, parse_node_command);
    if (!c) return std::unexpected(std::move(c.error()));
    return Node{std::move(*c)};
  }
  if (name == "knock") return read_knock(m);
  if (name == "qel") return Qel{};
  if (name == "spool-audit") return read_spool_audit(m);
  return std::unexpected(ParseError::invalid_subcommand(name));
}

std::expected<Cli, ParseError> cli_from_matches(Matches& root) {
  Cli cli;
  auto json = root.take_flag("json");
  cli.json = json.value_or(false);
  Matches* sub = root.subcommand();
  if (!sub) return cli;
  if (std::find(defs::top_level_names.begin(), defs::top_level_names.end(), sub->name()) ==
      defs::top_level_names.end()) {
    return cli;
  }
  auto c = commands_from_matches(*sub);
  if (!c) return std::unexpected(std::move(c.error()));
  cli.command = std::move(*c);
  return cli;
}

}  // namespace qel::cli
