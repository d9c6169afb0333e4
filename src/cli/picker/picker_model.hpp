// The endpoint picker's whole state and the rules that turn key presses into screen
// changes and chosen actions. Nothing here touches the terminal, the files or the
// daemon: the loop carries the returned actions out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::cli {
struct EndpointRow;
}  // namespace qel::cli

namespace qel::cli::picker {

enum class Category : std::uint8_t { Project = 0, ThisNode = 1, Subnets = 2 };
Category next_category(Category c);
Category previous_category(Category c);

enum class PickerMode : std::uint8_t {
  KindMenu = 0,
  ChooseAdapter = 1,
  EnterId = 2,
  ChooseSubnet = 3,
  Browse = 4,
  Options = 5,
  ChooseProject = 6,
  ChooseSession = 7,
  ChangeAdapter = 8,
  ConfirmPurge = 9,
};

enum class Liveness : std::uint8_t { Online = 0, Suspended = 1, Offline = 2 };

struct ProjectEntry {
  std::string key;
  std::string path;
  std::string label;
  bool operator==(const ProjectEntry&) const = default;
};

struct SessionEntry {
  std::string session_id;
  std::string started;
  std::string summary;  // the directory's project display text
  std::string title;
  std::optional<std::string> cwd;
  std::optional<std::string> adapter;
  std::string trigger{};     // "boot", "clear" or "compact"
  std::string project_id{};  // of the session's directory
  bool operator==(const SessionEntry&) const = default;
};

struct PickerRow {
  std::string id;
  std::string group;
  std::string node_label;
  std::string node_id;
  std::string adapter;
  std::vector<std::string> project_keys;
  std::vector<ProjectEntry> projects;
  std::string description;
  std::vector<SessionEntry> sessions;
  std::string kind;
  std::vector<std::string> via_subnets;
  std::optional<std::string> controller;
  std::uint32_t viewers = 0;
  bool local = false;
  bool controlled_locally = false;
  bool held = false;
  bool unbound = false;
  Liveness liveness = Liveness::Offline;
  std::optional<bool> agent_linked;

