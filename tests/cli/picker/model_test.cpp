// The picker model: visible list per category with sort and filter, cursors, the id
// wizard, option lists and the actions they give, project choices, purge rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/picker/picker_model.hpp"

namespace qel::cli::picker {
namespace {

// The defaults put the row in project "proj", the one browse() opens on, so a test sees it under
// Category::Project at once. Passing other keys drops it from that list, while ThisNode still
// shows it.
PickerRow local_row(std::string id, Liveness l = Liveness::Offline, std::vector<std::string> keys = {"proj"}) {
  PickerRow r;
  r.id = std::move(id);
  r.group = "local";
  r.node_label = "LOCAL";
  r.adapter = "claude";
  r.local = true;
  r.liveness = l;
  r.project_keys = std::move(keys);
  return r;
}

// The node id is "ab" plus the group, so a row of group "n" lives on node "abn", the value the
// wake and fork tests expect. No project keys are set.
PickerRow remote_row(std::string id, std::string group, Liveness l = Liveness::Online) {
  PickerRow r;
  r.id = std::move(id);
  r.group = std::move(group);
  r.node_label = r.group;
  r.node_id = "ab" + r.group;
  r.adapter = "codex";
  r.liveness = l;
  return r;
}

// visible() yields positions in m.rows, not rows, so the ids come back in display order, after
// category, filter and sort.
std::vector<std::string> visible_ids(const PickerModel& m) {
  std::vector<std::string> out;
  for (auto i : m.visible()) out.push_back(m.rows[i].id);
  return out;
}

// Tests refer to these adapters by position: 0 is "claude", 1 is "claude:fast", 2 is "codex". The
// directory is no argument of make(), so it is set afterwards; the fork and project tests depend
// on "/work/here".
PickerModel browse(std::vector<PickerRow> rows, std::vector<std::string> subnets = {}) {
  std::vector<AdapterChoice> choices{{"claude", std::nullopt, 0}, {"claude", "fast", 1}, {"codex", std::nullopt, 0}};
  auto m = PickerModel::make("proj", choices, std::move(rows), std::nullopt, std::nullopt, std::move(subnets));
  m.cwd = "/work/here";
  return m;
}

TEST(PickerModel, OpensOnBrowseWithRowsAndOnTheAdapterChoiceOtherwise) {
  EXPECT_EQ(browse({local_row("a")}).mode, PickerMode::Browse);
  EXPECT_EQ(browse({}).mode, PickerMode::ChooseAdapter);
  std::vector<AdapterChoice> choices{{"claude", std::nullopt, 0}, {"claude", "fast", 1}, {"codex", std::nullopt, 0}};
  struct Case {
    std::optional<std::string> preferred;
    std::size_t cursor;
  };
  // A preference is matched against the whole label, profile included, so "claude" lands on 0 and
  // not on the "fast" entry. An unknown one falls back to 0. Each case opens on the adapter choice
  // although there is a row to browse.
  for (const auto& c : std::vector<Case>{{"claude:fast", 1}, {"codex", 2}, {"claude", 0}, {"nope", 0}}) {
    auto m = PickerModel::make("k", choices, {local_row("a")}, c.preferred, std::nullopt, {});
    EXPECT_EQ(m.adapter_cursor, c.cursor) << *c.preferred;
    EXPECT_EQ(m.mode, PickerMode::ChooseAdapter);
  }
}

TEST(PickerModel, CategoriesSortByGroupThenIdAndTheFilterRanksMatches) {
  // The rows go in unsorted, so the lists below can only come out right through the model's own
  // ordering. "alpha" belongs to another project and is missing from the first list.
  auto m = browse({local_row("zeta"), local_row("alpha", Liveness::Offline, {"other"}), local_row("beta"),
                   remote_row("web", "node-b"), remote_row("api", "node-a"), remote_row("api", "node-b")});
  EXPECT_EQ(visible_ids(m), (std::vector<std::string>{"beta", "zeta"}));  // project: local rows of "proj"
  m.category = next_category(m.category);
  EXPECT_EQ(visible_ids(m), (std::vector<std::string>{"alpha", "beta", "zeta"}));
  m.category = next_category(m.category);
  EXPECT_EQ(visible_ids(m), (std::vector<std::string>{"api", "api", "web"}));  // node-a, then node-b
  m.filter_push(U'a');
  m.filter_push(U'p');
  EXPECT_EQ(visible_ids(m), (std::vector<std::string>{"api", "api"}));  // the same id on two nodes, each once
  // Blanks hold no atom, so this filter keeps every row and the sorted list returns, "web"
  // included.
  m.filter = "   ";
  EXPECT_EQ(visible_ids(m), (std::vector<std::string>{"api", "api", "web"}));
  // Project is the first category, so stepping back from it wraps round to the last.
  EXPECT_EQ(previous_category(Category::Project), Category::Subnets);
}

TEST(PickerModel, MovesClampAndTextEditsResetTheListCursor) {
  auto m = browse({local_row("a"), local_row("b"), local_row("c")});
  m.move_list(-1);
  EXPECT_EQ(m.list_cursor, 0u);
  // Three steps over three rows: 0 to 1, 1 to 2, then the cursor stays at 2, the last row.
  m.move_list(1);
  m.move_list(1);
  m.move_list(1);
  EXPECT_EQ(m.list_cursor, 2u);
  m.filter_pop();  // even on an empty filter
  EXPECT_EQ(m.list_cursor, 0u);
  m.category = Category::Subnets;
  // No row is remote, so this list is empty. The cursor is unsigned, and a limit of size minus one
  // would wrap here; it has to stay at 0.
  m.move_list(1);
  EXPECT_EQ(m.list_cursor, 0u);
  m.move_option(5);
  EXPECT_EQ(m.option_cursor, 0u);
}

TEST(PickerModel, IdWizardValidatesAndLaunchesWithAnAnchorOnlyWithTwoSubnets) {
  auto m = browse({local_row("a")}, {"home"});
  m.begin_new(false);
  EXPECT_EQ(m.mode, PickerMode::ChooseAdapter);
  // The empty id is judged as soon as the wizard opens, so the error is there before any key, and
  // confirm_id() gives no action while it stands.
  EXPECT_EQ(m.id_error, "endpoint id must not be empty");
  EXPECT_FALSE(m.confirm_id());
  for (char32_t c : std::u32string(U"engine-room")) m.id_push(c);
  ASSERT_TRUE(m.id_error.has_value());
  EXPECT_FALSE(m.confirm_id());
  // Five pops take "-room" off and leave "engine". Each edit judges the id again: the colon brings
  // an error and removing it clears the error.
  for (int i = 0; i < 5; ++i) m.id_pop();
  m.id_push(U':');
  EXPECT_NE(m.id_error->find("disallowed character"), std::string::npos);
  m.id_pop();
  EXPECT_FALSE(m.id_error.has_value());
  m.adapter_cursor = 1;
  auto a = m.confirm_id();
  ASSERT_TRUE(a);
  // The anchor is left at its default in the expected launch: with a single subnet there is
  // nothing to choose, so none is passed on.
  action::Launch want;
  want.adapter = "claude:fast";
  want.endpoint_id = "engine";
  want.launch_mode = LaunchMode::Attached;
  EXPECT_EQ(std::get<action::Launch>(*a), want);

  auto two = browse({local_row("a")}, {"home", "work"});
  two.begin_new(false);
  two.id_push(U'n');
  // The id is valid, yet no action comes back: with two subnets confirm_id() moves to the subnet
  // screen, and create_action() then builds the launch from the cursor there.
  EXPECT_FALSE(two.confirm_id());
  EXPECT_EQ(two.mode, PickerMode::ChooseSubnet);
  two.subnet_cursor = 1;
  auto l = two.create_action();
  ASSERT_TRUE(l);
  EXPECT_EQ(std::get<action::Launch>(*l).anchor_subnet, "work");
}

TEST(PickerModel, OptionListsAndTheirActionsFollowTheRowsState) {
  auto offline = local_row("o");
  offline.sessions.push_back({"s1", "", "", "", std::nullopt, std::nullopt});
  auto controlled = remote_row("c", "n");
  controlled.controller = "laptop (abcd1234\u2026)";
  using O = PickerOption;
  struct Case {
    PickerRow row;
    std::vector<O> options;
  };
  // The first entry depends on state: start for an offline local row, attach for a free remote
  // one, wake for a suspended one. A controller removes attach and adds the kick. A recorded
  // session is what lets the first row offer resume.
  const std::vector<Case> cases{
      {offline, {O::StartNow, O::ResumeFromHistory, O::ChangeHarnessAdapter, O::ForkHere, O::ShortcutHere}},
      {remote_row("r", "n"), {O::AttachNow, O::ViewNow, O::InstantiateLocally, O::ForkHere, O::ShortcutHere}},
      {controlled, {O::ViewNow, O::KickAndTake, O::InstantiateLocally, O::ForkHere, O::ShortcutHere}},
      {remote_row("s", "n", Liveness::Suspended), {O::WakeNow, O::InstantiateLocally, O::ForkHere, O::ShortcutHere}},
  };
  for (const auto& c : cases) {
    auto m = browse({c.row});
    // Options belong to the selected row, and a remote row is not listed under Project, where
    // browse() opens, so the category has to fit the row first.
    m.category = c.row.local ? Category::ThisNode : Category::Subnets;
    EXPECT_EQ(m.options(), c.options) << c.row.id;
  }

  auto m = browse({remote_row("r", "n")});
  m.category = Category::Subnets;
  EXPECT_EQ(std::get<action::Attach>(*m.option_action()), (action::Attach{"r", AttachMode::Control}));
  m.option_cursor = 1;
  EXPECT_EQ(std::get<action::Attach>(*m.option_action()), (action::Attach{"r", AttachMode::ViewOnly}));
  m.option_cursor = 2;  // InstantiateLocally switches screens in the loop
  EXPECT_FALSE(m.option_action());
  // A cursor past the five options reads as None instead of indexing beyond the list.
  m.option_cursor = 99;
  EXPECT_EQ(m.option_at_cursor(), PickerOption::None);

  auto s = browse({remote_row("s", "n", Liveness::Suspended)});
  s.category = Category::Subnets;
  EXPECT_EQ(std::get<action::Wake>(*s.option_action()), (action::Wake{"s", "abn"}));
}

// "Fork endpoint here" asks only for the new id and copies the selected endpoint into
// it, in this directory; a remote source is named with its node.
TEST(PickerModel, ForkHereCopiesTheSelectedEndpointUnderANewId) {
  struct Case {
    PickerRow row;
    std::vector<std::string> subnets;
    std::size_t subnet_cursor;
    action::Fork want;
  };
  // A fork names its subnet even when there is only one ("home"), unlike a plain launch. The
  // remote source is written id@node, "far@abn", and the last flag tells whether the source is
  // local.
  const std::vector<Case> cases{
      {local_row("src"), {"home"}, 0, {"src", "copy", "home", "claude", "/work/here", true}},
      {remote_row("far", "n"), {"home", "work"}, 1, {"far@abn", "copy", "work", "codex", "/work/here", false}},
  };
  for (const auto& c : cases) {
    auto m = browse({c.row}, c.subnets);
    m.category = c.row.local ? Category::ThisNode : Category::Subnets;
    m.begin_fork();
    EXPECT_EQ(m.mode, PickerMode::EnterId) << c.row.id;
    EXPECT_EQ(m.id_error, "endpoint id must not be empty");
    EXPECT_FALSE(m.confirm_id());
    for (char32_t ch : std::u32string(U"copy")) m.id_push(ch);
    auto a = m.confirm_id();
    // Only the second case has two subnets, so it passes through the subnet screen, where cursor 1
    // picks "work".
    if (c.subnets.size() > 1) {
      EXPECT_FALSE(a);
      EXPECT_EQ(m.mode, PickerMode::ChooseSubnet);
      m.subnet_cursor = c.subnet_cursor;
      a = m.create_action();
    }
    ASSERT_TRUE(a) << c.row.id;
    EXPECT_EQ(std::get<action::Fork>(*a), c.want) << c.row.id;
  }
  // Without a selected row nothing starts; a new endpoint after a fork is a plain one again.
  auto none = browse({});
  none.begin_fork();
  EXPECT_FALSE(none.fork_source);
  auto m = browse({local_row("src")}, {"home"});
  m.category = Category::ThisNode;
  m.begin_fork();
  // Starting a plain endpoint has to drop the fork source left by begin_fork(); otherwise
  // confirm_id() would still build a Fork.
  m.begin_new(false);
  m.id_push(U'n');
  ASSERT_TRUE(m.confirm_id());
  EXPECT_TRUE(std::holds_alternative<action::Launch>(*m.confirm_id()));
}

// An id another node's endpoint already has is allowed, with a note that the bare name
// will mean the local one from then on.
TEST(PickerModel, AnIdAnotherNodeHoldsCarriesANote) {
  auto far = remote_row("beta", "nodeB (ab12cd34\u2026)");
  // The note's address uses the first eight characters of the node id, hence the eight b's, while
  // the node's label is quoted in full.
  far.node_id = std::string(64, 'b');
  auto m = browse({far, local_row("mine")});
  m.category = Category::Subnets;
  // With true, the wizard takes the selected row's id as its input and judges it at once, so the
  // note is there before any key is pressed.
  m.begin_new(true);
  EXPECT_EQ(m.id_input, "beta");
  EXPECT_FALSE(m.id_error);
  ASSERT_TRUE(m.id_note);
  EXPECT_EQ(*m.id_note, "'beta' is also an endpoint on nodeB (ab12cd34\u2026): once one exists here, a bare 'beta' on "
                        "this node means this node's one; reach the other as beta@bbbbbbbb");
  m.adapter_cursor = 0;
  EXPECT_TRUE(m.confirm_id());  // a note, not a refusal
  // "betas" shows that the whole id must match, not just its beginning; "mine" is held by a local
  // row, which earns no note. Writing id_input directly skips the check that id_push() makes, so
  // validate_id() is called by hand.
  for (const char* id : {"betas", "mine"}) {
    m.id_input = id;
    m.validate_id();
    EXPECT_FALSE(m.id_note) << id;
  }
}

TEST(PickerModel, StartNeedsAProjectChoiceOnlyForProjectsElsewhere) {
  auto here = local_row("h");
  here.projects = {{"proj", "/work/here", "here"}};
  auto m = browse({here});
  m.mode = PickerMode::Options;
  EXPECT_TRUE(m.quick_keys_allowed());
  // begin_start() returns true when a project must be chosen first. Here the only project is the
  // current directory, so the start goes ahead and no launch directory is set.
  EXPECT_FALSE(m.begin_start());
  auto launch = std::get<action::Launch>(*m.option_action());
  EXPECT_FALSE(launch.launch_cwd);

  auto away = local_row("w");
  away.projects = {{"proj", "/src/api", "api"}};
  auto n = browse({away});
  n.mode = PickerMode::Options;
  // The quick keys start at once and would skip the project choice, so they are off while one is
  // needed.
  EXPECT_FALSE(n.quick_keys_allowed());
  EXPECT_TRUE(n.begin_start());
  EXPECT_EQ(n.mode, PickerMode::ChooseProject);
  using P = std::pair<std::string, std::string>;
  // The row's own projects come first and the current directory last, labelled by its final
  // component. Moving by 1 therefore selects "/work/here".
  EXPECT_EQ(n.project_choices(), (std::vector<P>{{"api", "/src/api"}, {"CURRENT DIR --> here", "/work/here"}}));
  n.move_project(1);
  auto l = std::get<action::Launch>(*n.project_start_action(true));
  EXPECT_EQ(l.launch_cwd, "/work/here");
  EXPECT_EQ(l.launch_mode, LaunchMode::Headless);
}

TEST(PickerModel, ResumeCarriesTheSessionsAdapterWhenItRecordedOne) {
  auto r = local_row("r");
  // The first session recorded a directory and an adapter, the second neither, so the second falls
  // back to the row's own "claude" and leaves session_adapter unset.
  r.sessions = {{"s-new", "", "", "", "/w", "codex:fast"}, {"s-old", "", "", "", std::nullopt, std::nullopt}};
  auto m = browse({r});
  auto a = std::get<action::Launch>(*m.resume_action(false));
  EXPECT_EQ(a.adapter, "codex:fast");
  EXPECT_EQ(a.session_adapter, "codex:fast");
  EXPECT_EQ(a.resume_session, "s-new");
  EXPECT_EQ(a.launch_cwd, "/w");
  m.move_session(1);
  auto b = std::get<action::Launch>(*m.resume_action(true));
  EXPECT_EQ(b.adapter, "claude");
  EXPECT_FALSE(b.session_adapter);
  EXPECT_EQ(b.launch_mode, LaunchMode::Headless);
}

TEST(PickerModel, PurgeIsRefusedForRemoteAndOnlineRowsAndRemovesEveryRowOfTheId) {
  auto m = browse({local_row("live", Liveness::Online), local_row("old"), remote_row("old", "n")});
  m.category = Category::ThisNode;
  // The cursor is on "live", which is online: the request only sets the flash and the screen stays
  // the same.
  m.request_purge();
  EXPECT_EQ(m.flash, "! purge: offline only \u2014 stop it first");
  EXPECT_EQ(m.mode, PickerMode::Browse);
  m.move_list(1);
  m.flash.reset();
  m.request_purge();
  EXPECT_EQ(m.mode, PickerMode::ConfirmPurge);
  EXPECT_EQ(std::get<action::Purge>(*m.purge_action()).endpoint_id, "old");
  // Both rows named "old" go, the remote one too, leaving one of three. The cursor stood at 1 and
  // has to come back to 0 to stay inside the list.
  m.purged("old");
  EXPECT_EQ(m.rows.size(), 1u);
  EXPECT_EQ(m.list_cursor, 0u);

  auto r = browse({remote_row("x", "n")});
  r.category = Category::Subnets;
  // This row is remote and also online, so both refusals would apply; the one about local
  // endpoints is reported.
  r.request_purge();
  EXPECT_EQ(r.flash, "! purge: local endpoints only (node-local records)");
}

TEST(PickerModel, ChangeAdapterStartsAtTheRowsAdapterAndAppliesTheChoiceLabel) {
  auto row = local_row("a");
  row.adapter = "claude:fast";
  auto m = browse({row});
  m.begin_change_adapter();
  EXPECT_EQ(m.adapter_cursor, 1u);
  m.adapter_cursor = 2;
  // The action only carries the request. adapter_changed() is the step that writes the new label
  // into the row and returns to the options.
  EXPECT_EQ(std::get<action::SetAdapter>(*m.set_adapter_action()), (action::SetAdapter{"a", "codex"}));
  m.adapter_changed("codex");
  EXPECT_EQ(m.rows[0].adapter, "codex");
  EXPECT_EQ(m.mode, PickerMode::Options);
}

}  // namespace
}  // namespace qel::cli::picker
