#include "client/service_control.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>

#include "client/ipc.hpp"
#include "platform/threads.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::client::servicehost {

namespace msg = wire::msg;
using platform::IoError;
using platform::IoKind;

namespace {

template <class Reply>
auto decode(const wire::Envelope& env) -> qel::Result<Reply, IoError> {
  auto r = wire::read_msg<Reply>(env.payload);
  if (!r) return std::unexpected(platform::io_error(IoKind::InvalidData, r.error().text()));
  return std::move(*r);
}

qel::Result<wire::Envelope, IoError> exchange(std::string socket_name, wire::Envelope env, std::stop_token stop = {}) {
  auto s = ipc::dial_local_server(socket_name);
  if (!s) return std::unexpected(s.error());
  std::stop_callback cut(stop, [c = *s] { c.shutdown_both(); });
  if (auto w = ipc::write_envelope(*s, env); !w) return std::unexpected(w.error());
  return ipc::read_envelope(*s);
}

}  // namespace

qel::Result<std::vector<msg::ServiceStatus>, IoError> request_within(std::string_view socket_name,
                                                                       const std::optional<std::string>& only,
                                                                       std::chrono::milliseconds bound) {
  auto slot = std::make_shared<std::promise<qel::Result<wire::Envelope, IoError>>>();
  auto result = slot->get_future();
  // Left to the process: a late answer lands in a promise nobody waits for, and one that
  // never comes is cut as the process ends. A worker the system will not give is a call
  // that ended without a reply, not an exception.
  auto worker = platform::threads::process_crew().start(
      "", [slot, name = std::string(socket_name),
           env = wire::envelope_of(msg::AdapterServiceStatusReq{only})](std::stop_token stop) {
        slot->set_value(exchange(name, env, std::move(stop)));
      });
  if (!worker)
    return std::unexpected(platform::io_error(IoKind::UnexpectedEof, std::string(msg::service_control_no_reply)));
  if (result.wait_for(bound) != std::future_status::ready)
    return std::unexpected(platform::io_error(IoKind::TimedOut, std::string(msg::service_control_timeout)));
  auto got = result.get();
  if (!got) return std::unexpected(got.error());
  auto rep = decode<msg::AdapterServiceStatusReport>(*got);
  if (!rep) return std::unexpected(rep.error());
  return std::move(rep->services);
}

qel::Result<std::vector<msg::ServiceStatus>, IoError> request(std::string_view socket_name,
                                                                const std::optional<std::string>& only) {
  return request_within(socket_name, only, std::chrono::seconds(5));
}

qel::Result<std::vector<msg::OptionOutcome>, IoError> request_reconcile(std::string_view socket_name,
                                                                          std::string_view adapter) {
  auto got = exchange(std::string(socket_name), wire::envelope_of(msg::AdapterServiceReconcileReq{std::string(adapter)}));
  if (!got) return std::unexpected(got.error());
  auto rep = decode<msg::AdapterServiceReconciled>(*got);
  if (!rep) return std::unexpected(rep.error());
  return std::move(rep->outcomes);
}

}  // namespace qel::client::servicehost
