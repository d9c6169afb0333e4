#include "cli/api/session/api_seed.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "cli/route/daemon_ensure.hpp"
#include "cli/core/output.hpp"
#include "client/pipe_names.hpp"
#include "client/seed_pipe.hpp"
#include "platform/fs/fs.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"

namespace qel::cli::api {

std::string unix_time_text() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs <= 0 ? "0" : std::to_string(secs);
}

std::optional<std::string> seed_cwd() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  std::string text = proto::text::to_valid_utf8(cwd.native());
  for (auto& c : text)
    if (c == '\\') c = '/';
  return text;
}

int seed(std::uint32_t pid, std::string_view session_id) {
  const std::string p = std::to_string(pid);
  if (session_id.empty()) {
    proto::oneline::emit("USAGE: seed requires a non-empty --session-id");
    return 1;
  }
  wire::msg::Seed s;
  s.parent_pid = pid;
  s.session_id = std::string(session_id);
  s.cwd = seed_cwd();
  s.created = unix_time_text();

  if (auto d = ensure_daemon(); !d) {
    proto::oneline::emit("SEED_FAIL:" + p + ": daemon unavailable: " + d.error());
    return 1;
  }
  auto r = client::seedmap::put_seed(client::seed_socket_name(), s);
  if (r) {
    proto::oneline::emit("SEEDED:" + p);
    return 0;
  }
  // These two are written as formatted, line breaks and all.
  if (r.error().is(platform::IoKind::UnexpectedEof))
    proto::oneline::emit("SEED_FAIL:" + p +
                         ": the daemon did not acknowledge the seed (a stale pre-0.9.0 broker cannot read the new seed "
                 "format) — run `qel daemon stop`, then retry (the broker restarts on the next `qel api` call)");
  else
    proto::oneline::emit("SEED_FAIL:" + p + ": " + r.error().text);
  return 1;
}

}  // namespace qel::cli::api
