#include "cli/api/api_dispatch.hpp"

#include "cli/api/api_auth.hpp"
#include "cli/api/api_bind.hpp"
#include "cli/api/api_listen.hpp"
#include "cli/api/api_poll.hpp"
#include "cli/api/api_seed.hpp"
#include "cli/core/output.hpp"
#include "cli/core/verdicts.hpp"
#include "cli/route/daemon_ensure.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "platform/fs.hpp"
#include "platform/services.hpp"
#include "runtime/manifest/manifest_load.hpp"
#include "store/home/perch.hpp"

namespace qel::cli::api {

namespace {

template <class T>
bool holds(const ApiVerb& v) {
  return std::holds_alternative<T>(v);
}

std::expected<runtime::manifest::Manifest, int> load_manifest_file(const std::filesystem::path& path) {
  auto text = platform::fs::read_file(path);
  if (!text || !platform::fs::is_utf8(*text)) {
    std::string err = text ? "stream did not contain valid UTF-8" : text.error().text;
    write_one_line("MANIFEST_READ:" + path.string() + ": " + err);
    return std::unexpected(1);
  }
  auto m = runtime::manifest::load_manifest(*text);
  if (!m) {
    write_one_line("MANIFEST_INVALID:" + m.error().display());
    return std::unexpected(1);
  }
  return std::move(*m);
}

}  // namespace

std::expected<ApiContext, int> resolve_context(const ApiArgs& args, bool json) {
  ApiContext ctx;
  ctx.adapter_spec = args.adapter;
  ctx.json = json;
  if (args.manifest) {
    auto m = load_manifest_file(*args.manifest);
    if (!m) return std::unexpected(m.error());
    if (args.adapter) {
      const std::string& spec = *args.adapter;
      auto [name, profile] = daemon::adapters::split_spec(spec);
      if (name != m->adapter.name) {
        write_one_line("ADAPTER_MISMATCH: --adapter " + spec + " but manifest declares " + m->adapter.name);
        return std::unexpected(1);
      }
      if (profile) {
        // Laying a named profile over a manifest file is not available in this build.
        write_one_line("PROFILE_UNRESOLVED: --adapter " + spec + ": profile '" + *profile + "' of adapter '" +
                       name + "' cannot be applied");
        return std::unexpected(1);
      }
    }
    ctx.manifest = std::move(*m);
    ctx.adapter_dir = args.manifest->parent_path();
    return ctx;
  }
  if (args.adapter) {
    // An adapter that does not resolve leaves the verb without a manifest.
    if (auto r = daemon::adapters::resolve_adapter_spec(store::perch::adapters_dir(), *args.adapter)) {
      ctx.adapter_dir = std::filesystem::path(r->dir());
      ctx.manifest = std::move(r->manifest);
    }
  }
  return ctx;
}

bool verb_provided(const ApiArgs& args) {
  return holds<ApiPoll>(args.verb) || holds<ApiSeed>(args.verb) || holds<ApiListen>(args.verb) ||
         holds<ApiBind>(args.verb);
}

int api_dispatch(const ApiArgs& args, bool json) {
  if (!verb_provided(args)) return not_provided_yet("api " + command_path(args));
  // A seed without a session id is a usage error; no daemon is started for it.
  if (const auto* s = std::get_if<ApiSeed>(&args.verb); s && s->session_id.empty()) return seed(s->pid, "");

  if (auto d = ensure_daemon(); !d) write_one_line("DAEMON_START_WARN: " + d.error());
  auto ctx = resolve_context(args, json);
  if (!ctx) return ctx.error();

  if (const auto* s = std::get_if<ApiSeed>(&args.verb)) return seed(s->pid, s->session_id);
  if (const auto* l = std::get_if<ApiListen>(&args.verb))
    return listen(ListenArgs{l->id, l->parent_pid, l->once, ctx->adapter_spec, ctx->manifest_ptr(), l->subnet,
                             l->session_id});
  if (const auto* b = std::get_if<ApiBind>(&args.verb))
    return bind_verb(BindArgs{b->id, b->bind_session, b->auth.session_id, ctx->adapter_spec, b->subnet, b->endpoint_type});
  if (const auto* p = std::get_if<ApiPoll>(&args.verb)) {
    if (p->link) return poll_shell_link(p->id, *p->link);
    return run_authenticated(p->id, p->auth,
                             [&] { return poll(p->id, p->include_deferred, ctx->manifest_ptr()); });
  }
  return not_provided_yet("api " + command_path(args));
}

}  // namespace qel::cli::api
