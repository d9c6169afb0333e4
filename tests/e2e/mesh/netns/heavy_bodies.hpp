// Message bodies that are heavy on the wire: 1 MiB of quotes (each goes as "&quot;"
// inside the event text, escaped again on the wire: about 6.3 MB) and a pretty-printed
// JSON document of exactly 1,000,000 bytes (about 1.9 MB on the wire).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "wire/mesh/cross_node.hpp"

namespace qel::e2e {

inline std::string quotes() { return std::string(wire::kMessageBodyMax, '"'); }

// Told apart from another by `tag` where one is given.
inline std::string json_document(int tag = -1) {
  nlohmann::ordered_json doc;
  if (tag >= 0) doc["tag"] = tag;
  doc["items"] = nlohmann::ordered_json::array();
  for (int i = 0; doc.dump(2).size() < 990000; ++i)
    doc["items"].push_back({{"id", i}, {"name", "item \"" + std::to_string(i) + "\""}, {"tags", {"a", "b", "c"}},
                            {"nested", {{"ok", i % 2 == 0}, {"ratio", 0.5}}}});
  doc["pad"] = "";
  doc["pad"] = std::string(1000000 - doc.dump(2).size(), 'p');
  return doc.dump(2);
}

}  // namespace qel::e2e
