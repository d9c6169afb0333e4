/*
 * Paints one frame of the picker: render_picker switches on the model's mode and hands the canvas
 * to one painter. A painter splits the area into strips, draws titled blocks in them and fills
 * those with lists or paragraphs, mostly ending in a footer. The helpers in the view namespace
 * build the rows, labels and footers that several screens share. Nothing is kept here between
 * frames: cursors, input text and the flash message are read from the model again for each one, so
 * a cursor has to index the same list that its screen draws.
 */
#include "cli/picker/picker_view.hpp"

#include <optional>

#include "cli/picker/display.hpp"
#include "cli/picker/picker_actions.hpp"

namespace qel::cli::picker {

using canvas::Canvas;
using canvas::Colour;
using canvas::Line;
using canvas::ListItem;
using canvas::Rect;
using canvas::Span;
using canvas::Style;

namespace {

// Cyan bold marks the current row and the open tab. Grey is for labels, hints and the tabs that
// are not open.
constexpr Style kCyanBold{Colour::Cyan, true, false};
constexpr Style kGrey{Colour::DarkGrey, false, false};
constexpr Style kBold{Colour::Default, true, false};

// Both the glyph in the list and the status word in the details take their colour from here, so
// the two agree for a row. There is no default case, which lets a compiler warn when a class is
// added without a colour.
Colour class_colour(StatusClass c) {
  switch (c) {
    case StatusClass::Offline:
    case StatusClass::Suspended: return Colour::DarkGrey;
    case StatusClass::Online: return Colour::Green;
    case StatusClass::OnlineHarnessOnly: return Colour::Amber;
    case StatusClass::OnlineControlled: return Colour::Blue;
    case StatusClass::Unbound: return Colour::Red;
  }
  return Colour::Default;
}

// A row without the two-column marker that choice_item puts in front, used for the placeholders of
// empty lists.
ListItem plain_item(std::string text) { return ListItem{{Span{std::move(text), {}}}, {}}; }

// The separator goes in only once there is text, so empty strings at the front leave no trace
// while later ones do: {"", "a"} gives "a", but {"a", "", "b"} with ", " gives "a, , b".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Labels made from the projects come first, and the bare keys serve when a row has no projects.
// "(none)" appears when whichever of the two was taken joins to nothing.
std::string project_text(const PickerRow& r) {
  std::string t = join(r.projects.empty() ? r.project_keys : model::project_labels(r.projects), ", ");
  return t.empty() ? "(none)" : t;
}

std::string with_quick_keys(std::string hint, bool quick) {
  return quick ? hint + " \u00b7 h headless \u00b7 s shortcut" : hint;
}

void footer(Canvas& f, Rect a, const Line& line) { canvas::draw_paragraph(f, a, {line}, false); }

// An empty list may still be drawn with a placeholder row, and the cursor is a plain number that
// would point at it. Passing no selection keeps the placeholder from counting as a choice.
std::optional<std::size_t> selection_if(bool any, std::size_t cursor) {
  if (!any) return std::nullopt;
  return cursor;
}

// The row order is fixed: kind_cursor 0 is "Create new" and 1 is "Pick existing". Swapping the
// rows means changing whatever reads that cursor.
void kind_menu(const PickerModel& m, Canvas& f) {
  Rect inner = canvas::draw_block(f, f.area(), "What kind of endpoint?");
  canvas::draw_list(f, inner, {view::choice_item("Create new", m.kind_cursor == 0),
                               view::choice_item("Pick existing", m.kind_cursor == 1)},
                    m.kind_cursor);
}

// Serves both choosing an adapter for a new endpoint and changing that of an existing one; the two
// differ here in title and hint alone. The emptiness test matches the one in adapter_items, which
// then returns a single placeholder.
void adapter_screen(const PickerModel& m, Canvas& f, std::string_view title, std::string_view hint) {
  auto rows = canvas::split_rows(f.area(), {-1, 1});
  Rect inner = canvas::draw_block(f, rows[0], title);
  canvas::draw_list(f, inner, view::adapter_items(m), selection_if(!m.adapter_choices.empty(), m.adapter_cursor));
  footer(f, rows[1], view::hint_line(hint));
}

void enter_id(const PickerModel& m, Canvas& f) {
  std::string label;
  // The cursor is checked against the size because the list of adapters can be empty. The label is
  // used only in the title of a new endpoint; a fork's title names its source and the current
  // directory instead.
  if (m.adapter_cursor < m.adapter_choices.size()) label = m.adapter_choices[m.adapter_cursor].label();
  const std::string title = m.fork_source ? "Fork " + m.fork_source->id + " --> " + m.cwd : "New " + label + " endpoint";
  Rect inner = canvas::draw_block(f, f.area(), title);
  // The underscore after the input is drawn as a text cursor and is no part of the id.
  std::vector<Line> lines{
      {Span{"Enter an endpoint id. Alphanumeric + hyphen + underscore only.", {}}},
      {},
      {Span{"id: ", {}}, Span{m.id_input + "_", kBold}},
  };
  // The error and the note are independent, so both can show at once, each set off by an empty
  // line.
  if (m.id_error) {
    lines.push_back({});
    lines.push_back({Span{"invalid: " + *m.id_error, {Colour::Red, false, false}}});
  }
  if (m.id_note) {
    lines.push_back({});
    lines.push_back({Span{"note: " + *m.id_note, {Colour::Yellow, false, false}}});
  }
  canvas::draw_paragraph(f, inner, lines, m.id_note.has_value());  // only the note is long
}

void choose_subnet(const PickerModel& m, Canvas& f) {
  auto rows = canvas::split_rows(f.area(), {-1, 1});
  Rect inner = canvas::draw_block(f, rows[0], "Anchor subnet for " + m.id_input + ":");
  std::vector<ListItem> items;
  for (std::size_t i = 0; i < m.subnets.size(); ++i) items.push_back(view::choice_item(m.subnets[i], i == m.subnet_cursor));
  canvas::draw_list(f, inner, items, selection_if(!m.subnets.empty(), m.subnet_cursor));
  footer(f, rows[1], view::hint_line("select anchor subnet \u00b7 \u2191\u2193 move \u00b7 Enter select \u00b7 Esc back"));
}

// Three strips: the category tabs, the list beside the details of the selected row, and the
// footer. The cursor counts positions in m.visible(), whose entries are in turn indices into
// m.rows, so a row is reached by m.rows[visible[pos]].
void browse(const PickerModel& m, Canvas& f) {
  auto rows = canvas::split_rows(f.area(), {1, -1, 1});
  Line header{Span{"[ ", {}}};
  const Category tabs[] = {Category::Project, Category::ThisNode, Category::Subnets};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) header.push_back(Span{" | ", {}});
    header.push_back(Span{model::category_label(tabs[i], m.project_name, m.node_label),
                          tabs[i] == m.category ? kCyanBold : kGrey});
  }
  header.push_back(Span{" ]", {}});
  canvas::draw_paragraph(f, rows[0], {header}, false);

