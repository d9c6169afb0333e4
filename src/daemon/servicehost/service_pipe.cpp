/*
 * Answers status and reconcile requests by calling straight into a shared Host, whose own locks
 * let several connections be served at once; serve_pipe accepts the connections and
 * serve_connection runs the request loop of each.
 */
#include "daemon/servicehost/service_pipe.hpp"

#include "client/ipc.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::daemon::servicehost {

namespace msg = wire::msg;

void serve_connection(platform::LocalStream stream, Host& host) {
  if (!client::ipc::expect_hello(stream, wire::Role::Brain)) return;
  for (;;) {
    auto env = client::ipc::read_envelope(stream);
    if (!env) return;
    if (wire::is<msg::AdapterServiceStatusReq>(*env)) {
      auto req = wire::read_msg<msg::AdapterServiceStatusReq>(env->payload);
      // A payload that does not decode ends the connection without a reply, as a failed read or
      // write does.
      if (!req) return;
      msg::AdapterServiceStatusReport rep{host.status_report(req->only)};
      if (!client::ipc::write_envelope(stream, wire::envelope_of(rep))) return;
    } else if (wire::is<msg::AdapterServiceReconcileReq>(*env)) {
      auto req = wire::read_msg<msg::AdapterServiceReconcileReq>(env->payload);
      if (!req) return;
      msg::AdapterServiceReconciled rep{host.reconcile_all(ReconcileTrigger::Request, req->adapter, service_policy)};
      if (!client::ipc::write_envelope(stream, wire::envelope_of(rep))) return;
    } else {
      proto::oneline::emit("SERVICE_CONTROL_UNKNOWN_OP:" + env->kind + " — closing the connection");
      return;
    }
  }
}

void serve_pipe(std::string pipe_name, std::shared_ptr<Host> host, std::stop_token stop) {
  auto l = client::ipc::bind_local_listener(pipe_name);
  if (!l) return;
  (void)platform::threads::serve_each(*l, stop, "", [host](platform::LocalStream stream, std::stop_token) {
    serve_connection(std::move(stream), *host);
  });
}

}  // namespace qel::daemon::servicehost
