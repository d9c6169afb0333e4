#include "cli/api/api_entries.hpp"

#include "cli/core/output.hpp"
#include "client/digesthub/digest_hub.hpp"
#include "client/pipe_names.hpp"
#include "live/projection.hpp"
#include "platform/fs/fs.hpp"
#include "platform/term_raw.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/iolog/perch_logs.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli::api {

int capability(const runtime::manifest::Manifest* manifest) {
  if (!manifest) {
    proto::oneline::emit("NO_MANIFEST: capability needs --manifest");
    return 1;
  }
  std::string out;
  for (const auto& t : manifest->adapter.hostable_types) out += t + "\n";
  if (!out.empty()) (void)platform::term::write_all(1, out);
  return 0;
}

int history_log(std::string_view id, std::string_view input) {
  const std::string ep(id);
  if (!platform::fs::is_utf8(input)) input = {};
  if (proto::text::trim(input).empty()) {
    proto::oneline::emit("EMPTY_RECORD: history-log read nothing on stdin");
    return 1;
  }
  const std::string entry = std::string(proto::text::trim_end(input)) + "\n";
  if (auto w = store::perch_logs::append_history(store::perch::endpoint_dir(id), entry); !w) {
    proto::oneline::emit("HISTORY_FAIL:" + ep + ": " + w.error().text);
    return 1;
  }
  proto::oneline::emit("HISTORY_LOGGED:" + ep + ":" + std::to_string(entry.size()));
  return 0;
}

int digest_entry(std::string_view id, std::string_view input) {
  const std::string ep(id);
  if (!platform::fs::is_utf8(input)) input = {};
  const std::string_view record = proto::text::trim(input);
  if (record.empty()) {
    proto::oneline::emit("EMPTY_RECORD: digest-entry read nothing on stdin");
    return 1;
  }
  // digest.log holds one record per line: a record written over several lines is
  // refused here rather than stored as lines the digest cannot read.
  if (record.find('\n') != std::string_view::npos || !live::projection::try_record_line(record)) {
    proto::oneline::emit("BAD_DIGEST_RECORD:" + ep +
                   ": not a valid digest-record (need a JSON object with role ∈ {input, agent, tool})");
    return 1;
  }
  const std::string entry = std::string(record) + "\n";
  if (auto w = store::perch_logs::append_digest(store::perch::endpoint_dir(id), entry); !w) {
    proto::oneline::emit("DIGEST_ENTRY_FAIL:" + ep + ": " + w.error().text);
    return 1;
  }
  proto::oneline::emit("DIGEST_ENTRY_LOGGED:" + ep + ":" + std::to_string(entry.size()));
  (void)client::digesthub::notify_reproject(client::digest_socket_name(), id);
  return 0;
}

}  // namespace qel::cli::api