  auto [left, right] = canvas::split_halves(rows[1]);
  Rect list_area = canvas::draw_block(f, left, "Available endpoints:");
  const auto visible = m.visible();
  if (visible.empty()) {
    canvas::draw_paragraph(f, list_area, {{Span{"no endpoints \u2014 press n to create", {}}}}, false);
  } else {
    std::vector<ListItem> items;
    // The index among the drawn items, which differs from list_cursor because headings take up
    // items too. With two groups of one row each and no subnet lines, the items are heading, row,
    // heading, row, and list_cursor 1 becomes selection 3.
    std::optional<std::size_t> selection;
    const Style heading{Colour::DarkGrey, false, true};
    for (std::size_t pos = 0; pos < visible.size(); ++pos) {
      const PickerRow& r = m.rows[visible[pos]];
      // A heading is written wherever the group differs from that of the row before. Rows of one
      // group therefore have to be neighbours in the visible order: groups A, B, A would print the
      // heading A twice. The subnet line below it is taken from the group's first row alone.
      if (pos == 0 || m.rows[visible[pos - 1]].group != r.group) {
        items.push_back(ListItem{{Span{r.group, heading}}, {}});
        if (!r.via_subnets.empty())
          items.push_back(ListItem{{Span{"  \u2514\u2500 " + join(r.via_subnets, ", "), heading}}, {}});
      }
      const bool at = pos == m.list_cursor;
      // Has to come before the push: the size at this point is the index the row is about to get.
      if (at) selection = items.size();
      items.push_back(ListItem{{Span{at ? "\u276f " : "  ", kCyanBold}, view::status_glyph(r), Span{" " + r.id, {}}},
                               at ? kCyanBold : Style{}});
    }
    canvas::draw_list(f, list_area, items, selection);
  }

