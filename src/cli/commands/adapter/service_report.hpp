// The operator view of the daemon's adapter services (`adapter service list|status`)
// and the report printed after an adapter is registered or updated.
#pragma once

#include <optional>
#include <string>

#include "runtime/manifest/manifest.hpp"

namespace qel::cli::adapter {

// Status of one option (`status`), or of every declared service (`list`). Exit code.
int service_view(const std::optional<std::string>& status_option, bool json);

// Asks the daemon to reconcile the adapter's services and prints one ADAPTER_SERVICE
// line per option, or ADAPTER_SERVICE_PENDING; nothing without a [service].
void report_adapter_service(const std::optional<runtime::manifest::Service>& service, const std::string& name);

}  // namespace qel::cli::adapter
