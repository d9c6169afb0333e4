#include "cli/api/api_presence.hpp"

#include "cli/core/output.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/term_raw.hpp"
#include "proto/json.hpp"
#include "proto/oneline.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli::api {

std::string presence_json(std::string_view id, std::uint64_t secs) {
  // Quoted as JSON, which leaves every valid endpoint id as it is.
  std::string out = "{\"last_active_endpoint\":";
  proto::json::append_quoted(out, id);
  out += ",\"ts\":\"" + std::to_string(secs) + "\"}";
  return out;
}

int presence(std::string_view id) {
  const std::string ep(id);
  auto w = platform::fs::write_file(store::perch::home_dir() / "presence.json",
                                    presence_json(id, platform::clock::now_secs()));
  if (!w) {
    proto::oneline::emit("PRESENCE_FAIL:" + ep + ": " + w.error().text);
    return 1;
  }
  proto::oneline::emit("PRESENCE:" + ep);
  return 0;
}

int driven_by(std::string_view id) {
  const std::string ep(id);
  auto rec = store::info_json::read(store::perch::endpoint_dir(id));
  if (!rec) {
    proto::oneline::emit("NO_ENDPOINT:" + ep + " has no perch");
    return 1;
  }
  (void)platform::term::write_all(1, "DRIVEN_BY:" + ep + ":" + rec->driven_by.value_or("-") + "\n");
  return 0;
}

}  // namespace qel::cli::api
