// Keys on each screen: the way back, text entry, the filter, and the keys that
// choose actions.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/picker/picker_loop.hpp"

namespace qel::cli::picker {
namespace {

using Code = Key::Code;

Key k(Code c) { return Key{c, 0, false}; }
Key ch(char32_t c) { return Key{Code::Char, c, false}; }

PickerRow local(std::string id) {
  PickerRow r;
  r.id = std::move(id);
  r.group = "local";
  r.local = true;
  r.adapter = "claude";
  r.project_keys = {"p"};
  return r;
}

PickerModel start(std::vector<PickerRow> rows) {
  return PickerModel::make("p", {{"claude", std::nullopt, 0}}, std::move(rows), std::nullopt, std::nullopt, {});
}

TEST(PickerKeys, BackStepsThroughTheScreensAndLeavesFromTheKindMenu) {
  auto m = start({local("a")});
  struct Step {
    PickerMode from, to;
  };
  for (auto [from, to] : std::vector<Step>{{PickerMode::Options, PickerMode::Browse},
                                           {PickerMode::ChooseSession, PickerMode::Options},
                                           {PickerMode::ConfirmPurge, PickerMode::Browse},
                                           {PickerMode::ChooseSubnet, PickerMode::EnterId},
                                           {PickerMode::ChooseAdapter, PickerMode::KindMenu},
                                           {PickerMode::Browse, PickerMode::KindMenu}}) {
    m.mode = from;
    EXPECT_FALSE(handle_key(m, k(Code::Esc)));
    EXPECT_EQ(m.mode, to);
    m.mode = from;
    EXPECT_FALSE(handle_key(m, k(Code::Backspace)));
    EXPECT_EQ(m.mode, to);
  }
  m.mode = PickerMode::KindMenu;
  auto q = handle_key(m, k(Code::Backspace));
  ASSERT_TRUE(q);
  EXPECT_TRUE(std::holds_alternative<action::Quit>(*q));
  // Backspace on an empty id erases nothing and does not go back.
  m.mode = PickerMode::EnterId;
  m.id_input.clear();
  EXPECT_FALSE(handle_key(m, k(Code::Backspace)));
  EXPECT_EQ(m.mode, PickerMode::EnterId);
}

// The screen the picker opened on is left by back, whichever it is; once the kind menu
// has been shown, back walks to it as from any other screen.
TEST(PickerKeys, BackFromTheOpeningScreenLeavesThePicker) {
  struct Case {
    std::vector<PickerRow> rows;
    PickerMode opens_on;
  };
  for (const auto& c : std::vector<Case>{{{local("a")}, PickerMode::Browse}, {{}, PickerMode::ChooseAdapter}}) {
    for (Code back : {Code::Esc, Code::Backspace}) {
      auto m = start(c.rows);
      ASSERT_EQ(m.mode, c.opens_on);
      auto q = handle_key(m, k(back));
      ASSERT_TRUE(q) << static_cast<int>(c.opens_on);
      EXPECT_TRUE(std::holds_alternative<action::Quit>(*q));
    }
  }
  // A step forward and back again still leaves from the opening screen.
  auto m = start({local("a")});
  m.category = Category::ThisNode;
  ASSERT_FALSE(handle_key(m, k(Code::Enter)));
  ASSERT_EQ(m.mode, PickerMode::Options);
  ASSERT_FALSE(handle_key(m, k(Code::Esc)));
  ASSERT_EQ(m.mode, PickerMode::Browse);
  auto q = handle_key(m, k(Code::Esc));
  ASSERT_TRUE(q);
  EXPECT_TRUE(std::holds_alternative<action::Quit>(*q));
  // The wizard opened from the list backs out to the list, and back from the list
  // leaves; the wizard opened from a row's options backs out to them.
  for (Code back : {Code::Esc, Code::Backspace}) {
    m = start({local("a")});
    ASSERT_FALSE(handle_key(m, ch(U'n')));
    ASSERT_EQ(m.mode, PickerMode::ChooseAdapter);
    ASSERT_FALSE(handle_key(m, k(back)));
    ASSERT_EQ(m.mode, PickerMode::Browse);
    q = handle_key(m, k(back));
    ASSERT_TRUE(q);
    EXPECT_TRUE(std::holds_alternative<action::Quit>(*q));
  }
  m = start({local("a")});
  m.mode = PickerMode::Options;
  m.begin_new(true);
  ASSERT_EQ(m.mode, PickerMode::ChooseAdapter);
  ASSERT_FALSE(handle_key(m, k(Code::Esc)));
  EXPECT_EQ(m.mode, PickerMode::Options);
  // From the kind menu's first entry, back returns to the kind menu.
  m.mode = PickerMode::KindMenu;
  m.kind_cursor = 0;
  ASSERT_FALSE(handle_key(m, k(Code::Enter)));
  ASSERT_EQ(m.mode, PickerMode::ChooseAdapter);
  ASSERT_FALSE(handle_key(m, k(Code::Esc)));
  EXPECT_EQ(m.mode, PickerMode::KindMenu);
}

// "Fork endpoint here" goes straight to the id of the copy, and back to the options.
TEST(PickerKeys, ForkHereTakesTheNewIdAndGoesBackToTheOptions) {
  auto m = start({local("a")});
  m.category = Category::ThisNode;
  ASSERT_FALSE(handle_key(m, k(Code::Enter)));
  ASSERT_EQ(m.mode, PickerMode::Options);
  const auto opts = m.options();
  m.option_cursor = static_cast<std::size_t>(std::find(opts.begin(), opts.end(), PickerOption::ForkHere) - opts.begin());
  EXPECT_FALSE(handle_key(m, k(Code::Enter)));
  EXPECT_EQ(m.mode, PickerMode::EnterId);
  ASSERT_TRUE(m.fork_source);
  EXPECT_EQ(m.fork_source->id, "a");
  EXPECT_FALSE(handle_key(m, k(Code::Esc)));
  EXPECT_EQ(m.mode, PickerMode::Options);
  EXPECT_FALSE(m.fork_source);
}

TEST(PickerKeys, FilterEditingTakesCharactersAndEndsWithoutLosingTheFilter) {
  auto m = start({local("alpha"), local("beta")});
  handle_key(m, ch(U'/'));
  ASSERT_TRUE(m.filter_editing);
  handle_key(m, ch(U'x'));  // typed, not a purge request
  handle_key(m, ch(U'n'));  // typed, not a new endpoint
  EXPECT_EQ(m.filter, "xn");
  EXPECT_EQ(m.mode, PickerMode::Browse);
  handle_key(m, k(Code::Backspace));
  handle_key(m, k(Code::Backspace));
  handle_key(m, ch(U'b'));
  handle_key(m, k(Code::Esc));
  EXPECT_FALSE(m.filter_editing);
  EXPECT_EQ(m.filter, "b");
  EXPECT_EQ(m.mode, PickerMode::Browse);
  ASSERT_NE(m.selected(), nullptr);
  EXPECT_EQ(m.selected()->id, "beta");
  // A control key counts as its letter: Ctrl+N opens the wizard.
  handle_key(m, Key{Code::Char, U'n', true});
  EXPECT_EQ(m.mode, PickerMode::ChooseAdapter);
}

TEST(PickerKeys, WizardFromTheKindMenuToALaunch) {
  auto m = start({local("a")});
  m.mode = PickerMode::KindMenu;
  handle_key(m, k(Code::Down));
  handle_key(m, k(Code::Down));
  EXPECT_EQ(m.kind_cursor, 1u);
  handle_key(m, k(Code::Up));
  handle_key(m, k(Code::Enter));
  EXPECT_EQ(m.mode, PickerMode::ChooseAdapter);
  handle_key(m, k(Code::Enter));
  EXPECT_EQ(m.mode, PickerMode::EnterId);
  EXPECT_FALSE(handle_key(m, k(Code::Enter)));  // empty id: nothing
  for (char32_t c : std::u32string(U"new-1")) handle_key(m, ch(c));
  auto a = handle_key(m, k(Code::Enter));
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<action::Launch>(*a).endpoint_id, "new-1");
}

TEST(PickerKeys, OptionsEnterStartsAndQuickKeysNeedAStart) {
  auto m = start({local("a")});
  handle_key(m, k(Code::Enter));
  ASSERT_EQ(m.mode, PickerMode::Options);
  auto h = handle_key(m, ch(U'h'));
  ASSERT_TRUE(h);
  EXPECT_EQ(std::get<action::Launch>(*h).launch_mode, LaunchMode::Headless);
  auto s = handle_key(m, ch(U's'));
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<action::Shortcut>(*s), (action::Shortcut{"claude", "a"}));
  auto e = handle_key(m, k(Code::Enter));
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<action::Launch>(*e).launch_mode, LaunchMode::Attached);
  handle_key(m, k(Code::Down));  // ChangeHarnessAdapter: no quick keys there
  EXPECT_FALSE(handle_key(m, ch(U'h')));
  EXPECT_FALSE(handle_key(m, k(Code::Enter)));
  EXPECT_EQ(m.mode, PickerMode::ChangeAdapter);
}

