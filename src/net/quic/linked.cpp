// The QUIC module linked in (tests and benches): its table without a file to open.
#include "net/quic/module.hpp"

#include "platform/local_socket.hpp"

namespace qel::net::quic::detail {

namespace {
std::optional<std::string> linked_runtime_dir() {
  auto d = platform::runtime_dir();
  if (!d) return std::nullopt;
  return *d;
}
const ModuleHost kHost = {linked_runtime_dir};
}  // namespace

const Module& module() {
  static const Module* const m = qel_quic_module(&kHost);
  return *m;
}

}  // namespace qel::net::quic::detail
