// The serving registry an older build leaves after many attachments sent and expired:
// no entries, and a history of their names (numbered by a few base names, each owned
// by a snapshot copy long gone) that brings the file to within `room` bytes of `bound`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "store/serving/serving.hpp"

namespace qel::test {

inline store::serving::ServingRegistry attachment_history(const std::string& snapshots, std::size_t bound,
                                                          std::size_t room) {
  namespace sv = store::serving;
  sv::ServingRegistry history;
  const std::vector<std::string> stems = {"report", "notes", "screenshot", "build-log", "trace"};
  std::size_t n = 0;
  for (std::size_t size = 0; size < bound - room; size = sv::registry_text(history).size()) {
    // About 150 bytes a name: the batches shrink as the text nears the mark.
    for (std::size_t k = 0; k < std::max<std::size_t>(1, (bound - room - size) / 300); ++k, ++n) {
      const std::string& stem = stems[n % stems.size()];
      auto& counter = history.next_suffix[stem + ".txt"];
      const std::string name = counter == 0 ? stem + ".txt" : stem + "~" + std::to_string(counter) + ".txt";
      counter = counter == 0 ? 1 : counter + 1;
      history.name_owners[name] = sv::NameOwner{snapshots + "/" + sv::new_uuid(), proto::ServedKind::Attachment};
    }
  }
  return history;
}

}  // namespace qel::test