TEST(PickerKeys, CtrlCQuitsFromEveryScreenAndAnyOtherKeyClearsTheFlash) {
  const Key ctrl_c{Code::Char, U'c', true};
  for (int mode = 0; mode <= 9; ++mode) {
    for (bool editing : {false, true}) {
      auto m = start({local("a")});
      m.mode = static_cast<PickerMode>(mode);
      m.filter_editing = editing;
      auto a = key_press(m, ctrl_c);
      ASSERT_TRUE(a) << mode;
      EXPECT_TRUE(std::holds_alternative<action::Quit>(*a)) << mode;
    }
  }
  auto m = start({local("a")});
  m.flash = "! refused";
  EXPECT_FALSE(key_press(m, k(Code::Other)));  // a key that does nothing
  EXPECT_FALSE(m.flash);
  m.mode = PickerMode::EnterId;
  key_press(m, ch(U'c'));  // a plain 'c' is typed
  EXPECT_EQ(m.id_input, "c");
}

TEST(PickerKeys, ControlCharactersReadAsControlLetters) {
  EXPECT_EQ(key_from_char(3).ch, U'c');
  EXPECT_TRUE(key_from_char(3).ctrl);
  EXPECT_EQ(key_from_char(13).code, Code::Enter);
  EXPECT_EQ(key_from_char(127).code, Code::Backspace);
  EXPECT_EQ(key_from_char(27).code, Code::Esc);
  EXPECT_EQ(key_from_char(U'X').ch, U'X');
  EXPECT_FALSE(key_from_char(U'X').ctrl);
}

}  // namespace
}  // namespace qel::cli::picker
