// The rows of the endpoint list: a local perch's row and status, their order and
// hiding, the aligned table, the totals line and the SELF block. All pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/route/roster_enum.hpp"
#include "store/perch/info_json.hpp"
#include "store/context/psyche_records.hpp"
#include "wire/files/instance.hpp"
#include "wire/files/roster_snapshot.hpp"

namespace qel::cli {

// One local perch as the list sees it.
using PerchRow = roster::LocalRosterRow;

enum class ListStatus : std::uint8_t {
  Offline = 0,
  Suspended = 1,
  Online = 2,
  OnlineHarnessOnly = 3,
  OnlineControlled = 4,
  Unbound = 5,
};
std::string_view status_word(ListStatus s);
std::string_view status_glyph(ListStatus s);
std::string_view status_colour(ListStatus s);

// An endpoint's project: its first project index entry, or a remote row's first
// recent project.
struct ProjectEntry {
  std::string project_id;
  std::string display;
  std::string source;
};

struct ListRow {
  std::string id;
  std::string type_text;
  std::string description;
  std::optional<ProjectEntry> project;
  bool corrupt = false;
  ListStatus status = ListStatus::Offline;
};

ListRow local_list_row(const PerchRow& perch, const std::optional<store::InfoJson>& record,
                       const std::optional<ProjectEntry>& project);
// One label per row with a project: its display name, followed by " (<project id>)"
// when rows of different projects share that display name.
std::vector<std::optional<std::string>> project_labels(const std::vector<ListRow>& rows);

struct OrderedRows {
  std::vector<ListRow> shown;
  std::size_t hidden = 0;
};
OrderedRows order_list_rows(std::vector<ListRow> rows, bool show_all);

std::string render_list_rows(const std::vector<ListRow>& rows, bool detail, bool colour);
std::string print_list_totals(std::size_t shown, std::size_t hidden, bool colour);

struct HostStatus {
  std::string id;
  std::string state;
  std::optional<std::string> description;
  std::optional<std::string> self_node;
  std::optional<std::string> translation_fault;
  std::optional<std::string> host_error;
  std::optional<std::string> drop_dir;
  std::optional<store::PsycheHostError> psyche_host_error;
};
// The SELF block without a final line feed.
std::string print_endpoint_host_status(const HostStatus& s);

// One instance of a subnet's roster snapshot that the list shows.
struct EndpointRow {
  std::string id;
  wire::Instance instance;  // node_label filled from the snapshot's labels when absent
};
struct VisibilityView;
// By id, visible ids only, Offline instances left out.
std::vector<EndpointRow> build_endpoint_rows(const wire::RosterSnapshot& snapshot, const VisibilityView& view,
                                             std::string_view subnet);
ListRow remote_list_row(const EndpointRow& row);
// "<label> (<8 hex>…)" with a label that is not blank, else "<8 hex>…".
std::string node_display(std::string_view node, const std::optional<std::string>& label);

// ESC[<code>m text ESC[0m when colour is on, else the text.
std::string paint(std::string_view text, std::string_view code, bool colour);

}  // namespace qel::cli
