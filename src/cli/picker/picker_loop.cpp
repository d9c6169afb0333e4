#include "cli/picker/picker_loop.hpp"

#include <algorithm>
#include <filesystem>
#include <variant>

#include "cli/core/record_routines.hpp"
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/core/output.hpp"
#include "cli/picker/picker_actions.hpp"
#include "cli/picker/picker_data.hpp"
#include "cli/picker/picker_view.hpp"
#include "cli/route/roster_snap.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "runtime/registry/registry.hpp"
#include "store/context/projects.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli::picker {

namespace fs = std::filesystem;
using Code = Key::Code;

namespace {

// Esc, and Backspace outside text entry: one screen back; KindMenu, and the screen the
// picker opened on, leave.
MaybeAction step_back(PickerModel& m) {
  if (m.opened_on == m.mode) return action::Quit{};
  switch (m.mode) {
    case PickerMode::KindMenu: return action::Quit{};
    case PickerMode::ChooseAdapter: m.mode = m.wizard_from; break;
    case PickerMode::EnterId:
      // A fork's id step came from the row's options.
      m.mode = m.fork_source ? PickerMode::Options : PickerMode::ChooseAdapter;
      m.fork_source.reset();
      break;
    case PickerMode::ChooseSubnet: m.mode = PickerMode::EnterId; break;
    case PickerMode::Browse: m.mode = PickerMode::KindMenu; break;
    case PickerMode::Options: m.mode = PickerMode::Browse; break;
    case PickerMode::ChooseProject:
    case PickerMode::ChooseSession:
    case PickerMode::ChangeAdapter: m.mode = PickerMode::Options; break;
    case PickerMode::ConfirmPurge: m.mode = PickerMode::Browse; break;
  }
  if (m.mode == PickerMode::KindMenu) m.opened_on.reset();
  return std::nullopt;
}

int vertical(const Key& k) { return k.code == Code::Up ? -1 : k.code == Code::Down ? 1 : 0; }
bool is_char(const Key& k, char32_t c) { return k.code == Code::Char && k.ch == c; }

MaybeAction options_enter(PickerModel& m) {
  switch (m.option_at_cursor()) {
    case PickerOption::StartNow:
      if (m.begin_start()) return std::nullopt;
      return m.option_action();
    case PickerOption::ResumeFromHistory:
      m.mode = PickerMode::ChooseSession;
      m.session_cursor = 0;
      return std::nullopt;
    case PickerOption::ChangeHarnessAdapter: m.begin_change_adapter(); return std::nullopt;
    case PickerOption::InstantiateLocally: m.begin_new(true); return std::nullopt;
    case PickerOption::ForkHere: m.begin_fork(); return std::nullopt;
    case PickerOption::None: return std::nullopt;
    default: return m.option_action();
  }
}

}  // namespace

MaybeAction handle_key(PickerModel& m, const Key& k) {
  const bool text_entry = m.mode == PickerMode::EnterId || (m.mode == PickerMode::Browse && m.filter_editing);
  if (m.mode == PickerMode::Browse && m.filter_editing) {
    if (k.code == Code::Enter || k.code == Code::Esc) m.filter_editing = false;
    else if (int d = vertical(k)) m.move_list(d);
    else if (k.code == Code::Char) m.filter_push(k.ch);
    else if (k.code == Code::Backspace) m.filter_pop();
    return std::nullopt;
  }
  if (k.code == Code::Esc || (k.code == Code::Backspace && !text_entry)) return step_back(m);
  const int d = vertical(k);
  switch (m.mode) {
    case PickerMode::KindMenu:
      if (k.code == Code::Up) m.kind_cursor = m.kind_cursor > 0 ? m.kind_cursor - 1 : 0;
      else if (k.code == Code::Down) m.kind_cursor = 1;
      else if (k.code == Code::Enter) {
        if (m.kind_cursor == 0) {
          m.wizard_from = PickerMode::KindMenu;
          m.mode = PickerMode::ChooseAdapter;
        } else {
          m.mode = PickerMode::Browse;
          m.list_cursor = 0;
        }
      }
      return std::nullopt;
    case PickerMode::ChooseAdapter:
      if (d) m.adapter_cursor = clamp_step(m.adapter_cursor, d, m.adapter_choices.size());
      else if (k.code == Code::Enter && m.adapter_cursor < m.adapter_choices.size()) m.mode = PickerMode::EnterId;
      return std::nullopt;
    case PickerMode::EnterId:
      if (k.code == Code::Char) m.id_push(k.ch);
      else if (k.code == Code::Backspace) m.id_pop();
      else if (k.code == Code::Enter) return m.confirm_id();
      return std::nullopt;
    case PickerMode::ChooseSubnet:
      if (d) m.subnet_cursor = clamp_step(m.subnet_cursor, d, m.subnets.size());
      else if (k.code == Code::Enter) return m.create_action();
      return std::nullopt;
    case PickerMode::Browse:
      if (k.code == Code::Enter) {
        if (m.selected()) {
          m.mode = PickerMode::Options;
          m.option_cursor = 0;
        }
      } else if (k.code == Code::Left || k.code == Code::Right) {
        m.category = k.code == Code::Left ? previous_category(m.category) : next_category(m.category);
        m.list_cursor = 0;
      } else if (d) {
        m.move_list(d);
      } else if (is_char(k, U'x')) {
        m.request_purge();
      } else if (is_char(k, U'n')) {
        m.begin_new(false);
      } else if (is_char(k, U'/')) {
        m.filter_editing = true;
      }
      return std::nullopt;
    case PickerMode::Options:
      if (d) m.move_option(d);
      else if (k.code == Code::Enter) return options_enter(m);
      else if (is_char(k, U'h') && m.quick_keys_allowed()) return m.headless_start_action();
      else if (is_char(k, U's') && m.quick_keys_allowed()) {
        const PickerRow* r = m.selected();
        if (r) return action::Shortcut{r->adapter, r->id};
      }
      return std::nullopt;
    case PickerMode::ChooseProject:
      if (d) m.move_project(d);
      else if (k.code == Code::Enter) return m.project_start_action(false);
      else if (is_char(k, U'h') && m.quick_keys_allowed()) return m.project_start_action(true);
      else if (is_char(k, U's') && m.quick_keys_allowed()) return m.project_shortcut_action();
      return std::nullopt;
    case PickerMode::ChooseSession:
      if (d) m.move_session(d);
      else if (k.code == Code::Enter) return m.resume_action(false);
      else if (is_char(k, U'h') && m.quick_keys_allowed()) return m.resume_action(true);
      else if (is_char(k, U's') && m.quick_keys_allowed()) return m.session_shortcut_action();
      return std::nullopt;
    case PickerMode::ChangeAdapter:
      if (d) m.adapter_cursor = clamp_step(m.adapter_cursor, d, m.adapter_choices.size());
      else if (k.code == Code::Enter) return m.set_adapter_action();
      return std::nullopt;
    case PickerMode::ConfirmPurge:
      if (k.code == Code::Enter) return m.purge_action();
      return std::nullopt;
  }
  return std::nullopt;
}

