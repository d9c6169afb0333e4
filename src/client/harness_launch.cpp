/*
 * Builds a harness session's command from an adapter manifest and asks the broker to spawn it.
 * session_command does the manifest work without contacting the broker, spawn_request copies its
 * result into the wire request, and a launcher then connects and sends it. launch_harness_session
 * can resume and traces its phases; launch_fresh_harness_session uses the self role, traces
 * nothing and can answer with a conflict. The first step that fails ends the launch and comes back
 * as text.
 */
#include "client/harness_launch.hpp"

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "platform/clock.hpp"
#include "platform/result.hpp"
#include "proto/diag.hpp"
#include "proto/oneline.hpp"
#include "runtime/launch/templates.hpp"

namespace qel::client::harnesshost {

using runtime::manifest::AdapterKind;
using runtime::manifest::EnvDirection;

// Works in a fixed order: adapter kind, role, placeholder values, argv, environment, translation
// command. An error at one step discards what was built before it, so a caller gets a complete
// command or a reason.
qel::Result<HarnessSessionCommand, std::string> session_command(std::string_view endpoint, std::string_view adapter,
                                                                  std::string_view session_id,
                                                                  const runtime::manifest::Manifest& manifest,
                                                                  bool resume,
                                                                  const std::optional<std::string>& adapter_dir,
                                                                  const std::optional<std::string>& node) {
  std::string a(adapter);
  if (manifest.adapter.kind != AdapterKind::Harness)
    return std::unexpected("adapter '" + a +
                           "' is kind=Shell, not a harness — the endpoint lifecycle verbs bring up harness endpoints");
  // A declared resume role wins when resume is set, and self is the fallback. With resume set and
  // only self declared, self runs; with resume unset and only a resume role declared, the launch
  // is refused, because that role is not considered.
  const runtime::manifest::SessionRole* role = nullptr;
  if (resume && manifest.session.resume) role = &*manifest.session.resume;
  if (!role && manifest.session.self) role = &*manifest.session.self;
  if (!role) return std::unexpected("adapter '" + a + "' declares no [session.self] — nothing to bring up");

  // The endpoint name serves as both id and session_name, while session_id stays a separate value.
  runtime::TemplateValues keys{{"id", std::string(endpoint)},
                               {"adapter_name", a},
                               {"session_id", std::string(session_id)},
                               {"session_name", std::string(endpoint)}};
  // Without a node the key is absent, not present with empty text.
  if (node) keys["node"] = *node;
  // Has to come before the expansions below, because the command and the environment values are
  // both filled from these keys.
  runtime::template_context(keys, adapter_dir, a);

  auto argv = runtime::expand_command_template(role->command, keys);
  if (!argv) return std::unexpected(argv.error().text());
  // spawn_request reads argv[0] without a check, so an empty expansion has to end here.
  if (argv->empty()) return std::unexpected(std::string("empty session command"));

  HarnessSessionCommand out;
  out.argv = std::move(*argv);
  for (auto& [name, var] : manifest.env) {  // std::map: name order
    // Variables with another direction, or with no value, are skipped without an error. A
    // placeholder that fails in an injected value, however, fails the whole command.
    if (var.direction != EnvDirection::Inject || !var.value) continue;
    auto v = runtime::substitute_placeholders(*var.value, keys);
    if (!v) return std::unexpected(v.error().text());
    out.env.insert_or_assign(name, std::move(*v));
  }
  // When the manifest names no such binary, translation stays none, which differs from an empty
  // argument list.
  if (manifest.message_idle_translation_binary)
    out.translation = runtime::translation_binary_args(*manifest.message_idle_translation_binary, adapter_dir, a);
  return out;
}

namespace {

// Needs a non-empty cmd.argv, which session_command guarantees. For example, argv {"tool", "--id",
// "a1"} gives program "tool" and args {"--id", "a1"}; only the program is resolved against
// adapter_dir, and only when there is one.
wire::msg::SpawnReq spawn_request(const HarnessSessionCommand& cmd, std::string_view endpoint,
                                  std::string_view adapter, const std::optional<std::string>& cwd,
                                  const std::optional<std::string>& adapter_dir) {
  wire::msg::SpawnReq req;
  req.program = adapter_dir ? runtime::resolve_program_path(cmd.argv[0], *adapter_dir) : cmd.argv[0];
  req.args.assign(cmd.argv.begin() + 1, cmd.argv.end());
  // Each session is requested at 24 rows by 80 columns; callers have no parameter to change that.
  req.rows = 24;
  req.cols = 80;
  req.endpoint = std::string(endpoint);
  req.cwd = cwd;
  req.env = cmd.env;
  req.translation_binary = cmd.translation;
  req.adapter = std::string(adapter);
  req.install_dir = adapter_dir;
  return req;
}

}  // namespace

// t_ms counts from `began`, not from the previous phase, so the cost of a step is a difference:
// connecting at 12 and connected at 40 means that the connection took 28 ms.
void trace_launch_phase(std::string_view endpoint, std::chrono::steady_clock::time_point began,
                        std::string_view phase, std::optional<std::string_view> detail) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  std::string line = "ER_LAUNCH_PHASE:" + std::string(endpoint) + " phase=" + std::string(phase) +
                     " t_ms=" + std::to_string(ms < 0 ? 0 : ms);
  if (detail) line += " " + std::string(*detail);
  proto::diag::line(line);
}