  Rect detail = canvas::draw_block(f, right, "Description");
  // Null when no row is selected. The details block then stays empty, and the purge hint further
  // down tests the pointer again.
  const PickerRow* sel = m.selected();
  if (sel) {
    const StatusClass cls = status_class(*sel);
    std::vector<Line> lines{
        {Span{"status: ", kGrey}, Span{std::string(status_word(cls)), {class_colour(cls), true, false}}},
        {Span{"harness: ", kGrey}, Span{sel->adapter, {}}},
        {Span{"project history: ", kGrey}, Span{project_text(*sel), {}}},
        {},
        {Span{sel->description.empty() ? "(no description)" : sel->description, {}}},
    };
    canvas::draw_paragraph(f, detail, lines, true);
  }

  // The filter line takes the footer while it is being typed and for as long as it holds text, so
  // a narrowed list shows why it is short. The key hints and the flash message give way to it.
  if (m.filter_editing || !m.filter.empty()) {
    footer(f, rows[2], {Span{"/", {Colour::Cyan, false, false}}, Span{m.filter, {}}, Span{"_", kBold}});
  } else {
    std::string hint =
        "\u2190\u2192 category \u00b7 \u2191\u2193 item \u00b7 enter confirm \u00b7 esc back \u00b7 / filter \u00b7 n new";
    // Purge is offered just for a row that is local to this node and not online; a suspended one
    // qualifies.
    if (sel && sel->local && sel->liveness != Liveness::Online) hint += " \u00b7 x purge";
    footer(f, rows[2], view::footer_line(m, hint));
  }
}

// The items follow the order of m.options(), which option_cursor indexes. The footer goes through
// footer_line, so a flash message can replace the hint here, whereas the project and session
// screens use hint_line and show none.
void options_screen(const PickerModel& m, Canvas& f) {
  // The top strip has to hold the block and five lines of confirm_header. A line added there may
  // need a larger number here and in the two screens below that split the same way.
  auto rows = canvas::split_rows(f.area(), {7, -1, 1});
  view::confirm_header(m, f, rows[0]);
  Rect inner = canvas::draw_block(f, rows[1], "Options");
  std::vector<ListItem> items;
  const auto opts = m.options();
  for (std::size_t i = 0; i < opts.size(); ++i)
    items.push_back(view::choice_item(view::action_label(m, opts[i]), i == m.option_cursor));
  canvas::draw_list(f, inner, items, m.option_cursor);
  footer(f, rows[2],
         view::footer_line(m, with_quick_keys("\u2191\u2193 option \u00b7 enter confirm \u00b7 esc back",
                                              m.quick_keys_allowed())));
}

void choose_project(const PickerModel& m, Canvas& f) {
  auto rows = canvas::split_rows(f.area(), {7, -1, 1});
  view::confirm_header(m, f, rows[0]);
  Rect inner = canvas::draw_block(f, rows[1], "Choose project:");
  const auto choices = m.project_choices();
  std::vector<ListItem> items;
  for (std::size_t i = 0; i < choices.size(); ++i) items.push_back(view::choice_item(choices[i].first, i == m.project_cursor));
  if (items.empty()) items.push_back(plain_item("(no project history)"));
  // Emptiness is asked of choices and not of items, which already holds the placeholder by now.
  canvas::draw_list(f, inner, items, selection_if(!choices.empty(), m.project_cursor));
  footer(f, rows[2],
         view::hint_line(with_quick_keys("\u2191\u2193 project \u00b7 enter start \u00b7 esc back", m.quick_keys_allowed())));
}

