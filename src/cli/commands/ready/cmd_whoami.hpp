// `qel whoami`: the calling session's own endpoint on this node, from local files only.
#pragma once

#include <optional>
#include <string>

namespace qel::cli {

struct WhoamiRecord {
  std::optional<std::string> id;  // none: the session owns no endpoint here
  std::optional<std::string> state;
  bool ready = false;
  bool alive = false;
  bool unbound = false;
  std::optional<std::string> description;
};

int cmd_whoami(bool json);
// 0 when printed; 1 after a JSON_ENCODE_FAIL line.
int print_whoami_json(const WhoamiRecord& record);
std::string whoami_json_text(const WhoamiRecord& record);

}  // namespace qel::cli
