// `adapter-apply`: an adapter's installed directory replaced by a staged copy while its
// sessions run. Their translation children are closed for the swap and started again,
// on the new version when the swap went through and on the old one when it did not.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::daemon {

class Broker;
class ServiceHost;

namespace translation {
// The message-idle translation command of the manifest in `dir`, ready to start; none
// for an unreadable or invalid manifest, or one without that command.
std::optional<std::vector<std::string>> manifest_command(const std::filesystem::path& dir);
}  // namespace translation

namespace sessionhost {
void register_adapter_apply_handler(Broker& b);
// The service host whose resident services an apply stops and starts again around the
// swap; without one the apply touches no service. Write-once: a second offer is
// refused and returns false.
bool set_adapter_link(Broker& b, std::shared_ptr<ServiceHost> host);
}  // namespace sessionhost

}  // namespace qel::daemon