void choose_session(const PickerModel& m, Canvas& f) {
  auto rows = canvas::split_rows(f.area(), {7, -1, 1});
  view::confirm_header(m, f, rows[0]);
  Rect inner = canvas::draw_block(f, rows[1], "Resume from a prior session:");
  const PickerRow* sel = m.selected();
  std::vector<ListItem> items;
  if (sel)
    for (std::size_t i = 0; i < sel->sessions.size(); ++i)
      items.push_back(view::choice_item(model::session_line(sel->sessions[i]), i == m.session_cursor));
  // Recorded before the placeholder goes in, since items is never empty after that. A missing
  // selected row and a row without sessions both end up at the placeholder.
  const bool any = !items.empty();
  if (!any) items.push_back(plain_item("(no prior sessions in the ledger)"));
  canvas::draw_list(f, inner, items, selection_if(any, m.session_cursor));
  footer(f, rows[2],
         view::hint_line(with_quick_keys("\u2191\u2193 session \u00b7 enter resume \u00b7 esc back", m.quick_keys_allowed())));
}

void confirm_purge(const PickerModel& m, Canvas& f) {
  auto rows = canvas::split_rows(f.area(), {-1, 1});
  Rect inner = canvas::draw_block(f, rows[0], "Purge endpoint");
  const PickerRow* sel = m.selected();
  const std::string id = sel ? sel->id : "";
  canvas::draw_paragraph(
      f, inner,
      {{Span{"Purge ", {}}, Span{id, kBold}, Span{"?", {}}},
       {},
       {Span{"This removes EVERY node-local record for '" + id +
                 "' \u2014 perch, session history, visibility rows. Irreversible.",
             {}}}},
      true);
  footer(f, rows[1], view::footer_line(m, "enter purge \u00b7 esc back"));
}

}  // namespace

// A mode without a case of its own would leave the canvas as it was passed in, so a new mode needs
// a line here as well as a painter.
void render_picker(const PickerModel& m, Canvas& f) {
  switch (m.mode) {
    case PickerMode::KindMenu: kind_menu(m, f); break;
    case PickerMode::ChooseAdapter:
      adapter_screen(m, f, "Choose your harness adapter for this endpoint:",
                     "\u2191\u2193 item \u00b7 enter confirm \u00b7 esc back");
      break;
    case PickerMode::EnterId: enter_id(m, f); break;
    case PickerMode::ChooseSubnet: choose_subnet(m, f); break;
    case PickerMode::Browse: browse(m, f); break;
    case PickerMode::Options: options_screen(m, f); break;
    case PickerMode::ChooseProject: choose_project(m, f); break;
    case PickerMode::ChooseSession: choose_session(m, f); break;
    case PickerMode::ChangeAdapter:
      adapter_screen(m, f, "Change harness adapter (applies to this endpoint):",
                     "\u2191\u2193 adapter \u00b7 enter apply + back to confirm \u00b7 esc cancel");
      break;
    case PickerMode::ConfirmPurge: confirm_purge(m, f); break;
  }
}

}  // namespace qel::cli::picker

