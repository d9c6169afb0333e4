// The command-line parser: commands and arguments are declared as tables (`CmdDef`,
// `ArgDef`), matched against the argument words, and handed out as `Matches` from
// which each command's field set is taken by argument id. The same tables drive the
// help and usage texts (helpfmt.hpp).
//
// Matching rules, in short:
// - words are read left to right; "--" ends options (every later word is a value);
//   a lone "-" is a value; any other word of two or more characters that starts with
//   '-' is an option (negative numbers included); -h, -V and the few arguments that
//   declare a letter have short forms, given alone (`-c`, not `-cx`);
// - `--opt v` and `--opt=v`; a single-valued option or a switch given twice is an
//   error, so is a value given to a switch; repeatable options may carry a delimiter;
// - a word equal to a subcommand name (or visible alias) is that subcommand wherever
//   it stands, unless it is an option's value or comes after "--"; `help` is a
//   subcommand of every command that has subcommands;
// - a multi-value positional keeps collecting across options; a rest positional
//   swallows every word after its first one, dashed words included;
// - after the scan, per command: conflicts, requires, required, required-unless;
//   then defaults, which go through the argument's value parser.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/args/duration.hpp"
#include "platform/result.hpp"

namespace qel::cli::argparse {

enum class ArgKind : std::uint8_t {
  Flag,    // a switch: false unless given, takes no value
  Single,  // one value
  Multi,   // an option that may repeat, or a positional that takes one or more words
  Rest,    // a positional that takes every word from its first one to the end
};

// What a value parser produced. Flags hold bool.
using Value = std::variant<bool, std::string, std::filesystem::path, std::uint64_t, DurationValue>;

enum class ValueType : std::uint8_t { Bool, Text, Path, U64, Duration };

struct ValueError {
  enum class Kind : std::uint8_t {
    Invalid,  // "invalid value '<v>' for '<arg>': <message>"
    Utf8,     // "invalid UTF-8 was detected in one or more arguments"
    Empty,    // "a value is required for '<arg>' but none was supplied"
  };
  Kind kind = Kind::Invalid;
  std::string message;
};

struct ValueParser {
  ValueType type = ValueType::Text;
  qel::Result<Value, ValueError> (*parse)(std::string_view raw) = nullptr;
};

// Text: any valid UTF-8. Path: any bytes but the empty word. U64: decimal digits with
// an optional '+'. Duration: the ring timeout parser. U32 and U16: as U64, bounded to
// their width (they hold U64 values, so fields take them with take_u64).
extern const ValueParser text_parser;
extern const ValueParser path_parser;
extern const ValueParser u64_parser;
extern const ValueParser duration_parser;
extern const ValueParser u32_parser;
extern const ValueParser u16_parser;

struct ArgDef {
  std::string id;             // snake_case; the field name
  std::string long_name;      // without "--"; empty for positionals (filled from the id)
  std::string value_name;     // empty: the id in upper case
  int position = 0;           // 1-based for positionals, 0 for options
  ArgKind kind = ArgKind::Single;
  ValueParser parser = text_parser;
  std::optional<std::string> default_value;
  std::vector<std::string> possible_values;  // text values: one of these words, exactly
  bool required = false;
  std::vector<std::string> required_unless_any;
  std::vector<std::string> conflicts;
  std::vector<std::string> requires_;
  bool hidden = false;
  std::vector<std::string> hidden_aliases;  // further long names, never shown
  char short_name = 0;                      // a one-letter form (`-c`), for the few that have one
  char delimiter = 0;                       // repeatable options: split each value at it
  bool global = false;                      // accepted at every level below, unless shadowed
  std::string help;                         // short help
  std::string long_help;                    // empty: same as help

  // Out of line: the tables of every record copy and drop definitions, and one
  // compiled body serves them all.
  ArgDef();
  ArgDef(const ArgDef&);
  ArgDef(ArgDef&&) noexcept;
  ArgDef& operator=(const ArgDef&);
  ArgDef& operator=(ArgDef&&) noexcept;
  ~ArgDef();

