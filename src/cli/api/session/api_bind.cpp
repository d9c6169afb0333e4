#include "cli/api/session/api_bind.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cli/api/session/api_auth.hpp"
#include "cli/api/session/api_bound.hpp"
#include "cli/api/session/api_bringup.hpp"
#include "cli/api/session/api_listen.hpp"
#include "cli/core/output.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/perch/custody.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli::api {

namespace {

// The first source given wins, even when its value is empty.
std::optional<std::string> session_source(const BindArgs& a) {
  if (a.set_session_id) return a.set_session_id;
  if (a.session_id) return a.session_id;
  const char* env = std::getenv("VUN_SESSION_ID");
  if (env && proto::text::is_valid_utf8(env)) return std::string(env);
  return std::nullopt;
}

// Unlike listen and seed, backslashes stay as they are.
std::optional<std::string> bind_cwd() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return proto::text::to_valid_utf8(cwd.native());
}

}  // namespace

int bind_verb(const BindArgs& a) {
  const std::string& id = a.id;
  if (!bindable_id(id)) return 1;
  auto session = session_source(a);
  if (!session || session->empty()) {
    proto::oneline::emit("USAGE: bind needs --set-session-id (or $VUN_SESSION_ID)");
    return 1;
  }
  pid_t pp = ::getppid();
  BringUp in;
  in.id = id;
  in.session_id = *session;
  in.anchor = static_cast<std::uint32_t>(pp > 0 ? pp : ::getpid());
  if (a.adapter_spec && !a.adapter_spec->empty()) in.adapter_spec = a.adapter_spec;
  in.subnet = a.subnet;
  in.endpoint_type = a.endpoint_type;
  in.role = BindRole::Bind;
  in.cwd = bind_cwd();
  auto outcome = bring_up_endpoint(in);
  const auto* bound = outcome.bound();
  if (!bound) {
    outcome.report();
    return 1;
  }
  proto::oneline::emit(bound_line(id));

  auto dir = store::perch::endpoint_dir(id);
  (void)store::custody::release_resume_custody(dir);
  auto rec = store::info_json::read(dir);
  if (rec && rec->controllable == true) {
    if (auto r = store::info_json::set_status(dir, "online"); !r)
      proto::oneline::emit("LIVE_ONLINE_FAIL:" + id + ": " + r.error().text);
  } else {
    proto::oneline::emit("BIND_ONLINE_REFUSED:" + id +
                   ": bind is not broker-PTY-controllable (persisted controllable != Some(true)) — no online stamp");
  }
  on_session_bound(id, nullptr);
  return 0;
}

}  // namespace qel::cli::api
