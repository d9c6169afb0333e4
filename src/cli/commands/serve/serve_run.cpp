// What every serve subcommand shares: the request it sends, the daemon it makes sure
// of, and the lines it prints for each kind of answer.
#include "cli/commands/serve/serve_run.hpp"

#include <algorithm>
#include <filesystem>

#include "cli/commands/send/attachment.hpp"
#include "cli/commands/serve/lan_firewall.hpp"
#include "cli/core/output.hpp"
#include "cli/core/text_pieces.hpp"
#include "cli/route/docs_origin.hpp"
#include "cli/route/roster_identity.hpp"
#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "client/serve_host.hpp"
#include "client/web/docs_files.hpp"
#include "platform/host.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "store/serving/serving.hpp"

namespace qel::cli {

namespace serve = wire::serve;
namespace pj = proto::json;
namespace sv = store::serving;

namespace {

// One line of the command's output, its paths, names and labels in their shown form.
void out(const std::string& line) { print_shown_line(line); }

std::string alias_url(std::string_view label, std::uint16_t port, const proto::ServedEntry& e) {
  return sv::node_base_url(label, port) + "/" + sv::escape_name(e.served_name);
}

// An adapter's web folder is registered before the adapter puts a page in it: until its
// address answers (the front serves the folder's index page there), the listing leaves
// it out.
bool serves_nothing(const proto::ServedEntry& e) {
  if (!e.adapter || e.kind != proto::ServedKind::Dir) return false;
  return !std::holds_alternative<client::docshost::ResolvedFile>(client::docshost::resolve_docs_file(e.path, "", true));
}

// What the user does next after a refused LAN bootstrap: only the binary of a signed
// release applied on this node is served.
std::string lan_refusal_step(std::string_view code) {
  if (code.starts_with("LAN_BOOTSTRAP_REFUSED:unsigned-exe"))
    return " \u2014 this node serves only the binary of a signed release it runs: stage one (`qel update fetch`), "
           "apply it (`qel update apply`), then run `qel serve lan --bootstrap` again";
  if (code.starts_with("LAN_BOOTSTRAP_REFUSED:sha-mismatch") && code.find("(quarantined)") != std::string_view::npos)
    return " \u2014 there is no signed release of what this node runs to serve: once a release newer than the "
           "quarantined one is published, stage and apply it (`qel update fetch --apply`), then run `qel serve lan "
           "--bootstrap` again; meanwhile bootstrap from a node that runs the release it has staged";
  if (code.starts_with("LAN_BOOTSTRAP_REFUSED:sha-mismatch"))
    return " \u2014 the binary running here is not the staged release's: apply it (`qel update apply`), then run "
           "`qel serve lan --bootstrap` again";
  if (code.starts_with("LAN_BOOTSTRAP_REFUSED:set-not-applied"))
    return " \u2014 the staged release is not applied on this node: run `qel update apply`, then `qel serve lan "
           "--bootstrap` again";
  return {};
}

// The line for a stopped listener: a bare code gets what it means and the way to start one.
std::string lan_stopped_text(const std::optional<std::string>& code) {
  if (!code) return "LAN_BOOTSTRAP_DOWN: the bootstrap listener is stopped";
  if (*code == "LAN_BOOTSTRAP_NOT_UP")
    return *code + ": no LAN bootstrap listener is running on this node \u2014 `qel serve lan --bootstrap` starts one";
  return *code;
}

// A daemon that waits for the registry's lock file, held by another process, cannot
// answer: the lock is named, and the request may still be carried out once it is free.
std::string unanswered_text(const platform::IoError& e) {
  if (!e.is(platform::IoKind::TimedOut)) return e.text;
  const auto lock = client::servehost::registry_lock_path(store::perch::serve_registry_path());
  if (!client::servehost::registry_lock_held(lock)) return e.text;
  return "SERVE_UNCONFIRMED: the daemon did not answer: it waits for " + lock.string() +
         ", which another process holds \u2014 end that process or let it finish (`fuser " + lock.string() +
         "` names it), then look at `qel serve list` before retrying, since the daemon carries the request out "
         "once the lock is free";
}

// The store's refusal of a source path is a bare system error: the verdict names the
// path and says that nothing was served.
std::string refusal_text(const serve::ServeRequest& request, const std::string& error) {
  const auto* add = std::get_if<serve::req::Add>(&request.v);
  const auto* scoped = std::get_if<serve::req::AddScoped>(&request.v);
  const auto colon = error.find(':');
  const bool verdict = colon != std::string::npos && colon > 0 &&
                       std::all_of(error.begin(), error.begin() + static_cast<std::ptrdiff_t>(colon),
                                   [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
  if ((!add && !scoped) || verdict) return error;
  const std::string& path = add ? add->path : scoped->path;
  if (error.ends_with("(os error 2)"))
    return "SERVE_ADD_REFUSED:" + path + ": no such file or directory \u2014 nothing was served; give the path of "
           "an existing file or directory";
  return "SERVE_ADD_REFUSED:" + path + ": " + error + " \u2014 nothing was served; check the path, then run `qel "
         "serve add` again";
}

// Where the entries' addresses point. A daemon that runs without its docs listener still
// serves its entries to the members: they are listed all the same, with no address of
// this node's, and `unbound` says why.
struct ServeOrigin {
  std::string label;
  std::optional<std::uint16_t> port;
  std::string unbound;
};

qel::Result<ServeOrigin, std::string> serve_origin() {
  auto where = docs_origin();
  if (where) return ServeOrigin{where->label, where->port, {}};
  auto label = platform::host::machine_label();
  auto unbound = docs_listener_unbound();
  if (!label || !unbound) return std::unexpected(where.error());
  return ServeOrigin{*label, std::nullopt, *unbound};
}

// The path a member asks its own web for: the entry's address without this node's host.
std::string member_path(std::string_view label, const proto::ServedEntry& e) {
  const std::string host = "http://localhost:0";
  return sv::entry_url_path(label, 0, e).substr(host.size());
}

void print_entry(const proto::ServedEntry& e, const ServeOrigin& where) {
  if (where.port) return print_served_entry(e, where.label, *where.port);
  out(e.path + " -> no address on this node (members: " + member_path(where.label, e) + ") [" + e.id + "]");
  if (e.ttl_ms) out("  ttl: " + lifetime_text(*e.ttl_ms) + " from " + time_text(e.registered_at_ms));
  if (e.audience) out("  audience: " + *e.audience);
  if (e.origin) out("  origin: " + *e.origin);
}

// What a registration on a daemon without its docs listener came to, and the way to a
// local address.
std::string unbound_note(const ServeOrigin& where, bool listing) {
  return std::string("SERVE_NO_LOCAL_ADDRESS: ") +
         (listing ? "these are registered and served to this subnet's members"
                  : "registered, and served to this subnet's members") +
         " (each reaches " + (listing ? "them" : "it") + " under " +
         sv::node_base_url(where.label, 0).substr(std::string_view("http://localhost:0").size()) +
         "/ on its own web), but this node gives no address of its own: " + docs_listener_remedy(where.unbound);
}

}  // namespace

std::string lan_other_addresses(std::string_view url, std::uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  const std::string tail = ":" + std::to_string(port) + "/install";
  if (!url.starts_with(kScheme) || !url.ends_with(tail)) return {};
  const std::string_view named = url.substr(kScheme.size(), url.size() - kScheme.size() - tail.size());
  const auto all = platform::host::lan_ipv4_addresses();
  if (std::find(all.begin(), all.end(), named) == all.end()) return {};
  std::string others;
  for (const auto& a : all)
    if (a != named) others += (others.empty() ? "" : ", ") + std::string(kScheme) + a + tail;
  if (others.empty()) return {};
  return "; also at " + others + " \u2014 another machine uses the address it reaches this one by";
}

void print_served_entry(const proto::ServedEntry& e, std::string_view label, std::uint16_t port) {
  out(e.path + " -> " + sv::entry_url_path(label, port, e) + " [" + e.id + "]");
  if (e.short_alias) out("  alias: " + alias_url(label, port, e));
  if (e.ttl_ms) out("  ttl: " + lifetime_text(*e.ttl_ms) + " from " + time_text(e.registered_at_ms));
  if (e.audience) out("  audience: " + *e.audience);
  if (e.origin) out("  origin: " + *e.origin);
}

qel::Result<serve::ServeRequest, std::string> add_request(const std::filesystem::path& path,
                                                          const std::optional<std::string>& as_name) {
  const std::string typed = path.string();
  if (typed.empty()) return std::unexpected(std::string("SERVE_PATH_ERROR: cannot make an empty path absolute"));
  std::string abs = typed;
  if (typed.front() != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected("SERVE_PATH_ERROR: " + ec.message());
    abs = cwd.string() + "/" + typed;
  }
  serve::req::Add a;
  a.path = normalize_lexically(abs);
  a.as_name = as_name;
  a.origin = roster::roster_identity();
  return serve::ServeRequest{std::move(a)};
}

int run_serve(const serve::ServeRequest& request, bool json, bool lan_bootstrap, bool lan_stop) {
  if (auto up = client::ensure_running(); !up) {
    proto::oneline::emit("SERVE_DAEMON_ERROR: " + up.error());
    return 1;
  }
  const bool listing = std::holds_alternative<serve::req::List>(request.v);
  auto answer = listing ? client::servehost::list_served(client::seed_socket_name())
                        : client::servehost::serve_request(client::seed_socket_name(), request);
  if (!answer) {
    proto::oneline::emit("SERVE_CONTROL_ERROR: " + unanswered_text(answer.error()));
    return 1;
  }
  return std::visit(
      [&](const auto& r) -> int {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, serve::res::Entry> || std::is_same_v<T, serve::res::Attached>) {
          auto where = serve_origin();
          if (!where) {
            proto::oneline::emit(where.error());
            return 1;
          }
          print_entry(r.entry, *where);
          if constexpr (std::is_same_v<T, serve::res::Attached>)
            out("  attachment snapshot: " + std::to_string(r.bytes) + " bytes");
          if (!where->port) proto::oneline::emit(unbound_note(*where, false));
          return 0;
        } else if constexpr (std::is_same_v<T, serve::res::Removed>) {
          out("REMOVED: " + r.entry.served_name + " [" + r.entry.id + "] (source retained)");
          return 0;
        } else if constexpr (std::is_same_v<T, serve::res::Listed>) {
          std::vector<proto::ServedEntry> entries;
          for (const auto& e : r.entries)
            if (!serves_nothing(e)) entries.push_back(e);
          auto where = serve_origin();
          if (!where) {
            proto::oneline::emit(where.error());
            return 1;
          }
          if (json) {
            auto rows = pj::make_array();
            for (const auto& e : entries) {
              auto row = pj::make_object();
              if (auto s = e.serialize_flat(row); !s) {
                proto::oneline::emit("SERVE_JSON_ERROR: " + s.error());
                return 1;
              }
              const auto port = where->port;
              pj::set(row, "url", port ? pj::make_string(sv::entry_url_path(where->label, *port, e)) : pj::JsonValue());
              if (e.short_alias)
                pj::set(row, "alias_url", port ? pj::make_string(alias_url(where->label, *port, e)) : pj::JsonValue());
              pj::push(rows, std::move(row));
            }
            print_json(rows);
          } else if (entries.empty()) {
            out("No served resources registered.");
          } else {
            for (const auto& e : entries) print_entry(e, *where);
          }
          if (!where->port && !entries.empty()) proto::oneline::emit(unbound_note(*where, true));
          return 0;
        } else if constexpr (std::is_same_v<T, serve::res::Refused>) {
          proto::oneline::emit(refusal_text(request, r.error));
          return 1;
        } else if constexpr (std::is_same_v<T, serve::res::DocsStatus>) {
          proto::oneline::emit("SERVE_UNEXPECTED_REPLY: docs status");
          return 1;
        } else if constexpr (std::is_same_v<T, serve::res::LanUp>) {
          if (r.already_up) out("LAN_BOOTSTRAP_ALREADY_UP");
          out("LAN_BOOTSTRAP_UP: " + r.url + " (port " + std::to_string(r.port) + lan_other_addresses(r.url, r.port) +
              ")");
          for (const auto& [a, b] : r.shas) out("sha256 " + a + " " + b);
          out("LAN-EXPOSED: anyone who can reach this socket may pull the binary until `qel serve lan --stop`.");
          lanfw::reconcile_lan_admission(r.binder, r.port, lan_bootstrap);
          return 0;
        } else if constexpr (std::is_same_v<T, serve::res::LanStopped>) {
          out(lan_stopped_text(r.code));
          if (lan_stop) lanfw::cleanup_lan_admission();
          return 0;
        } else {
          proto::oneline::emit(r.code + lan_refusal_step(r.code));
          return 1;
        }
      },
      answer->v);
}

}  // namespace qel::cli
