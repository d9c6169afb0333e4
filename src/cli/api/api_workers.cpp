#include "cli/api/api_workers.hpp"

#include <unistd.h>

#include <filesystem>
#include <limits>
#include <system_error>

#include "cli/api/api_poll.hpp"
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/core/output.hpp"
#include "client/rest/rest_state.hpp"
#include "cli/api/session/api_seed.hpp"
#include "client/rest/rest_state.hpp"
#include "cli/api/session/api_seed.hpp"
#include "platform/decimal.hpp"
#include "platform/fs/flock.hpp"
#include "platform/fs/fs.hpp"
#include "proto/addr.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/db/spool.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/worker_seq.hpp"

namespace qel::cli::api {

namespace fs = std::filesystem;
namespace info_json = store::info_json;
namespace perch = store::perch;

namespace {

qel::Result<void, platform::IoError> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(platform::from_errno(ec.value()));
  return {};
}

std::string text_of(const platform::IoError& e) { return e.text; }

}  // namespace

qel::Result<std::string, platform::IoError> next_worker_id(std::string_view parent) {
  return perch::next_worker_seq(parent);
}

int worker_start(std::string_view parent, const std::optional<std::string>& agent_id,
                 const std::optional<std::string>& agent_type, const std::optional<std::string>& caller_session) {
  const std::string parent_id(parent);
  if (auto invalid = invalid_id_line(parent_id)) {
    proto::oneline::emit(*invalid);
    return 1;
  }
  auto minted = next_worker_id(parent);
  if (!minted) {
    proto::oneline::emit("WORKER_START_FAIL:" + parent_id + ": mint: " + text_of(minted.error()));
    return 1;
  }
  const std::string& worker = *minted;
  if (auto invalid = invalid_id_line(worker)) {
    proto::oneline::emit(*invalid);
    return 1;
  }
  const fs::path dir = perch::endpoint_dir(worker, parent);
  if (auto made = make_dirs(dir); !made) {
    proto::oneline::emit("WORKER_START_FAIL:" + worker + ": " + text_of(made.error()));
    return 1;
  }
  std::string session;
  auto parent_rec = info_json::read(perch::endpoint_dir(parent));
  if (parent_rec && !parent_rec->session_id.empty())
    session = parent_rec->session_id;
  else if (caller_session)
    session = *caller_session;

  store::InfoJson rec;
  rec.id = worker;
  rec.started = unix_time_text();
  rec.pid = static_cast<std::uint32_t>(::getpid());
  info_json::record_identity(rec);
  rec.session_id = session;
  rec.state = "worker";
  rec.agent_id = agent_id;
  rec.agent_type = agent_type;
  if (auto w = info_json::write_locked(dir, rec); !w) {
    proto::oneline::emit("WORKER_START_FAIL:" + worker + ": " + text_of(w.error()));
    return 1;
  }
  client::rest::touch_marker(perch::ready_marker_in(dir));
  print_stdout(worker + "\n");
  proto::oneline::emit("WORKER_STARTED:" + worker + " under " + parent_id);
  return 0;
}

int worker_stop(std::string_view id) {
  std::error_code ec;
  const bool removed = fs::remove(perch::endpoint_dir(id) / "ready", ec) && !ec;
  proto::oneline::emit("WORKER_STOPPED:" + std::string(id) + (removed ? "" : " (no ready marker)"));
  return 0;
}

int worker_poll(std::string_view id) {
  auto taker = store::spool::taker_stamp(store::spool::TakenLeg::HookPoll, std::nullopt,
                                         static_cast<std::uint32_t>(::getpid()));
  auto taken = store::spool::take_for_poll(perch::endpoint_dir(id), false, taker);
  if (taken) print_msg_events(id, *taken);
  return 0;
}

}  // namespace qel::cli::api
