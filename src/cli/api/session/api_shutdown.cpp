#include "cli/api/session/api_shutdown.hpp"

#include <string>
#include <system_error>

#include "client/psyche/psyche_session.hpp"
#include "cli/core/output.hpp"
#include "proto/oneline.hpp"
#include "store/db/registry.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli::api {

namespace fs = std::filesystem;
namespace psyche = client::psyche;

namespace {

// Ready marker off, the record suspended for this session, the registry row gone; a
// perch that a newer session took is left to it.
qel::Result<void, std::string> tear_down(std::string_view id, const std::optional<std::string>& session) {
  const fs::path dir = store::perch::endpoint_dir(id);
  std::error_code ec;
  fs::remove(store::perch::ready_marker_in(dir), ec);
  std::optional<std::string> failure;
  if (ec && ec != std::errc::no_such_file_or_directory) failure = ec.message();
  auto marked = store::info_json::mark_suspended(
      dir, session ? std::optional<std::string_view>(*session) : std::nullopt);
  if (marked && *marked)
    (void)store::registry::remove(id, store::perch::vunery_dir());
  else
    proto::oneline::emit("SIGNOFF_OFFLINE_SKIP:" + std::string(id) +
                   ": perch absent or taken by a newer session — leaving it");
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace

int shutdown(std::string_view id, const std::optional<runtime::manifest::Manifest>& manifest,
             const std::optional<fs::path>& adapter_dir) {
  const std::string name(id);
  const fs::path dir = store::perch::endpoint_dir(id);
  std::optional<std::string> session;
  if (auto rec = store::info_json::read(dir); rec && !rec->session_id.empty()) session = rec->session_id;

  auto prepared = psyche::PsycheSession::for_shutdown(
      manifest, name, adapter_dir ? std::optional<std::string>(adapter_dir->string()) : std::nullopt);
  if (!prepared) {
    std::error_code ec;
    fs::remove(store::perch::ready_marker_in(dir), ec);
    proto::oneline::emit("SHUTDOWN:" + name + " (non-live soft-stop)");
    return 0;
  }
  // The echo saves the session's last context, so it runs only for a known session.
  std::optional<std::string> echo_error;
  if (session)
    if (auto echo = psyche::run_echo_commune(*prepared, session, "signoff"); !echo)
      echo_error = "echo failed during signoff: " + echo.error().text();
  auto down = tear_down(id, session);
  if (echo_error || !down) {
    proto::oneline::emit("SHUTDOWN_FAIL:" + name + ": " +
                   (echo_error ? *echo_error : "teardown failed during signoff: " + down.error()));
    return 1;
  }
  proto::oneline::emit("SHUTDOWN:" + name + " echo_ran=" + (session ? "true" : "false") + " signed_off=true");
  return 0;
}

}  // namespace qel::cli::api
