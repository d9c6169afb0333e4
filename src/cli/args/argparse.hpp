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
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/args/duration.hpp"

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
  std::expected<Value, ValueError> (*parse)(std::string_view raw) = nullptr;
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

  bool is_positional() const { return position > 0; }
  bool takes_value() const { return kind != ArgKind::Flag; }
};

// Builder of argument definitions, for tables that read like the argument tables:
//   Arg::pos("target", 1).required().help("Target perch id"),
//   Arg::flag("idle_only").conflicts({"active_only"}).help("..."),
//   Arg::opt("attachment").value_name("PATH").multi().parser(path_parser).help("..."),
class Arg {
 public:
  static Arg flag(std::string id) { return Arg(std::move(id), ArgKind::Flag, 0); }
  static Arg opt(std::string id) { return Arg(std::move(id), ArgKind::Single, 0); }
  static Arg pos(std::string id, int index) { return Arg(std::move(id), ArgKind::Single, index); }

  Arg&& long_name(std::string v) && { d_.long_name = std::move(v); return std::move(*this); }
  Arg&& value_name(std::string v) && { d_.value_name = std::move(v); return std::move(*this); }
  Arg&& multi() && { d_.kind = ArgKind::Multi; return std::move(*this); }
  Arg&& rest() && { d_.kind = ArgKind::Rest; return std::move(*this); }
  Arg&& parser(ValueParser p) && { d_.parser = p; return std::move(*this); }
  Arg&& default_value(std::string v) && { d_.default_value = std::move(v); return std::move(*this); }
  Arg&& possible_values(std::vector<std::string> words) && {
    d_.possible_values = std::move(words);
    return std::move(*this);
  }
  Arg&& required() && { d_.required = true; return std::move(*this); }
  Arg&& required_unless_any(std::vector<std::string> ids) && {
    d_.required_unless_any = std::move(ids);
    return std::move(*this);
  }
  Arg&& conflicts(std::vector<std::string> ids) && { d_.conflicts = std::move(ids); return std::move(*this); }
  Arg&& needs(std::vector<std::string> ids) && { d_.requires_ = std::move(ids); return std::move(*this); }
  Arg&& hidden() && { d_.hidden = true; return std::move(*this); }
  Arg&& hidden_alias(std::string long_name) && {
    d_.hidden_aliases.push_back(std::move(long_name));
    return std::move(*this);
  }
  Arg&& delimiter(char c) && { d_.delimiter = c; return std::move(*this); }
  Arg&& short_name(char c) && { d_.short_name = c; return std::move(*this); }
  Arg&& global() && { d_.global = true; return std::move(*this); }
  Arg&& help(std::string v) && { d_.help = std::move(v); return std::move(*this); }
  Arg&& long_help(std::string v) && { d_.long_help = std::move(v); return std::move(*this); }

  operator ArgDef() && { return std::move(d_); }  // NOLINT: tables convert implicitly

 private:
  Arg(std::string id, ArgKind kind, int position) {
    d_.id = std::move(id);
    d_.kind = kind;
    d_.position = position;
  }
  ArgDef d_;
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

  std::expected<std::string, ParseError> take_text(std::string_view id);
  std::optional<std::string> take_opt_text(std::string_view id);
  std::vector<std::string> take_texts(std::string_view id);
  std::expected<bool, ParseError> take_flag(std::string_view id);
  std::expected<std::filesystem::path, ParseError> take_path(std::string_view id);
  std::optional<std::filesystem::path> take_opt_path(std::string_view id);
  std::vector<std::filesystem::path> take_paths(std::string_view id);
  std::expected<std::uint64_t, ParseError> take_u64(std::string_view id);
  std::optional<std::uint64_t> take_opt_u64(std::string_view id);
  std::expected<DurationValue, ParseError> take_duration(std::string_view id);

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

// Matches the words after the program path against the tree. Help and version
// requests come back as errors of the display kinds.
std::expected<Matches, ParseError> parse(const CmdDef& root, std::span<const std::string> words);

// How an argument is named in messages: "--from <FROM>", "--seal", "<TARGET>".
std::string arg_display(const ArgDef& a);

}  // namespace qel::cli::argparse
