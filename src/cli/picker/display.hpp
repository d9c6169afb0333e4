// Pure helpers that turn endpoint data into the texts the picker shows: the status
// class of a row with its glyph, the tab labels, the harness adapter choices, project
// labels that tell same-named projects apart, and the line of a prior session.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/endpoint/cmd_endpoint_rows.hpp"
#include "cli/picker/picker_model.hpp"

namespace qel::cli::picker {

// The status classes are the endpoint list's own, with their words, glyphs and colours.
using StatusClass = ListStatus;

StatusClass status_class(const PickerRow& row);

// One harness adapter of the catalogue with its shipped and local profile names.
struct CatalogueEntry {
  std::string name;
  std::vector<std::string> shipped_profiles;
  std::vector<std::string> local_profiles;
};

}  // namespace qel::cli::picker

namespace qel::cli::picker::model {

// The glyph, wrapped in its colour code when colour is on.
std::string class_glyph(StatusClass c, bool colour);
std::string category_label(Category c, std::string_view project_name, std::string_view node_label);
std::vector<AdapterChoice> adapter_choices(const std::vector<CatalogueEntry>& catalogue);
// The folder holding the path's last component; "\" and "/" both separate, and a
// drive prefix or a root is not a name.
std::string parent_folder_name(std::string_view path);
std::vector<std::string> project_labels(const std::vector<ProjectEntry>& projects);
std::string session_line(const SessionEntry& s);

}  // namespace qel::cli::picker::model