// Each failure is traced before it is returned. Broker errors get a prefix naming the step, while
// the text from session_command passes through unchanged.
qel::Result<HarnessLaunch, std::string> launch_harness_session(
    std::string_view broker_pipe, std::string_view endpoint, std::string_view adapter, std::string_view session_id,
    const runtime::manifest::Manifest& manifest, const std::optional<std::string>& cwd, bool resume,
    const std::optional<std::string>& adapter_dir, const std::optional<std::string>& node) {
  auto began = std::chrono::steady_clock::now();
  trace_launch_phase(endpoint, began, "enter", "adapter=" + std::string(adapter));
  auto cmd = session_command(endpoint, adapter, session_id, manifest, resume, adapter_dir, node);
  if (!cmd) {
    trace_launch_phase(endpoint, began, "prepare_failed", "err=" + cmd.error());
    return std::unexpected(cmd.error());
  }
  trace_launch_phase(endpoint, began, "prepared");
  auto req = spawn_request(*cmd, endpoint, adapter, cwd, adapter_dir);
  trace_launch_phase(endpoint, began, "connecting", "program=" + req.program);
  // The connection is opened only once the request is ready, so a manifest that cannot be used
  // never reaches the broker.
  auto brain = BrokerClient::connect(broker_pipe, platform::clock::now_ms());
  if (!brain) {
    trace_launch_phase(endpoint, began, "connect_failed", "err=" + brain.error().text);
    return std::unexpected("broker connect: " + brain.error().text);
  }
  trace_launch_phase(endpoint, began, "connected");
  // Written before the spawn call, so a trace that ends with "requested" belongs to a launch whose
  // spawn has not returned.
  trace_launch_phase(endpoint, began, "requested");
  auto spawned = spawn_session(*brain, req);
  if (!spawned) {
    trace_launch_phase(endpoint, began, "spawn_failed", "err=" + spawned.error().text);
    return std::unexpected("broker spawn: " + spawned.error().text);
  }
  // The pid is optional even after a successful spawn: 4242 is traced as "Some(4242)", a missing
  // one as "None".
  std::string pid = spawned->pid ? "Some(" + std::to_string(*spawned->pid) + ")" : "None";
  trace_launch_phase(endpoint, began, "spawned", "session=" + std::to_string(spawned->session_id) + " pid=" + pid);
  return HarnessLaunch{spawned->session_id, spawned->pid};
}

qel::Result<FreshLaunchOutcome, std::string> launch_fresh_harness_session(
    std::string_view broker_pipe, std::string_view endpoint, std::string_view adapter, std::string_view session_id,
    const runtime::manifest::Manifest& manifest, const std::optional<std::string>& cwd,
    const std::optional<std::string>& adapter_dir, const std::optional<std::string>& node) {
  auto cmd = session_command(endpoint, adapter, session_id, manifest, false, adapter_dir, node);
  if (!cmd) return std::unexpected(cmd.error());
  auto req = spawn_request(*cmd, endpoint, adapter, cwd, adapter_dir);
  auto brain = BrokerClient::connect(broker_pipe, platform::clock::now_ms());
  if (!brain) return std::unexpected("broker connect: " + brain.error().text);
  auto r = spawn_fresh(*brain, req);
  if (!r) return std::unexpected("broker spawn: " + r.error().text);
  // A conflict is a successful result carrying the session id from the conflict answer, so callers
  // must inspect the variant. std::get throws for any other alternative, so a further kind of
  // answer would need its own branch.
  if (auto* s = std::get_if<wire::msg::Spawned>(&*r)) return FreshSpawned{s->session_id, s->pid};
  return FreshConflict{std::get<SpawnFreshConflict>(*r).session_id};
}

bool is_hex16(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace qel::client::harnesshost
