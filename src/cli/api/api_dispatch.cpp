/*
 * Resolves which adapter manifest an API verb works with and passes the parsed verb to its
 * handler. api_dispatch picks the verb_run overload; with_context wraps a body that needs the
 * daemon and an ApiContext. Errors are printed where they arise and travel on as a bare exit code.
 */
#include "cli/api/api_dispatch.hpp"

#include "cli/api/verbs/api_verbs.hpp"
#include "cli/core/output.hpp"
#include "cli/route/daemon_ensure.hpp"
#include "platform/result.hpp"
#include "proto/oneline.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "platform/fs/fs.hpp"
#include "runtime/manifest/manifest_load.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli::api {

namespace {

// The error is the exit code 1, with its line already printed, so callers must not report it
// again.
qel::Result<runtime::manifest::Manifest, int> load_manifest_file(const std::filesystem::path& path) {
  auto text = runtime::manifest::read_manifest_file(path);
  // `text` is tested first, because a failed read has no contents to check.
  if (!text || !platform::fs::is_utf8(*text)) {
    std::string err = text ? "stream did not contain valid UTF-8" : text.error().text;
    proto::oneline::emit("MANIFEST_READ:" + path.string() + ": " + err);
    return std::unexpected(1);
  }
  auto m = runtime::manifest::load_manifest(*text);
  if (!m) {
    proto::oneline::emit("MANIFEST_INVALID:" + m.error().one_line());
    return std::unexpected(1);
  }
  return std::move(*m);
}

}  // namespace

qel::Result<ApiContext, int> resolve_context(const ApiArgs& args, bool json) {
  ApiContext ctx;
  ctx.adapter_spec = args.adapter;
  ctx.json = json;
  // A manifest file takes precedence; an adapter given with it is only checked against it. For
  // /x/m.toml the adapter directory becomes /x.
  if (args.manifest) {
    auto m = load_manifest_file(*args.manifest);
    if (!m) return std::unexpected(m.error());
    if (args.adapter) {
      const std::string& spec = *args.adapter;
      auto [name, profile] = runtime::adapters::split_spec(spec);
      // Compares the name without its profile, which split_spec has taken off.
      if (name != m->adapter.name) {
        proto::oneline::emit("ADAPTER_MISMATCH: --adapter " + spec + " but manifest declares " + m->adapter.name);
        return std::unexpected(1);
      }
      if (profile) {
        // Laying a named profile over a manifest file is not available in this build.
        proto::oneline::emit("PROFILE_UNRESOLVED: --adapter " + spec + ": profile '" + *profile + "' of adapter '" +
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
    if (auto r = runtime::adapters::resolve_adapter_spec(store::perch::adapters_dir(), *args.adapter)) {
      ctx.adapter_dir = std::filesystem::path(r->dir());
      ctx.manifest = std::move(r->manifest);
    }
  }
  // The manifest may be empty here, and that is not an error.
  return ctx;
}

// A daemon that fails to start only gives a warning, and the body still runs. A context that fails
// to resolve skips the body and returns its code.
int with_context(const ApiInvocation& inv, const std::function<int(const ApiContext&)>& body) {
  if (auto d = ensure_daemon(); !d) proto::oneline::emit("DAEMON_START_WARN: " + d.error());
  auto ctx = resolve_context(inv.args, inv.json);
  if (!ctx) return ctx.error();
  return body(*ctx);
}


int api_dispatch(const ApiArgs& args, bool json) {
  const ApiInvocation inv{args, json};
  // The visit compiles only if every verb type in the variant has a matching verb_run.
  return std::visit([&](const auto& r) { return verb_run(r, inv); }, args.verb);
}

}  // namespace qel::cli::api
