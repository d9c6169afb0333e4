#include "cli/route/docs_origin.hpp"

#include "client/pipe_names.hpp"
#include "client/serve_host.hpp"
#include "platform/host.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::cli {

using platform::IoKind;

qel::Result<DocsOrigin, std::string> docs_origin() {
  auto label = platform::host::machine_label();
  if (!label)
    return std::unexpected(
        std::string("SERVE_NODE_UNKNOWN: cannot construct a node-prefixed URL without this node's label"));
  auto port = client::servehost::query_docs_port(client::seed_socket_name());
  if (port) return DocsOrigin{*label, *port};
  if (port.error().is(IoKind::NotFound) || port.error().is(IoKind::ConnectionRefused))
    return DocsOrigin{*label, client::docshost::configured_docs_port()};
  return std::unexpected("DOCS_PORT_DISCOVERY_FAILED: " + port.error().text);
}

std::optional<std::string> docs_listener_unbound() {
  auto status =
      client::servehost::serve_request(client::seed_socket_name(), wire::serve::ServeRequest{wire::serve::req::DocsStatus{}});
  const auto* d = status ? std::get_if<wire::serve::res::DocsStatus>(&status->v) : nullptr;
  if (!d || (d->port && *d->port != 0)) return std::nullopt;
  return d->unbound.value_or("");
}

std::string docs_listener_remedy(std::string_view unbound) {
  const std::string why = unbound.empty() ? "its log's DOCS_SERVER_BIND_FAIL line says why" : std::string(unbound);
  std::string port;
  if (auto colon = unbound.find(':'); unbound.starts_with("port ") && colon != std::string_view::npos)
    port = std::string(unbound.substr(5, colon - 5));
  const std::string freeing =
      port.empty() ? "free the port its log names (DOCS_SERVER_BIND_FAIL)"
                   : "end what holds port " + port + " (`ss -ltnp 'sport = :" + port + "'` names it)";
  return "the daemon runs without its docs listener (" + why + ") — " + freeing +
         ", or give this state home its own port with QEL_DOCS_PORT or docs_port in daemon.json, then restart the "
         "daemon (`qel node stop`, then `qel node start`)";
}

}  // namespace qel::cli
