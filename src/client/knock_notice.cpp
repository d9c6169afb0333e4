#include "client/knock_notice.hpp"

namespace qel::daemon::notif {

qel::Result<void, std::string> send_knock_notice(std::string_view, std::string_view,
                                                 const std::optional<std::string>&,
                                                 const std::optional<std::string>&, std::string_view) {
  return std::unexpected(std::string("notification posting is not provided by this build yet"));
}

}  // namespace qel::daemon::notif