  bool is_positional() const { return position > 0; }
  bool takes_value() const { return kind != ArgKind::Flag; }
};

enum class SubMode : std::uint8_t {
  None,      // no subcommand
  Optional,  // usable bare or with one subcommand
  Required,  // needs one; given with no arguments at all, it shows its help
};

struct CmdDef {
  std::string name;
  std::vector<std::string> aliases;  // visible aliases
  bool hidden = false;
  SubMode sub_mode = SubMode::None;
  bool args_conflict_with_subcommands = false;
  std::string help;        // short help (one line)
  std::string long_help;   // empty: same as help
  std::string after_help;  // shown after the options
  std::vector<ArgDef> args;
  std::vector<CmdDef> subs;
  std::string version;        // root only: adds -V/--version
  std::string help_template;  // root only: its own layout (helpfmt.hpp)

  CmdDef();
  CmdDef(const CmdDef&);
  CmdDef(CmdDef&&) noexcept;
  CmdDef& operator=(const CmdDef&);
  CmdDef& operator=(CmdDef&&) noexcept;
  ~CmdDef();

  const ArgDef* find_arg(std::string_view id) const;
  ArgDef* find_arg(std::string_view id);
  // By name or visible alias; `help` is not a declared subcommand.
  const CmdDef* find_sub(std::string_view name) const;
  CmdDef* find_sub(std::string_view name);
  // A path of names below this command ("access", "allow"); null when absent.
  CmdDef* find_path(std::span<const std::string_view> names);
  CmdDef& add_sub(CmdDef sub);
  ArgDef& add_arg(ArgDef arg);
};

// Fills long names (the id in kebab-case) and value names (the id in upper case)
// where a table left them empty, throughout the tree.
void finalize(CmdDef& root);

// The chain of commands from the root to the one a result or an error concerns.
using CmdPath = std::vector<const CmdDef*>;

enum class ErrorKind : std::uint8_t {
  DisplayHelp,
  DisplayHelpOnMissingArgumentOrSubcommand,
  DisplayVersion,
  UnknownArgument,
  InvalidSubcommand,
  InvalidValue,
  InvalidUtf8,
  EmptyValue,
  NoValue,
  UnexpectedValue,
  ArgumentUsedMultiple,
  ArgumentConflict,
  MissingRequiredArgument,
  MissingSubcommand,
};

struct ParseError {
  ErrorKind kind = ErrorKind::UnknownArgument;
  std::string message;  // the error text (not used by the display kinds)
  CmdPath path;         // where it happened; may be empty for conversion errors
  bool long_help = false;

  bool is_display() const {
    return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand ||
           kind == ErrorKind::DisplayVersion;
  }
  // The conversion guards of the group parsers.
  static ParseError missing_subcommand();
  static ParseError invalid_subcommand(std::string_view name);
  static ParseError missing_argument(std::string_view id);
};

struct ArgValues {
  const ArgDef* def = nullptr;
  std::vector<Value> values;
  bool explicit_ = false;  // given on the command line (not a default)
  std::size_t first_index = 0;
};

// The matches of one command: its arguments by id and at most one chosen subcommand.
// Taking a value consumes it. Reading an argument as a type other than the one its
// definition declares is an internal failure (a definition and its reader disagree).
class Matches {
 public:
  Matches() = default;
  explicit Matches(const CmdDef* def) : def_(def) {}

  const CmdDef* def() const { return def_; }
  std::string_view name() const;

  // Whether the argument was given on the command line.
  bool given(std::string_view id) const;
  // Whether any argument of this command was given on the command line.
  bool any_given() const;

  qel::Result<std::string, ParseError> take_text(std::string_view id);
  std::optional<std::string> take_opt_text(std::string_view id);
  std::vector<std::string> take_texts(std::string_view id);
  qel::Result<bool, ParseError> take_flag(std::string_view id);
  qel::Result<std::filesystem::path, ParseError> take_path(std::string_view id);
  std::optional<std::filesystem::path> take_opt_path(std::string_view id);
  std::vector<std::filesystem::path> take_paths(std::string_view id);
  qel::Result<std::uint64_t, ParseError> take_u64(std::string_view id);
  std::optional<std::uint64_t> take_opt_u64(std::string_view id);
  qel::Result<DurationValue, ParseError> take_duration(std::string_view id);

  // The chosen subcommand, or null.
  Matches* subcommand() { return sub_.get(); }
  const Matches* subcommand() const { return sub_.get(); }
  std::unique_ptr<Matches> take_subcommand() { return std::move(sub_); }

  // Parser side.
  ArgValues& slot(const ArgDef& def);
  void set_subcommand(std::unique_ptr<Matches> m) { sub_ = std::move(m); }
  const std::map<std::string, ArgValues, std::less<>>& args() const { return args_; }

