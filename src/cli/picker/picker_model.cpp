#include "cli/picker/picker_model.hpp"

#include <algorithm>
#include <filesystem>

#include "cli/commands/endpoint/cmd_endpoint_rows.hpp"
#include "cli/picker/fuzzy.hpp"
#include "platform/utf8.hpp"
#include "proto/addr.hpp"
#include "store/context/engine_room.hpp"

namespace qel::cli::picker {

Category next_category(Category c) {
  return static_cast<Category>((static_cast<int>(c) + 1) % 3);
}
Category previous_category(Category c) {
  return static_cast<Category>((static_cast<int>(c) + 2) % 3);
}

std::string AdapterChoice::label() const { return variant ? adapter + ":" + *variant : adapter; }

PickerRow PickerRow::from_list_row(const EndpointRow& list_row, std::string node_label,
                                   std::optional<std::string> controller) {
  const auto& i = list_row.instance;
  PickerRow r;
  r.id = list_row.id;
  r.node_label = std::move(node_label);
  r.node_id = i.node;
  r.adapter = i.adapter.value_or("");
  r.project_keys = i.recent_projects;
  r.description = i.resources.value_or("");
  // A live agent entry is one whose harness runs without a linked agent seat.
  r.kind = i.harness_only ? "live_agent" : "";
  r.controller = std::move(controller);
  r.held = i.controlled;
  const bool running = i.status == wire::InstanceStatus::Active || i.status == wire::InstanceStatus::Dormant;
  r.liveness = running                                          ? Liveness::Online
               : i.status == wire::InstanceStatus::Suspended ? Liveness::Suspended
                                                               : Liveness::Offline;
  r.unbound = running && !i.bound;
  if (i.harness_only) r.agent_linked = false;
  return r;
}

std::size_t clamp_step(std::size_t pos, int step, std::size_t len) {
  if (len == 0) return 0;
  long long next = static_cast<long long>(pos) + step;
  if (next < 0) next = 0;
  if (next > static_cast<long long>(len) - 1) next = static_cast<long long>(len) - 1;
  return static_cast<std::size_t>(next);
}

PickerModel PickerModel::make(std::string project_key, std::vector<AdapterChoice> adapter_choices,
                              std::vector<PickerRow> rows, const std::optional<std::string>& preferred_adapter,
                              const std::optional<std::string>& prefilled_id, std::vector<std::string> subnets) {
  PickerModel m;
  m.project_key = std::move(project_key);
  m.project_name = m.project_key;
  m.adapter_choices = std::move(adapter_choices);
  m.rows = std::move(rows);
  m.subnets = std::move(subnets);
  m.id_input = prefilled_id.value_or("");
  if (preferred_adapter) {
    for (std::size_t i = 0; i < m.adapter_choices.size(); ++i) {
      const auto& c = m.adapter_choices[i];
      if (c.label() == *preferred_adapter || c.adapter == *preferred_adapter) {
        m.adapter_cursor = i;
        break;
      }
    }
  }
  if (preferred_adapter || prefilled_id)
    m.mode = PickerMode::ChooseAdapter;
  else
    m.mode = m.rows.empty() ? PickerMode::ChooseAdapter : PickerMode::Browse;
  m.opened_on = m.mode;
  return m;
}

std::vector<std::size_t> picker_visible_rows(const std::vector<PickerRow>& rows, Category category,
                                             std::string_view project_key) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    bool keep = false;
    switch (category) {
      case Category::Project:
        keep = r.local && std::find(r.project_keys.begin(), r.project_keys.end(), project_key) != r.project_keys.end();
        break;
      case Category::ThisNode: keep = r.local; break;
      case Category::Subnets: keep = !r.local; break;
    }
    if (keep) kept.push_back(i);
  }
  return kept;
}

std::vector<std::size_t> PickerModel::visible() const {
  auto kept = picker_visible_rows(rows, category, project_key);
  std::stable_sort(kept.begin(), kept.end(), [this](std::size_t a, std::size_t b) {
    const auto& x = rows[a];
    const auto& y = rows[b];
    if (x.group != y.group) return x.group < y.group;
    return x.id < y.id;
  });
  if (filter.empty()) return kept;
  std::vector<std::string_view> ids;
  ids.reserve(kept.size());
  for (std::size_t i : kept) ids.push_back(rows[i].id);
  std::vector<std::size_t> out;
  for (std::size_t hit : fuzzy::filter(filter, ids)) out.push_back(kept[hit]);
  return out;
}

