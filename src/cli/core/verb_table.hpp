// A group of verbs, one file per verb, listed once: the group's record is a variant
// of its verbs' records in the order of its subcommands, and each verb declares, for
// its own record,
//   const argparse::Form<R>& verb_form(std::type_identity<R>);   its definition and reader
//   int verb_run(const R&, const Invocation&);                   its handler
// and, where reading needs more than the bound arguments (a group of its own),
//   qel::Result<R, ParseError> verb_read(std::type_identity<R>, Matches&);
// The definitions, the reader, the names and the handlers of the group all come from
// that one list; a verb without either function does not compile.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cli/args/argparse.hpp"
#include "platform/result.hpp"

namespace qel::cli {

// What a handler gets besides its record: the root's global switches.
struct Invocation {
  bool json = false;
};

template <class Rec>
const argparse::Form<Rec>& form_of() {
  return verb_form(std::type_identity<Rec>{});
}

// The subcommand definitions of a group, in the order of its record.
template <class Action>
std::vector<argparse::CmdDef> verb_defs() {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<argparse::CmdDef>{form_of<std::variant_alternative_t<I, Action>>().def...};
  }
  (std::make_index_sequence<std::variant_size_v<Action>>{});
}

// The verb name of a record.
template <class Action>
std::string_view verb_name(const Action& action) {
  return std::visit([](const auto& r) -> std::string_view { return form_of<std::decay_t<decltype(r)>>().def.name; },
                    action);
}

// Whether a word is one of a group's subcommand names.
template <class Action>
bool names_verb(std::string_view word) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((form_of<std::variant_alternative_t<I, Action>>().def.name == word) || ...);
  }
  (std::make_index_sequence<std::variant_size_v<Action>>{});
}

// Reads one verb's matches into its record: its own reader when it has one, else the
// bound arguments of its form.
template <class Rec>
qel::Result<Rec, argparse::ParseError> read_as(argparse::Matches& m) {
  if constexpr (requires { verb_read(std::type_identity<Rec>{}, m); }) {
    return verb_read(std::type_identity<Rec>{}, m);
  } else {
    return form_of<Rec>().read(m);
  }
}

// An optional group: its reader runs only when the chosen subcommand passes the
// group's name test; otherwise the group was used bare.
template <class T, class Test, class Read>
qel::Result<std::optional<T>, argparse::ParseError> optional_group(argparse::Matches& m, Test test, Read read) {
  const argparse::Matches* sub = m.subcommand();
  if (!sub || !test(sub->name())) return std::optional<T>{};
  auto v = read(m);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>{std::move(*v)};
}

// Reads matches of one verb (the chosen subcommand) by its name, compared whole.
template <class Action>
qel::Result<Action, argparse::ParseError> read_verb(argparse::Matches& sub) {
  qel::Result<Action, argparse::ParseError> out =
      std::unexpected(argparse::ParseError::invalid_subcommand(sub.name()));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto try_one = [&]<class Rec>(std::type_identity<Rec>) {
      const auto& f = form_of<Rec>();
      if (f.def.name != sub.name()) return false;
      auto r = read_as<Rec>(sub);
      if (r)
        out = Action(std::in_place_type<Rec>, std::move(*r));
      else
        out = std::unexpected(std::move(r.error()));
      return true;
    };
    (try_one(std::type_identity<std::variant_alternative_t<I, Action>>{}) || ...);
  }
  (std::make_index_sequence<std::variant_size_v<Action>>{});
  return out;
}

// Takes the chosen subcommand out of the group's matches and reads it.
template <class Action>
qel::Result<Action, argparse::ParseError> read_group(argparse::Matches& group) {
  std::unique_ptr<argparse::Matches> sub = group.take_subcommand();
  if (!sub) return std::unexpected(argparse::ParseError::missing_subcommand());
  return read_verb<Action>(*sub);
}

// Runs the handler of the chosen verb.
template <class Action>
int run_verb(const Action& action, const Invocation& inv) {
  return std::visit([&](const auto& r) { return verb_run(r, inv); }, action);
}

}  // namespace qel::cli
