// The documentation listener: the daemon's one HTTP listener on the loopback
// interface, and the process-wide record of the port it bound (which the serve
// control's docs status reports).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "platform/threads.hpp"

namespace qel::daemon::docshost {

struct DocsState {
  std::filesystem::path home;
  std::filesystem::path docs_root;
  std::string node_label;
  std::optional<std::string> broker;  // none: no daemon to proxy through
};

// Binds 127.0.0.1 on `port` (0: the system picks) and ::1 on the same port when it
// can, served on the thread "qel-docs-server": the bound port, or the bind error.
// With a broker the port is published for docs status. The listener's threads and its
// proxy workers are `owner`'s: its stop ends the listener.
qel::Result<std::uint16_t, platform::IoError> start_docs_server(
    DocsState state, std::uint16_t port, platform::threads::Crew& owner = platform::threads::process_crew());

// The line that says HTTP serving is off for this run.
std::string bind_fail_line(std::uint16_t port, const std::string& why);

// The port the daemon binds: 0 with QEL_TEST_EPHEMERAL_ADVISORY_PORTS=1, else the
// configured one.
std::uint16_t daemon_docs_port();

}  // namespace qel::daemon::docshost