const PickerRow* PickerModel::selected() const {
  auto v = visible();
  if (list_cursor >= v.size()) return nullptr;
  return &rows[v[list_cursor]];
}

PickerRow* PickerModel::selected_mut() { return const_cast<PickerRow*>(std::as_const(*this).selected()); }

std::vector<PickerOption> PickerModel::options() const {
  std::vector<PickerOption> out;
  const PickerRow* r = selected();
  if (!r) return out;
  if (r->liveness == Liveness::Online) {
    if (!r->controller) {
      out.push_back(PickerOption::AttachNow);
      out.push_back(PickerOption::ViewNow);
    } else {
      out.push_back(PickerOption::ViewNow);
      out.push_back(PickerOption::KickAndTake);
    }
  } else if (r->local) {
    out.push_back(PickerOption::StartNow);
    if (!r->sessions.empty()) out.push_back(PickerOption::ResumeFromHistory);
    out.push_back(PickerOption::ChangeHarnessAdapter);
  } else {
    out.push_back(PickerOption::WakeNow);
  }
  if (!r->local) out.push_back(PickerOption::InstantiateLocally);
  out.push_back(PickerOption::ForkHere);
  out.push_back(PickerOption::ShortcutHere);
  return out;
}

PickerOption PickerModel::option_at_cursor() const {
  auto o = options();
  return option_cursor < o.size() ? o[option_cursor] : PickerOption::None;
}