 private:
  std::vector<Value> take_all(std::string_view id, ValueType want);

  const CmdDef* def_ = nullptr;
  std::map<std::string, ArgValues, std::less<>> args_;
  std::unique_ptr<Matches> sub_;
};

// ---- Tables: argument and command builders, arguments bound to record fields ----

// Takes one argument's value into a field, read as the field's type declares: bool a
// switch, std::string a required value, std::optional an absent-or-one, std::vector
// every value; unsigned fields narrower than 64 bits rely on their argument's bounded
// parser.
template <class F>
qel::Result<void, ParseError> take_into(Matches& m, std::string_view id, F& field);

namespace bind_detail {
struct AnyRecord {};
// A member of some record: the member pointer kept as its bytes, and the function,
// made once per record and member type, that finds the member in a record.
struct Place {
  void* (*locate)(void* record, const unsigned char* bits) = nullptr;
  alignas(int AnyRecord::*) unsigned char bits[sizeof(int AnyRecord::*)] = {};
};
template <class R, class F>
void* locate(void* record, const unsigned char* bits) {
  F R::*member;
  std::memcpy(&member, bits, sizeof member);
  return &(static_cast<R*>(record)->*member);
}
template <class R, class F>
Place place_of(F R::*member) {
  static_assert(sizeof member == sizeof(Place::bits) && std::is_trivially_copyable_v<F R::*>);
  Place p;
  p.locate = &locate<R, F>;
  std::memcpy(p.bits, &member, sizeof member);
  return p;
}
// The reader of a field, made once per field type.
template <class F>
qel::Result<void, ParseError> take_field(Matches& m, std::string_view id, void* field) {
  return take_into(m, id, *static_cast<F*>(field));
}
}  // namespace bind_detail

// Where a bound argument's value goes: the reader of the field's type and the field's
// place in the record (inside the record's member `within`, for a nested record).
// Plain function pointers: the tables of every record share one compiled reader per
// field type.
struct Binding {
  qel::Result<void, ParseError> (*take)(Matches&, std::string_view id, void* field) = nullptr;
  bind_detail::Place field;
  bind_detail::Place within;  // locate null: the field is the record's own

  explicit operator bool() const { return take != nullptr; }
};

// Takes one bound argument of a record out of the matches.
struct Taker {
  std::string id;
  Binding bind;

  qel::Result<void, ParseError> operator()(Matches& m, void* record) const;
};

// An argument definition with the field its value goes to; without a binding it is
// declared for the parser and the help but read by nobody.
template <class Rec>
struct Bound {
  ArgDef def;
  Binding take;
};

// The binding of a nested record's field, taken into the record that holds the nested
// one as `member` (one level deep).
template <class R, class N>
Bound<R> nested(const Bound<N>& b, N R::*member) {
  Bound<R> out{b.def, b.take};
  if (out.take) out.take.within = bind_detail::place_of(member);
  return out;
}

namespace bind_detail {
std::vector<std::string> words_of(std::initializer_list<std::string_view> words);
void start(ArgDef& d, std::string_view id, ArgKind kind, int position);
}  // namespace bind_detail

template <class Rec>
class ArgBuilder;
using Arg = ArgBuilder<void>;

// Builder of argument definitions, for tables that read like the argument tables:
//   Arg::pos("target", 1).required().help("Target perch id"),
//   Arg::flag("idle_only").conflicts({"active_only"}).help("..."),
//   Arg::opt("attachment").value_name("PATH").multi().parser(path_parser).help("..."),
// Given a member pointer (`Arg::opt("subnet", &ApiListen::subnet)`), the argument is
// bound to that field, so its id is written once for the parser and the reader.
template <class Rec>
class ArgBuilder {
 public:
  static Arg flag(std::string_view id) { return Arg(id, ArgKind::Flag, 0); }
  static Arg opt(std::string_view id) { return Arg(id, ArgKind::Single, 0); }
  static Arg pos(std::string_view id, int index) { return Arg(id, ArgKind::Single, index); }
  template <class R, class F>
  static ArgBuilder<R> flag(std::string_view id, F R::*field) {
    return ArgBuilder<R>(id, ArgKind::Flag, 0, field);
  }
  template <class R, class F>
  static ArgBuilder<R> opt(std::string_view id, F R::*field) {
    return ArgBuilder<R>(id, ArgKind::Single, 0, field);
  }
  template <class R, class F>
  static ArgBuilder<R> pos(std::string_view id, int index, F R::*field) {
    return ArgBuilder<R>(id, ArgKind::Single, index, field);
  }

