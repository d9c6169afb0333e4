// `qel api bind`: binds a session id known only after spawn to its perch, stamps the
// endpoint online when the broker can control it, and holds nothing. (The verb's
// function is bind_verb: `bind` names the bind outcomes.)
#pragma once

#include <optional>
#include <string>

namespace qel::cli::api {

struct BindArgs {
  std::string id;
  std::optional<std::string> set_session_id;  // --set-session-id
  std::optional<std::string> session_id;      // the --session-id proof flag, read only as a source
  std::optional<std::string> adapter_spec;
  std::optional<std::string> subnet;
  std::string endpoint_type = "live_agent";
};

int bind_verb(const BindArgs& a);

}  // namespace qel::cli::api
