// The control surfaces: the kinds of reach a sender asks for toward an endpoint, in
// the fixed order used by help, by rules that name no surface and by every walk over
// all surfaces, plus the one retired name that stored rules may still carry.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::store::access {

struct ControlSurface {
  std::string_view name;         // canonical upper-case spelling
  std::string_view description;  // one phrase for help
  bool binds_sender = false;     // a grant admits only the sending endpoint (else its machine)
  bool default_open = false;     // open unless a per-surface mode or a rule says otherwise
};

struct RetiredSurface {
  std::string_view name;
  std::string_view reason;
  bool operator==(const RetiredSurface&) const = default;
};

inline constexpr std::array<ControlSurface, 10> CONTROL_SURFACES{{
    {"MSG", "direct messages", true, false},
    {"RC_VIEW", "read-only terminal viewing", false, false},
    {"RC_ATTACH", "interactive terminal control", false, false},
    {"DIGEST", "cross-node digest pull", false, false},
    {"WAKE", "waking a resting endpoint", false, false},
    {"SUSPEND", "suspending a running endpoint", false, false},
    {"SHELL_LINK", "driving a linked shell", false, false},
    {"DISCOVER", "being found: resolve, advertise, and the resources blurb", false, true},
    {"WEB", "reading served resources over HTTP", false, true},
    {"FORK", "forking this endpoint, mind and all", false, false},
}};

inline constexpr std::array<RetiredSurface, 1> RETIRED_SURFACES{{
    {"XFER",
     "file transfer \xE2\x80\x94 retired with the WAN transfer family (ADR-0060); the "
     "pull-model attachment supersedes it, and cross-node reads of served content are "
     "governed by WEB"},
}};

// Same length and every byte equal once A-Z are folded to a-z on both sides; nothing
// is trimmed and non-ASCII bytes must match as they stand.
bool surface_name_eq(std::string_view a, std::string_view b);

// The canonical spelling of a typed name, or none for a name that is not a surface.
std::optional<std::string> canonical_surface_name(std::string_view typed);
// False for a name that is not a surface.
bool surface_default_open(std::string_view name);
bool surface_binds_sender(std::string_view name);
// The names of the rows that are open by default, in table order (the table's own texts).
std::vector<std::string_view> default_open_surface_names(std::span<const ControlSurface> rows = CONTROL_SURFACES);

// One line per row: two spaces, the name, " — ", the description and the grant note
// in parentheses.
std::string render_surface_table(std::span<const ControlSurface> rows);
// "Control surfaces:" and the table of all ten surfaces.
std::string control_surfaces_help();

std::optional<RetiredSurface> retired_surface(std::string_view name);

}  // namespace qel::store::access