  ArgBuilder&& long_name(std::string_view v) && { d_.long_name = v; return std::move(*this); }
  ArgBuilder&& value_name(std::string_view v) && { d_.value_name = v; return std::move(*this); }
  ArgBuilder&& multi() && { d_.kind = ArgKind::Multi; return std::move(*this); }
  ArgBuilder&& rest() && { d_.kind = ArgKind::Rest; return std::move(*this); }
  ArgBuilder&& parser(ValueParser p) && { d_.parser = p; return std::move(*this); }
  ArgBuilder&& default_value(std::string_view v) && { d_.default_value.emplace(v); return std::move(*this); }
  ArgBuilder&& possible_values(std::vector<std::string> words) && {
    d_.possible_values = std::move(words);
    return std::move(*this);
  }
  ArgBuilder&& possible_values(std::initializer_list<std::string_view> words) && {
    d_.possible_values = bind_detail::words_of(words);
    return std::move(*this);
  }
  ArgBuilder&& required() && { d_.required = true; return std::move(*this); }
  ArgBuilder&& required_unless_any(std::vector<std::string> ids) && {
    d_.required_unless_any = std::move(ids);
    return std::move(*this);
  }
  ArgBuilder&& required_unless_any(std::initializer_list<std::string_view> ids) && {
    d_.required_unless_any = bind_detail::words_of(ids);
    return std::move(*this);
  }
  ArgBuilder&& conflicts(std::vector<std::string> ids) && { d_.conflicts = std::move(ids); return std::move(*this); }
  ArgBuilder&& conflicts(std::initializer_list<std::string_view> ids) && {
    d_.conflicts = bind_detail::words_of(ids);
    return std::move(*this);
  }
  ArgBuilder&& needs(std::vector<std::string> ids) && { d_.requires_ = std::move(ids); return std::move(*this); }
  ArgBuilder&& needs(std::initializer_list<std::string_view> ids) && {
    d_.requires_ = bind_detail::words_of(ids);
    return std::move(*this);
  }
  ArgBuilder&& hidden() && { d_.hidden = true; return std::move(*this); }
  ArgBuilder&& hidden_alias(std::string_view long_name) && {
    d_.hidden_aliases.emplace_back(long_name);
    return std::move(*this);
  }
  ArgBuilder&& delimiter(char c) && { d_.delimiter = c; return std::move(*this); }
  ArgBuilder&& short_name(char c) && { d_.short_name = c; return std::move(*this); }
  ArgBuilder&& global() && { d_.global = true; return std::move(*this); }
  ArgBuilder&& help(std::string_view v) && { d_.help = v; return std::move(*this); }
  ArgBuilder&& long_help(std::string_view v) && { d_.long_help = v; return std::move(*this); }

  // A bound argument only ever goes into its record's table, so its binding is not lost.
  operator ArgDef() &&  // NOLINT: tables convert implicitly
    requires std::is_void_v<Rec>
  {
    return std::move(d_);
  }
  template <class R>
    requires(std::is_void_v<Rec> || std::is_same_v<R, Rec>)
  operator Bound<R>() && {  // NOLINT: tables convert implicitly
    return Bound<R>{std::move(d_), bind_};
  }

 private:
  template <class>
  friend class ArgBuilder;

  ArgBuilder(std::string_view id, ArgKind kind, int position) { bind_detail::start(d_, id, kind, position); }
  template <class Field, class R>
    requires std::is_same_v<R, Rec>
  ArgBuilder(std::string_view id, ArgKind kind, int position, Field R::*field) : ArgBuilder(id, kind, position) {
    bind_.take = &bind_detail::take_field<Field>;
    bind_.field = bind_detail::place_of(field);
  }

  ArgDef d_;
  Binding bind_;  // unbound for Arg
};

// Builder of command definitions: the short help is typed once, and the long help is
// that sentence closed with a full stop followed by each further paragraph.
//   cmd("deny").about("Refuse a waiting knock"),
//   cmd("ring").about("Send and block for a reply").more("The reply body is printed ..."),
class Cmd {
 public:
  explicit Cmd(std::string_view name);

