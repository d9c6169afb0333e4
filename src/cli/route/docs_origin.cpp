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

}  // namespace qel::cli