  // A row of another node's endpoint as a subnet's roster snapshot lists it.
  static PickerRow from_list_row(const EndpointRow& row, std::string node_label, std::optional<std::string> controller);
  bool operator==(const PickerRow&) const = default;
};

// The positions, ascending, of the rows the category keeps: this node's rows (of the
// project `project_key` for the project category) or the other nodes' rows.
std::vector<std::size_t> picker_visible_rows(const std::vector<PickerRow>& rows, Category category,
                                             std::string_view project_key);

struct AdapterChoice {
  std::string adapter;
  std::optional<std::string> variant;
  std::uint8_t entry_kind = 0;  // 0 the adapter itself, 1 one of its variants
  // What a new endpoint is launched with: "name" or "name:variant".
  std::string label() const;
  bool operator==(const AdapterChoice&) const = default;
};

enum class PickerOption : std::uint8_t {
  AttachNow = 0,
  StartNow = 1,
  ViewNow = 2,
  KickAndTake = 3,
  ResumeFromHistory = 4,
  WakeNow = 5,
  ChangeHarnessAdapter = 6,
  InstantiateLocally = 7,
  ForkHere = 8,
  ShortcutHere = 9,
  None = 10,
};

enum class LaunchMode : std::uint8_t { Headless = 0, Attached = 1, ReadOnly = 2 };
enum class AttachMode : std::uint8_t { ViewOnly = 0, Control = 1, TakeOver = 2 };

namespace action {
struct Launch {
  std::string adapter;
  std::string endpoint_id;
  std::optional<std::string> resume_session;
  std::optional<std::string> session_adapter;
  std::optional<std::string> launch_cwd;
  std::optional<std::string> anchor_subnet;
  LaunchMode launch_mode = LaunchMode::Attached;
  bool operator==(const Launch&) const = default;
};
struct Attach {
  std::string endpoint_id;
  AttachMode attach_mode = AttachMode::Control;
  bool operator==(const Attach&) const = default;
};
struct Shortcut {
  std::string adapter;
  std::string endpoint_id;
  bool operator==(const Shortcut&) const = default;
};
struct SetAdapter {
  std::string endpoint_id;
  std::string adapter;
  bool operator==(const SetAdapter&) const = default;
};
struct Wake {
  std::string endpoint_id;
  std::string node_id;
  bool operator==(const Wake&) const = default;
};
struct Purge {
  std::string endpoint_id;
  bool operator==(const Purge&) const = default;
};
// A new endpoint copied from `source` (an id here, id@node on another node), started
// attached in `launch_cwd` when the copy is made on this node.
struct Fork {
  std::string source;
  std::string new_id;
  std::string subnet;
  std::string adapter;
  std::optional<std::string> launch_cwd;
  bool local = true;
  bool operator==(const Fork&) const = default;
};
struct Quit {
  bool operator==(const Quit&) const = default;
};
}  // namespace action

using PickerAction = std::variant<action::Launch, action::Attach, action::Shortcut, action::SetAdapter, action::Wake,
                                  action::Purge, action::Quit, action::Fork>;

// The row "Fork endpoint here" copies, kept while its id is typed.
struct ForkSource {
  std::string id;
  std::string node_id;
  std::string adapter;
  bool local = true;
  bool operator==(const ForkSource&) const = default;
};
using MaybeAction = std::optional<PickerAction>;

struct PickerModel {
  std::string project_key;
  std::string project_name;
  std::string node_label;
  std::string cwd;
  std::vector<AdapterChoice> adapter_choices;
  std::string id_input;
  std::vector<PickerRow> rows;
  std::string filter;
  std::vector<std::string> subnets;
  std::optional<std::string> id_error;
  std::optional<std::string> flash;
  std::size_t kind_cursor = 0;
  std::size_t adapter_cursor = 0;
  std::size_t list_cursor = 0;
  std::size_t option_cursor = 0;
  std::size_t session_cursor = 0;
  std::size_t project_cursor = 0;
  std::size_t subnet_cursor = 0;
  bool filter_editing = false;
  Category category = Category::Project;
  PickerMode mode = PickerMode::Browse;
  // Set while the id wizard names a fork's new endpoint rather than a new one.
  std::optional<ForkSource> fork_source;
  // The typed id is also an endpoint of another node: which one it will stand beside.
  std::optional<std::string> id_note;
  // The screen the picker opened on, until the kind menu is first shown: back from it
  // leaves, since the kind menu is no step the user took.
  std::optional<PickerMode> opened_on;
  // The screen the new-endpoint wizard was opened from: back from its first step
  // returns there, not to a screen the user never passed.
  PickerMode wizard_from = PickerMode::KindMenu;

  static PickerModel make(std::string project_key, std::vector<AdapterChoice> adapter_choices,
                          std::vector<PickerRow> rows, const std::optional<std::string>& preferred_adapter,
                          const std::optional<std::string>& prefilled_id, std::vector<std::string> subnets);

  // ---- queries ----
  std::vector<std::size_t> visible() const;
  const PickerRow* selected() const;
  PickerRow* selected_mut();
  std::vector<PickerOption> options() const;
  PickerOption option_at_cursor() const;
  std::vector<std::pair<std::string, std::string>> project_choices() const;
  bool quick_keys_allowed() const;

  // ---- cursor moves, clamped to the list ----
  void move_list(int step);
  void move_option(int step);
  void move_project(int step);
  void move_session(int step);

  // ---- text editing ----
  void filter_push(char32_t c);
  void filter_pop();
  void id_push(char32_t c);
  void id_pop();
  void validate_id();

  // ---- screens and actions ----
  void begin_new(bool from_selected);
  // The id step for a fork of the selected row; back leads to its options.
  void begin_fork();
  MaybeAction fork_action() const;
  MaybeAction confirm_id();
  MaybeAction create_action() const;
  bool begin_start();
  MaybeAction option_action() const;
  MaybeAction headless_start_action() const;
  MaybeAction project_start_action(bool headless) const;
  MaybeAction resume_action(bool headless) const;
  MaybeAction project_shortcut_action() const;
  MaybeAction session_shortcut_action() const;
  void begin_change_adapter();
  MaybeAction set_adapter_action() const;
  void adapter_changed(std::string_view adapter);
  void request_purge();
  MaybeAction purge_action() const;
  void purged(std::string_view endpoint_id);
};

// The position moved by `step`, kept within 0 .. len-1 (0 for an empty list).
std::size_t clamp_step(std::size_t pos, int step, std::size_t len);

}  // namespace qel::cli::picker