  Cmd&& about(std::string_view help) &&;
  Cmd&& more(std::string_view paragraph) &&;
  // A long help that does not open with the short one, given whole.
  Cmd&& long_help(std::string_view text) &&;
  Cmd&& after_help(std::string_view text) &&;
  Cmd&& alias(std::string_view name) &&;
  Cmd&& hidden() &&;
  Cmd&& subcommands(SubMode mode) &&;
  Cmd&& args(std::vector<ArgDef> a) &&;
  Cmd&& subs(std::vector<CmdDef> s) &&;

  operator CmdDef() &&;  // NOLINT: tables convert implicitly

 private:
  CmdDef d_;
  std::vector<std::string> more_;
};

Cmd cmd(std::string_view name);

// A command whose arguments are bound to one record: the definition the parser and
// the help see, and the reader that fills the record from the command's matches.
template <class Rec>
struct Form {
  CmdDef def;
  std::vector<Taker> takers;

  // Takes every bound argument into the record, in declaration order.
  qel::Result<void, ParseError> fill(Matches& m, Rec& r) const { return fill_record(takers, m, &r); }
  qel::Result<Rec, ParseError> read(Matches& m) const {
    Rec r{};
    if (auto ok = fill(m, r); !ok) return std::unexpected(std::move(ok.error()));
    return r;
  }
};

// The takers in order; the first failure stops them.
qel::Result<void, ParseError> fill_record(const std::vector<Taker>& takers, Matches& m, void* record);
// One bound argument into a table: its definition, and its taker when it has one.
void add_bound(CmdDef& def, std::vector<Taker>& takers, ArgDef&& arg, const Binding& bind);

template <class Rec>
Form<Rec> form(CmdDef def, std::vector<Bound<Rec>> args) {
  Form<Rec> f{std::move(def), {}};
  for (auto& a : args) add_bound(f.def, f.takers, std::move(a.def), a.take);
  return f;
}

namespace bind_detail {
template <class T>
struct OptionalOf {
  static constexpr bool value = false;
};
template <class T>
struct OptionalOf<std::optional<T>> {
  static constexpr bool value = true;
  using type = T;
};
template <class>
inline constexpr bool no_reader = false;

template <class F, class E>
qel::Result<void, ParseError> assign(F& field, qel::Result<E, ParseError> v) {
  if (!v) return std::unexpected(std::move(v.error()));
  field = static_cast<F>(std::move(*v));
  return {};
}
}  // namespace bind_detail

template <class F>
qel::Result<void, ParseError> take_into(Matches& m, std::string_view id, F& field) {
  using std::filesystem::path;
  if constexpr (std::is_same_v<F, bool>) {
    return bind_detail::assign(field, m.take_flag(id));
  } else if constexpr (std::is_same_v<F, std::string>) {
    return bind_detail::assign(field, m.take_text(id));
  } else if constexpr (std::is_same_v<F, std::optional<std::string>>) {
    field = m.take_opt_text(id);
  } else if constexpr (std::is_same_v<F, std::vector<std::string>>) {
    field = m.take_texts(id);
  } else if constexpr (std::is_same_v<F, path>) {
    return bind_detail::assign(field, m.take_path(id));
  } else if constexpr (std::is_same_v<F, std::optional<path>>) {
    field = m.take_opt_path(id);
  } else if constexpr (std::is_same_v<F, std::vector<path>>) {
    field = m.take_paths(id);
  } else if constexpr (std::is_same_v<F, DurationValue>) {
    return bind_detail::assign(field, m.take_duration(id));
  } else if constexpr (std::is_integral_v<F> && std::is_unsigned_v<F>) {
    return bind_detail::assign(field, m.take_u64(id));
  } else if constexpr (bind_detail::OptionalOf<F>::value) {
    using T = typename bind_detail::OptionalOf<F>::type;
    static_assert(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>,
                  "no reader for this optional field");
    auto v = m.take_opt_u64(id);
    field = v ? F(static_cast<T>(*v)) : F();
  } else {
    static_assert(bind_detail::no_reader<F>, "no reader for this field type");
  }
  return {};
}

// Matches the words after the program path against the tree. Help and version
// requests come back as errors of the display kinds.
qel::Result<Matches, ParseError> parse(const CmdDef& root, std::span<const std::string> words);

// How an argument is named in messages: "--from <FROM>", "--seal", "<TARGET>".
std::string arg_display(const ArgDef& a);

}  // namespace qel::cli::argparse