namespace {

std::string final_name(const std::string& path) {
  std::filesystem::path p(path);
  std::string name = p.filename().string();
  if (name.empty()) name = p.parent_path().filename().string();
  return name.empty() ? path : name;
}

// Starting needs a choice of directory when there is more than one project, or one
// that lies somewhere other than here.
bool needs_project_choice(const PickerRow& r, const std::string& cwd) {
  if (r.projects.size() >= 2) return true;
  if (r.projects.size() == 1) {
    const auto& path = r.projects.front().path;
    return !path.empty() && path != cwd;
  }
  return false;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> PickerModel::project_choices() const {
  std::vector<std::pair<std::string, std::string>> out;
  const PickerRow* r = selected();
  if (!r || r->projects.empty()) return out;
  auto label_of = [this](const ProjectEntry& e) {
    return !cwd.empty() && cwd == e.path ? e.label + " (CURRENT DIR)" : e.label;
  };
  out.emplace_back(label_of(r->projects.front()), r->projects.front().path);
  const bool cwd_known = std::any_of(r->projects.begin(), r->projects.end(),
                                     [this](const ProjectEntry& e) { return e.path == cwd; });
  if (!cwd.empty() && !cwd_known) out.emplace_back("CURRENT DIR --> " + final_name(cwd), cwd);
  for (std::size_t i = 1; i < r->projects.size(); ++i)
    out.emplace_back(label_of(r->projects[i]), r->projects[i].path);
  return out;
}

bool PickerModel::quick_keys_allowed() const {
  switch (mode) {
    case PickerMode::ChooseSession: {
      const PickerRow* r = selected();
      return r && !r->sessions.empty();
    }
    case PickerMode::ChooseProject: return !project_choices().empty();
    case PickerMode::Options: {
      const PickerRow* r = selected();
      return option_at_cursor() == PickerOption::StartNow && r && !needs_project_choice(*r, cwd);
    }
    default: return false;
  }
}

void PickerModel::move_list(int step) { list_cursor = clamp_step(list_cursor, step, visible().size()); }
void PickerModel::move_option(int step) { option_cursor = clamp_step(option_cursor, step, options().size()); }
void PickerModel::move_project(int step) {
  project_cursor = clamp_step(project_cursor, step, project_choices().size());
}
void PickerModel::move_session(int step) {
  const PickerRow* r = selected();
  session_cursor = clamp_step(session_cursor, step, r ? r->sessions.size() : 0);
}

namespace {

void pop_char(std::string& s) {
  if (s.empty()) return;
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  s.erase(i);
}

}  // namespace

void PickerModel::filter_push(char32_t c) {
  platform::utf8::append_utf8(filter, c);
  list_cursor = 0;
}

void PickerModel::filter_pop() {
  pop_char(filter);
  list_cursor = 0;
}

void PickerModel::id_push(char32_t c) {
  platform::utf8::append_utf8(id_input, c);
  validate_id();
}

void PickerModel::id_pop() {
  pop_char(id_input);
  validate_id();
}

void PickerModel::validate_id() {
  id_note.reset();
  if (auto ok = proto::identity::check_endpoint_id(id_input); !ok) {
    id_error = proto::identity::fmt_id_error(ok.error());
    return;
  }
  id_error = store::engine_room::reserved_name_error(id_input);
  if (id_error) return;
  // A bare name means this node's endpoint first: say so before one is made here.
  std::vector<const PickerRow*> elsewhere;
  for (const auto& r : rows)
    if (!r.local && r.id == id_input) elsewhere.push_back(&r);
  if (elsewhere.empty()) return;
  std::string at, reach;
  for (const PickerRow* r : elsewhere) {
    at += (at.empty() ? "" : ", ") + r->node_label;
    reach += (reach.empty() ? "" : ", ") + id_input + "@" + r->node_id.substr(0, 8);
  }
  id_note = "'" + id_input + "' is also an endpoint on " + at + ": once one exists here, a bare '" + id_input +
            "' on this node means this node's one; reach the other as " + reach;
}

void PickerModel::begin_new(bool from_selected) {
  const PickerRow* r = from_selected ? selected() : nullptr;
  fork_source.reset();
  id_input = r ? r->id : std::string();
  validate_id();
  adapter_cursor = 0;
  wizard_from = mode;
  mode = PickerMode::ChooseAdapter;
}

void PickerModel::begin_fork() {
  const PickerRow* r = selected();
  if (!r) return;
  fork_source = ForkSource{r->id, r->node_id, r->adapter, r->local};
  id_input.clear();
  validate_id();
  mode = PickerMode::EnterId;
}

MaybeAction PickerModel::fork_action() const {
  if (!fork_source || id_input.empty() || id_error) return std::nullopt;
  action::Fork f;
  f.source = fork_source->local || fork_source->node_id.empty() ? fork_source->id
                                                                 : fork_source->id + "@" + fork_source->node_id;
  f.new_id = id_input;
  // The fork's home: the one subnet, or the one chosen among several.
  if (subnets.size() == 1) f.subnet = subnets.front();
  else if (subnet_cursor < subnets.size()) f.subnet = subnets[subnet_cursor];
  f.adapter = fork_source->adapter;
  if (!cwd.empty()) f.launch_cwd = cwd;
  f.local = fork_source->local;
  return f;
}

MaybeAction PickerModel::confirm_id() {
  if (id_input.empty() || id_error) return std::nullopt;
  if (subnets.size() < 2) return fork_source ? fork_action() : create_action();
  mode = PickerMode::ChooseSubnet;
  subnet_cursor = 0;
  return std::nullopt;
}

MaybeAction PickerModel::create_action() const {
  if (fork_source) return fork_action();
  if (id_input.empty() || id_error || adapter_cursor >= adapter_choices.size()) return std::nullopt;
  action::Launch l;
  l.adapter = adapter_choices[adapter_cursor].label();
  l.endpoint_id = id_input;
  if (subnets.size() >= 2 && subnet_cursor < subnets.size()) l.anchor_subnet = subnets[subnet_cursor];
  l.launch_mode = LaunchMode::Attached;
  return l;
}

bool PickerModel::begin_start() {
  const PickerRow* r = selected();
  if (!r || !needs_project_choice(*r, cwd)) return false;
  mode = PickerMode::ChooseProject;
  project_cursor = 0;
  return true;
}

namespace {

action::Launch plain_launch(const PickerRow& r, LaunchMode mode) {
  action::Launch l;
  l.adapter = r.adapter;
  l.endpoint_id = r.id;
  l.launch_mode = mode;
  return l;
}

}  // namespace

MaybeAction PickerModel::option_action() const {
  const PickerRow* r = selected();
  if (!r) return std::nullopt;
  const bool online = r->liveness == Liveness::Online;
  switch (option_at_cursor()) {
    case PickerOption::AttachNow:
    case PickerOption::StartNow:
      if (online) return action::Attach{r->id, AttachMode::Control};
      return plain_launch(*r, LaunchMode::Attached);
    case PickerOption::ViewNow:
      if (online) return action::Attach{r->id, AttachMode::ViewOnly};
      return plain_launch(*r, LaunchMode::ReadOnly);
    case PickerOption::KickAndTake: return action::Attach{r->id, AttachMode::TakeOver};
    case PickerOption::WakeNow: return action::Wake{r->id, r->node_id};
    case PickerOption::ShortcutHere: return action::Shortcut{r->adapter, r->id};
    default: return std::nullopt;
  }
}

MaybeAction PickerModel::headless_start_action() const {
  const PickerRow* r = selected();
  if (!r || r->liveness == Liveness::Online) return std::nullopt;
  return plain_launch(*r, LaunchMode::Headless);
}

MaybeAction PickerModel::project_start_action(bool headless) const {
  const PickerRow* r = selected();
  auto choices = project_choices();
  if (!r || project_cursor >= choices.size()) return std::nullopt;
  action::Launch l = plain_launch(*r, headless ? LaunchMode::Headless : LaunchMode::Attached);
  if (!choices[project_cursor].second.empty()) l.launch_cwd = choices[project_cursor].second;
  return l;
}

MaybeAction PickerModel::resume_action(bool headless) const {
  const PickerRow* r = selected();
  if (!r || session_cursor >= r->sessions.size()) return std::nullopt;
  const SessionEntry& s = r->sessions[session_cursor];
  action::Launch l;
  l.adapter = s.adapter.value_or(r->adapter);
  l.endpoint_id = r->id;
  l.resume_session = s.session_id;
  l.session_adapter = s.adapter;
  l.launch_cwd = s.cwd;
  l.launch_mode = headless ? LaunchMode::Headless : LaunchMode::Attached;
  return l;
}

MaybeAction PickerModel::project_shortcut_action() const {
  const PickerRow* r = selected();
  if (!r) return std::nullopt;
  return action::Shortcut{r->adapter, r->id};
}

MaybeAction PickerModel::session_shortcut_action() const {
  const PickerRow* r = selected();
  if (!r || session_cursor >= r->sessions.size()) return std::nullopt;
  return action::Shortcut{r->adapter, r->id};
}

void PickerModel::begin_change_adapter() {
  adapter_cursor = 0;
  if (const PickerRow* r = selected()) {
    for (std::size_t i = 0; i < adapter_choices.size(); ++i) {
      const auto& c = adapter_choices[i];
      if (c.label() == r->adapter || c.adapter == r->adapter) {
        adapter_cursor = i;
        break;
      }
    }
  }
  mode = PickerMode::ChangeAdapter;
}

MaybeAction PickerModel::set_adapter_action() const {
  const PickerRow* r = selected();
  if (!r || adapter_cursor >= adapter_choices.size()) return std::nullopt;
  return action::SetAdapter{r->id, adapter_choices[adapter_cursor].label()};
}

void PickerModel::adapter_changed(std::string_view adapter) {
  if (PickerRow* r = selected_mut()) r->adapter = std::string(adapter);
  mode = PickerMode::Options;
}

void PickerModel::request_purge() {
  const PickerRow* r = selected();
  if (!r) return;
  if (!r->local) {
    flash = "! purge: local endpoints only (node-local records)";
    return;
  }
  if (r->liveness == Liveness::Online) {
    flash = "! purge: offline only \u2014 stop it first";
    return;
  }
  mode = PickerMode::ConfirmPurge;
}

MaybeAction PickerModel::purge_action() const {
  const PickerRow* r = selected();
  if (!r) return std::nullopt;
  return action::Purge{r->id};
}

void PickerModel::purged(std::string_view endpoint_id) {
  std::erase_if(rows, [&](const PickerRow& r) { return r.id == endpoint_id; });
  const std::size_t n = visible().size();
  list_cursor = n == 0 ? 0 : std::min(list_cursor, n - 1);
}

}  // namespace qel::cli::picker
