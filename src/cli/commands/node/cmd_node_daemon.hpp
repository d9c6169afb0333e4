// The handlers of the node group's daemon control: `node run`, `node start`,
// `node stop` and the hidden `node brain`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/node/defs_node.hpp"
#include "platform/result.hpp"
#include "cli/core/group_records.hpp"

namespace qel::cli {

int cmd_node_run(bool detached);
int cmd_node_start();
int cmd_node_stop(bool force);
int cmd_node_brain(std::uint64_t generation, const std::string& start_reason);

// The first of VUN_SESSION_ID, QEL_AGENT_ID and QEL_ENDPOINT_ID set to a non-empty
// value ("$NAME is set"), else the endpoint whose recorded process is an ancestor of
// this one ("this process runs inside hosted session '...'"), else none.
struct SessionEvidence {
  std::string variable;  // set for the environment form
  std::string endpoint;  // set for the ancestor form
};
std::optional<SessionEvidence> agent_session_evidence();
// The refusal of a broker-stopping command inside a hosted session; none without
// evidence.
std::optional<std::string> confirm_stop_kills_sessions(const std::optional<SessionEvidence>& evidence,
                                                       const std::vector<std::string>& live);
// The endpoints of the sessions the local broker hosts: none when the daemon is not
// running, the error when it runs and did not answer.
qel::Result<std::vector<std::string>, std::string> ask_live_sessions();
// The same, empty when it cannot be asked.
std::vector<std::string> list_live_sessions();

}  // namespace qel::cli