MaybeAction key_press(PickerModel& m, const Key& k) {
  if (k.ctrl && k.code == Code::Char && k.ch == U'c') return action::Quit{};
  m.flash.reset();
  if (k.code == Code::Other) return std::nullopt;
  return handle_key(m, k);
}

std::vector<CatalogueEntry> adapter_catalogue() {
  const auto root = store::perch::adapters_dir();
  std::vector<CatalogueEntry> out;
  for (const auto& a : harness_adapters_only(runtime::registry::load_all_adapters(root))) {  // never a shell
    CatalogueEntry e;
    e.name = a.record.name;
    for (const auto& [name, _] : a.manifest.profiles) e.shipped_profiles.push_back(name);
    std::sort(e.shipped_profiles.begin(), e.shipped_profiles.end());
    e.local_profiles = runtime::registry::list_local_profiles(root, a.record.name);
    std::sort(e.local_profiles.begin(), e.local_profiles.end());
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  return out;
}

namespace {

fs::path current_dir_or_dot() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? fs::path(".") : p;
}

std::string this_node_label() {
  auto self = try_self_node_id_hex();
  if (!self) return "local";
  const auto labels = node_labels();
  if (auto it = labels.find(*self); it != labels.end() && !proto::text::trim(it->second).empty()) return it->second;
  return short_id(*self) + "\u2026";
}

}  // namespace

PickerModel prepare_model() {
  const fs::path here = current_dir_or_dot();
  const auto identity = store::project::identify_dir(here);
  auto choices = model::adapter_choices(adapter_catalogue());
  auto rows = load_picker_data();
  std::vector<std::string> names;
  for (const auto& s : store::subnet::load_store().subnets) names.push_back(s.name);
  auto recent = store::projects::recent_home_projects(store::project::identify_dir_key(current_dir_or_dot()));
  auto subnets = order_candidates(names, recent);
  PickerModel m = PickerModel::make(identity.id, std::move(choices), std::move(rows), std::nullopt, std::nullopt,
                                    std::move(subnets));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  m.cwd = ec ? std::string() : cwd.string();
  m.project_name = identity.display;
  m.node_label = this_node_label();
  return m;
}

namespace {

struct LoopFailed {
  std::string text;
};
using LoopResult = std::variant<PickerAction, LoopFailed>;

LoopResult picker_loop(PickerModel& m, PickerTerminal& term) {
  for (;;) {
    if (auto d = term.draw([&](canvas::Canvas& c) { render_picker(m, c); }); !d) return LoopFailed{d.error()};
    auto ev = term.read_event();
    if (!ev) return LoopFailed{ev.error()};
    if (ev->kind != TermEvent::Kind::Key) continue;  // a resize only redraws
    MaybeAction a = key_press(m, ev->key);
    if (!a) continue;
    if (auto* s = std::get_if<action::Shortcut>(&*a)) {
      run_shortcut(m, *s);
    } else if (auto* s = std::get_if<action::SetAdapter>(&*a)) {
      run_set_adapter(m, *s);
    } else if (auto* p = std::get_if<action::Purge>(&*a)) {
      run_purge(m, *p);
      term.clear();
    } else {
      return *a;
    }
  }
}

}  // namespace

int run_picker() {
  PickerModel m = prepare_model();
  auto term = PickerTerminal::open();
  if (!term) {
    // open() has already put back whatever it had changed.
    proto::oneline::emit("PICKER_TTY_FAIL: " + term.error());
    return 1;
  }
  LoopResult result = picker_loop(m, **term);
  (*term)->close();
  if (auto* f = std::get_if<LoopFailed>(&result)) {
    proto::oneline::emit("PICKER_FAIL: " + f->text);
    return 1;
  }
  const PickerAction& a = std::get<PickerAction>(result);
  if (auto* x = std::get_if<action::Attach>(&a)) return run_attach(*x);
  if (auto* x = std::get_if<action::Wake>(&a)) return run_wake(*x);
  if (auto* x = std::get_if<action::Launch>(&a)) return run_launch(*x);
  if (auto* x = std::get_if<action::Fork>(&a)) return run_fork(*x);
  return 0;
}

}  // namespace qel::cli::picker