namespace qel::cli::picker::view {

// Symbol and colour are looked up from the same status class, computed once, so they cannot
// disagree.
Span status_glyph(const PickerRow& row) {
  const StatusClass c = status_class(row);
  return Span{std::string(cli::status_glyph(c)), {class_colour(c), false, false}};
}

// The marker and the two spaces that replace it are equally wide, so a label does not shift
// sideways as the cursor passes over it.
ListItem choice_item(std::string_view label, bool selected) {
  if (selected) return ListItem{{Span{"\u276f ", kCyanBold}, Span{std::string(label), kCyanBold}}, {}};
  return ListItem{{Span{"  " + std::string(label), {}}}, {}};
}

void adapter_choice_items(const std::vector<AdapterChoice>& choices, std::size_t first, const PickerModel& m,
                          std::vector<ListItem>& out) {
  for (std::size_t i = first; i < choices.size(); ++i) {
    const auto& c = choices[i];
    std::string label = c.variant ? "\u2514\u2500 " + c.adapter + ":" + *c.variant : c.adapter;
    out.push_back(choice_item(label, i == m.adapter_cursor));
  }
}

std::vector<ListItem> adapter_items(const PickerModel& m) {
  std::vector<ListItem> out;
  if (m.adapter_choices.empty()) {
    out.push_back(plain_item("(no harness adapters registered \u2014 `qel adapter list`)"));
    return out;
  }
  // Starting at 0 keeps each item's position equal to its choice index, which adapter_screen
  // relies on when it passes adapter_cursor as the selection.
  adapter_choice_items(m.adapter_choices, 0, m, out);
  return out;
}

// Only the fork and shortcut labels depend on the model, as they show the current directory; the
// shortcut also shows the file name built from the selected row's adapter and id. None yields an
// empty label.
std::string action_label(const PickerModel& m, PickerOption o) {
  switch (o) {
    case PickerOption::AttachNow: return "Attach now";
    case PickerOption::StartNow: return "Start now";
    case PickerOption::ViewNow: return "View now (read-only)";
    case PickerOption::KickAndTake: return "Kick controller and take control";
    case PickerOption::ResumeFromHistory: return "Resume from history";
    case PickerOption::WakeNow: return "Wake now";
    case PickerOption::ChangeHarnessAdapter: return "Change harness adapter";
    case PickerOption::InstantiateLocally: return "Instantiate locally";
    case PickerOption::ForkHere: return "Fork endpoint here --> " + m.cwd;
    case PickerOption::ShortcutHere: {
      const PickerRow* sel = m.selected();
      std::string file = sel ? launcher_name(shortcut_basename(sel->adapter), sel->id) : "";
      return "Set shortcut here --> " + m.cwd + "/" + file;
    }
    case PickerOption::None: break;
  }
  return {};
}

// Draws nothing, not even the block, when no row is selected.
void confirm_header(const PickerModel& m, Canvas& f, Rect area) {
  const PickerRow* r = m.selected();
  if (!r) return;
  Rect inner = canvas::draw_block(f, area, "Confirm selection");
  std::string state;
  switch (r->liveness) {
    case Liveness::Online: state = r->unbound ? "unbound" : "online"; break;
    case Liveness::Suspended: state = "suspended"; break;
    case Liveness::Offline: state = "offline"; break;
  }
  std::string control;
  // Control is told for online rows only. For others the text stays empty but its line is still
  // drawn, so the adapter and project lines keep their places.
  if (r->liveness == Liveness::Online) {
    const std::string viewing = r->viewers > 0 ? " (+" + std::to_string(r->viewers) + " viewing)" : "";
    // The order matters: local control wins over a named controller, and a row that is held with
    // no controller named counts as local too. Controller "n2" with 2 viewers gives "controlled by
    // n2 (+2 viewing)"; viewers with nobody in control give "(+2 viewing)".
    if (r->controlled_locally || (!r->controller && r->held))
      control = "controlled locally" + viewing;
    else if (r->controller)
      control = "controlled by " + *r->controller + viewing;
    else if (r->viewers > 0)
      control = "(+" + std::to_string(r->viewers) + " viewing)";
  }
  canvas::draw_paragraph(f, inner,
                         {{Span{r->id, kBold}},
                          {status_glyph(*r), Span{" " + state + " \u2022 " + (r->local ? "LOCAL" : r->node_label), {}}},
                          {Span{control, {}}},
                          {Span{r->adapter, {}}},
                          {Span{"Project history: " + project_text(*r), {}}}},
                         false);
}

// A flash message takes the place of the hint for as long as the model holds one, so clearing it
// is up to whoever changes the model.
Line footer_line(const PickerModel& m, std::string_view hint) {
  if (m.flash) return {Span{*m.flash, {Colour::Yellow, false, false}}};
  return {Span{std::string(hint), kGrey}};
}

Line hint_line(std::string_view text) { return {Span{std::string(text), kGrey}}; }

}  // namespace qel::cli::picker::view
