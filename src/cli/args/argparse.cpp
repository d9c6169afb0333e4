#include "cli/args/argparse.hpp"

#include <algorithm>
#include <utility>

#include "cli/core/fault.hpp"
#include "platform/decimal.hpp"
#include "platform/result.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"

namespace qel::cli::argparse {

namespace {

qel::Result<Value, ValueError> parse_text(std::string_view raw) {
  if (!proto::text::is_valid_utf8(raw)) return std::unexpected(ValueError{ValueError::Kind::Utf8, {}});
  return Value{std::string(raw)};
}

qel::Result<Value, ValueError> parse_path(std::string_view raw) {
  if (raw.empty()) return std::unexpected(ValueError{ValueError::Kind::Empty, {}});
  return Value{std::filesystem::path(std::string(raw))};
}

qel::Result<Value, ValueError> parse_u64(std::string_view raw) {
  if (!proto::text::is_valid_utf8(raw)) return std::unexpected(ValueError{ValueError::Kind::Utf8, {}});
  auto n = platform::parse_u64_decimal(raw);
  if (n) return Value{*n};
  switch (n.error()) {
    case platform::DecimalFault::Empty:
      return std::unexpected(ValueError{ValueError::Kind::Invalid, "cannot parse integer from empty string"});
    case platform::DecimalFault::InvalidDigit:
      return std::unexpected(ValueError{ValueError::Kind::Invalid, "invalid digit found in string"});
    case platform::DecimalFault::Overflow:
      break;
  }
  return std::unexpected(ValueError{ValueError::Kind::Invalid, "number too large to fit in target type"});
}

template <std::uint64_t Max>
qel::Result<Value, ValueError> parse_bounded(std::string_view raw) {
  auto v = parse_u64(raw);
  if (v && std::get<std::uint64_t>(*v) > Max) {
    return std::unexpected(ValueError{ValueError::Kind::Invalid, std::to_string(std::get<std::uint64_t>(*v)) +
                                                                     " is not in 0..=" + std::to_string(Max)});
  }
  return v;
}

qel::Result<Value, ValueError> parse_duration(std::string_view raw) {
  if (!proto::text::is_valid_utf8(raw)) return std::unexpected(ValueError{ValueError::Kind::Utf8, {}});
  auto d = parse_duration_value(raw);
  if (!d) return std::unexpected(ValueError{ValueError::Kind::Invalid, std::move(d.error())});
  return Value{*d};
}

std::string kebab(std::string_view id) {
  std::string s(id);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

std::string upper(std::string_view id) {
  std::string s(id);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string_view type_name(ValueType t) {
  switch (t) {
    case ValueType::Bool: return "bool";
    case ValueType::Text: return "text";
    case ValueType::Path: return "path";
    case ValueType::U64: return "u64";
    case ValueType::Duration: return "duration";
  }
  return "?";
}

ValueType declared_type(const ArgDef& a) { return a.kind == ArgKind::Flag ? ValueType::Bool : a.parser.type; }

// An argument echoed in an error: its escapes and line breaks shown, never obeyed.
std::string shown(std::string_view raw) { return proto::oneline::visible(proto::text::to_valid_utf8(raw)); }

}  // namespace

const ValueParser text_parser{ValueType::Text, &parse_text};
const ValueParser path_parser{ValueType::Path, &parse_path};
const ValueParser u64_parser{ValueType::U64, &parse_u64};
const ValueParser duration_parser{ValueType::Duration, &parse_duration};
const ValueParser u32_parser{ValueType::U64, &parse_bounded<UINT32_MAX>};
const ValueParser u16_parser{ValueType::U64, &parse_bounded<UINT16_MAX>};

ArgDef::ArgDef() = default;
ArgDef::ArgDef(const ArgDef&) = default;
ArgDef::ArgDef(ArgDef&&) noexcept = default;
ArgDef& ArgDef::operator=(const ArgDef&) = default;
ArgDef& ArgDef::operator=(ArgDef&&) noexcept = default;
ArgDef::~ArgDef() = default;

CmdDef::CmdDef() = default;
CmdDef::CmdDef(const CmdDef&) = default;
CmdDef::CmdDef(CmdDef&&) noexcept = default;
CmdDef& CmdDef::operator=(const CmdDef&) = default;
CmdDef& CmdDef::operator=(CmdDef&&) noexcept = default;
CmdDef::~CmdDef() = default;

const ArgDef* CmdDef::find_arg(std::string_view id) const {
  for (const auto& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

ArgDef* CmdDef::find_arg(std::string_view id) {
  return const_cast<ArgDef*>(std::as_const(*this).find_arg(id));
}

const CmdDef* CmdDef::find_sub(std::string_view n) const {
  for (const auto& s : subs) {
    if (s.name == n) return &s;
    for (const auto& al : s.aliases) {
      if (al == n) return &s;
    }
  }
  return nullptr;
}

CmdDef* CmdDef::find_sub(std::string_view n) { return const_cast<CmdDef*>(std::as_const(*this).find_sub(n)); }

CmdDef* CmdDef::find_path(std::span<const std::string_view> names) {
  CmdDef* c = this;
  for (auto n : names) {
    c = c->find_sub(n);
    if (!c) return nullptr;
  }
  return c;
}

CmdDef& CmdDef::add_sub(CmdDef sub) {
  subs.push_back(std::move(sub));
  return subs.back();
}

ArgDef& CmdDef::add_arg(ArgDef arg) {
  args.push_back(std::move(arg));
  return args.back();
}

void finalize(CmdDef& c) {
  for (auto& a : c.args) {
    if (!a.is_positional() && a.long_name.empty()) a.long_name = kebab(a.id);
    if (a.value_name.empty()) a.value_name = upper(a.id);
    if (a.kind == ArgKind::Flag) a.parser = ValueParser{ValueType::Bool, nullptr};
  }
  std::stable_sort(c.args.begin(), c.args.end(), [](const ArgDef& x, const ArgDef& y) {
    // Positionals by index; options keep declaration order after them.
    if (x.is_positional() != y.is_positional()) return x.is_positional();
    return x.is_positional() && x.position < y.position;
  });
  for (auto& s : c.subs) finalize(s);
}

namespace bind_detail {

std::vector<std::string> words_of(std::initializer_list<std::string_view> words) {
  return std::vector<std::string>(words.begin(), words.end());
}

void start(ArgDef& d, std::string_view id, ArgKind kind, int position) {
  d.id = id;
  d.kind = kind;
  d.position = position;
}

}  // namespace bind_detail

qel::Result<void, ParseError> Taker::operator()(Matches& m, void* record) const {
  void* at = record;
  if (bind.within.locate) at = bind.within.locate(at, bind.within.bits);
  return bind.take(m, id, bind.field.locate(at, bind.field.bits));
}

qel::Result<void, ParseError> fill_record(const std::vector<Taker>& takers, Matches& m, void* record) {
  for (const auto& t : takers) {
    if (auto ok = t(m, record); !ok) return std::unexpected(std::move(ok.error()));
  }
  return {};
}

void add_bound(CmdDef& def, std::vector<Taker>& takers, ArgDef&& arg, const Binding& bind) {
  if (bind) takers.push_back(Taker{arg.id, bind});
  def.args.push_back(std::move(arg));
}

Cmd::Cmd(std::string_view name) { d_.name = name; }
Cmd&& Cmd::about(std::string_view help) && {
  d_.help = help;
  return std::move(*this);
}
Cmd&& Cmd::more(std::string_view paragraph) && {
  more_.emplace_back(paragraph);
  return std::move(*this);
}
Cmd&& Cmd::long_help(std::string_view text) && {
  d_.long_help = text;
  return std::move(*this);
}
Cmd&& Cmd::after_help(std::string_view text) && {
  d_.after_help = text;
  return std::move(*this);
}
Cmd&& Cmd::alias(std::string_view name) && {
  d_.aliases.emplace_back(name);
  return std::move(*this);
}
Cmd&& Cmd::hidden() && {
  d_.hidden = true;
  return std::move(*this);
}
Cmd&& Cmd::subcommands(SubMode mode) && {
  d_.sub_mode = mode;
  return std::move(*this);
}
Cmd&& Cmd::args(std::vector<ArgDef> a) && {
  d_.args = std::move(a);
  return std::move(*this);
}
Cmd&& Cmd::subs(std::vector<CmdDef> s) && {
  d_.subs = std::move(s);
  return std::move(*this);
}
Cmd::operator CmdDef() && {
  if (!more_.empty()) {
    d_.long_help = d_.help + ".";
    for (auto& p : more_) d_.long_help += "\n\n" + p;
  }
  return std::move(d_);
}

Cmd cmd(std::string_view name) { return Cmd(name); }

std::string arg_display(const ArgDef& a) {
  if (a.is_positional()) {
    std::string s = "<" + a.value_name + ">";
    if (a.kind == ArgKind::Multi || a.kind == ArgKind::Rest) s += "...";
    return s;
  }
  std::string s = "--" + a.long_name;
  if (a.takes_value()) s += " <" + a.value_name + ">";
  return s;
}

ParseError ParseError::missing_subcommand() {
  return {ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided", {}, false};
}

ParseError ParseError::invalid_subcommand(std::string_view name) {
  return {ErrorKind::InvalidSubcommand, "the subcommand '" + std::string(name) + "' wasn't recognized", {}, false};
}

ParseError ParseError::missing_argument(std::string_view id) {
  return {ErrorKind::MissingRequiredArgument, "the following required argument was not provided: " + std::string(id),
          {}, false};
}

// ---- Matches ----

std::string_view Matches::name() const { return def_ ? std::string_view(def_->name) : std::string_view(); }

bool Matches::given(std::string_view id) const {
  auto it = args_.find(id);
  return it != args_.end() && it->second.explicit_;
}

bool Matches::any_given() const {
  for (const auto& [id, v] : args_) {
    if (v.explicit_) return true;
  }
  return false;
}

ArgValues& Matches::slot(const ArgDef& def) {
  auto it = args_.find(def.id);
  if (it == args_.end()) it = args_.emplace(def.id, ArgValues{&def, {}, false, 0}).first;
  return it->second;
}

std::vector<Value> Matches::take_all(std::string_view id, ValueType want) {
  auto it = args_.find(id);
  if (it == args_.end()) return {};
  ValueType have = declared_type(*it->second.def);
  if (have != want) {
    internal_failure("Mismatch between definition and access of `" + std::string(id) + "`. Could not downcast to " +
                     std::string(type_name(want)) + ", need to downcast to " + std::string(type_name(have)));
  }
  return std::exchange(it->second.values, {});
}

qel::Result<std::string, ParseError> Matches::take_text(std::string_view id) {
  auto v = take_all(id, ValueType::Text);
  if (v.empty()) return std::unexpected(ParseError::missing_argument(id));
  return std::get<std::string>(std::move(v.front()));
}

std::optional<std::string> Matches::take_opt_text(std::string_view id) {
  auto v = take_all(id, ValueType::Text);
  if (v.empty()) return std::nullopt;
  return std::get<std::string>(std::move(v.front()));
}

std::vector<std::string> Matches::take_texts(std::string_view id) {
  std::vector<std::string> out;
  for (auto& v : take_all(id, ValueType::Text)) out.push_back(std::get<std::string>(std::move(v)));
  return out;
}

qel::Result<bool, ParseError> Matches::take_flag(std::string_view id) {
  auto v = take_all(id, ValueType::Bool);
  if (v.empty()) return std::unexpected(ParseError::missing_argument(id));
  return std::get<bool>(v.front());
}

qel::Result<std::filesystem::path, ParseError> Matches::take_path(std::string_view id) {
  auto v = take_all(id, ValueType::Path);
  if (v.empty()) return std::unexpected(ParseError::missing_argument(id));
  return std::get<std::filesystem::path>(std::move(v.front()));
}

std::optional<std::filesystem::path> Matches::take_opt_path(std::string_view id) {
  auto v = take_all(id, ValueType::Path);
  if (v.empty()) return std::nullopt;
  return std::get<std::filesystem::path>(std::move(v.front()));
}

std::vector<std::filesystem::path> Matches::take_paths(std::string_view id) {
  std::vector<std::filesystem::path> out;
  for (auto& v : take_all(id, ValueType::Path)) out.push_back(std::get<std::filesystem::path>(std::move(v)));
  return out;
}

qel::Result<std::uint64_t, ParseError> Matches::take_u64(std::string_view id) {
  auto v = take_all(id, ValueType::U64);
  if (v.empty()) return std::unexpected(ParseError::missing_argument(id));
  return std::get<std::uint64_t>(v.front());
}

std::optional<std::uint64_t> Matches::take_opt_u64(std::string_view id) {
  auto v = take_all(id, ValueType::U64);
  if (v.empty()) return std::nullopt;
  return std::get<std::uint64_t>(v.front());
}

qel::Result<DurationValue, ParseError> Matches::take_duration(std::string_view id) {
  auto v = take_all(id, ValueType::Duration);
  if (v.empty()) return std::unexpected(ParseError::missing_argument(id));
  return std::get<DurationValue>(v.front());
}

// ---- matching ----

namespace {

struct Level {
  const CmdDef* def;
  Matches* m;
  std::size_t next_pos = 0;  // index into the positional list
  bool words = false;        // any word given at this level
  std::vector<const ArgDef*> positionals;
};

class Parser {
 public:
  Parser(const CmdDef& root, std::span<const std::string> words) : words_(words) {
    top_ = Matches(&root);
    push(&root, &top_);
  }

  qel::Result<Matches, ParseError> run() {
    for (i_ = 0; i_ < words_.size(); ++i_) {
      if (auto r = step(); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto r = finish(); !r) return std::unexpected(std::move(r.error()));
    return std::move(top_);
  }

 private:
  using Result = qel::Result<void, ParseError>;

  void push(const CmdDef* def, Matches* m) {
    Level lv{def, m, 0, false, {}};
    for (const auto& a : def->args) {
      if (a.is_positional()) lv.positionals.push_back(&a);
    }
    std::stable_sort(lv.positionals.begin(), lv.positionals.end(),
                     [](const ArgDef* x, const ArgDef* y) { return x->position < y->position; });
    levels_.push_back(std::move(lv));
  }

  CmdPath path(std::size_t depth) const {
    CmdPath p;
    for (std::size_t k = 0; k < depth && k < levels_.size(); ++k) p.push_back(levels_[k].def);
    return p;
  }
  CmdPath path() const { return path(levels_.size()); }

  ParseError error(ErrorKind kind, std::string message) const { return {kind, std::move(message), path(), false}; }

  Result step() {
    const std::string& w = words_[i_];
    Level& lv = levels_.back();
    if (rest_) {
      return add_value(*rest_owner_, *rest_, w);
    }
    if (!options_ended_ && w == "--") {
      options_ended_ = true;
      lv.words = true;
      return {};
    }
    if (!options_ended_ && w.size() > 2 && w.starts_with("--")) {
      lv.words = true;
      return long_option(w);
    }
    if (!options_ended_ && w.size() >= 2 && w[0] == '-') {
      lv.words = true;
      if (w == "-h") return std::unexpected(ParseError{ErrorKind::DisplayHelp, {}, path(), false});
      if (w == "-V" && !lv.def->version.empty()) {
        return std::unexpected(ParseError{ErrorKind::DisplayVersion, {}, path(), false});
      }
      if (w.size() == 2) {
        auto [def, owner] = find_by([&](const ArgDef& a) { return a.short_name != 0 && a.short_name == w[1]; });
        if (def) return matched_option(def, owner, std::nullopt);
      }
      return std::unexpected(error(ErrorKind::UnknownArgument, "unexpected argument '" + shown(w) + "' found"));
    }
    if (!options_ended_ && !lv.def->subs.empty()) {
      if (w == "help") return help_subcommand();
      if (const CmdDef* s = lv.def->find_sub(w)) return enter(*s);
    }
    lv.words = true;
    return positional(w);
  }

  Result long_option(const std::string& w) {
    std::string_view body = std::string_view(w).substr(2);
    std::optional<std::string_view> inline_value;
    std::string_view name = body;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      inline_value = body.substr(eq + 1);
    }
    Level& lv = levels_.back();
    auto [def, owner] = find_option(name);
    if (!def) {
      if (name == "help") return std::unexpected(ParseError{ErrorKind::DisplayHelp, {}, path(), true});
      if (name == "version" && !lv.def->version.empty()) {
        return std::unexpected(ParseError{ErrorKind::DisplayVersion, {}, path(), false});
      }
      return std::unexpected(
          error(ErrorKind::UnknownArgument, "unexpected argument '--" + shown(name) + "' found"));
    }
    return matched_option(def, owner, inline_value);
  }

  // An option word that names `def` (of the command whose matches are `owner`).
  Result matched_option(const ArgDef* def, Matches* owner, std::optional<std::string_view> inline_value) {
    ArgValues& slot = owner->slot(*def);
    if (def->kind == ArgKind::Flag) {
      if (inline_value) {
        return std::unexpected(error(ErrorKind::UnexpectedValue, "unexpected value '" + shown(*inline_value) +
                                                                     "' for '--" + def->long_name +
                                                                     "' found; no more were expected"));
      }
      if (slot.explicit_) return std::unexpected(used_twice(*def));
      slot.values = {Value{true}};
      mark(slot);
      return {};
    }
    if (def->kind == ArgKind::Single && slot.explicit_) return std::unexpected(used_twice(*def));
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i_ + 1 < words_.size() && !looks_like_option(words_[i_ + 1])) {
      value = words_[++i_];
    } else {
      return std::unexpected(
          error(ErrorKind::NoValue, "a value is required for '" + arg_display(*def) + "' but none was supplied"));
    }
    if (!slot.explicit_) slot.values.clear();
    mark(slot);
    if (def->delimiter != 0) {
      std::size_t start = 0;
      while (true) {
        auto cut = value.find(def->delimiter, start);
        auto piece = value.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
        if (auto r = add_parsed(slot, *def, piece); !r) return r;
        if (cut == std::string_view::npos) break;
        start = cut + 1;
      }
      return {};
    }
    return add_parsed(slot, *def, value);
  }

  static bool looks_like_option(const std::string& w) { return w.size() >= 2 && w[0] == '-'; }

  void mark(ArgValues& slot) {
    if (!slot.explicit_) {
      slot.explicit_ = true;
      slot.first_index = i_;
    }
  }

  ParseError used_twice(const ArgDef& def) const {
    return error(ErrorKind::ArgumentUsedMultiple, "the argument '" + arg_display(def) + "' cannot be used multiple times");
  }

  // An option of the current command, else a global one of an ancestor that the
  // current command does not shadow with an argument of the same id.
  std::pair<const ArgDef*, Matches*> find_option(std::string_view name) {
    return find_by([&](const ArgDef& a) {
      if (a.long_name == name) return true;
      return std::find(a.hidden_aliases.begin(), a.hidden_aliases.end(), name) != a.hidden_aliases.end();
    });
  }

  template <class Named>
  std::pair<const ArgDef*, Matches*> find_by(Named named) {
    auto matches_name = [&](const ArgDef& a) { return !a.is_positional() && named(a); };
    Level& lv = levels_.back();
    for (const auto& a : lv.def->args) {
      if (matches_name(a)) return {&a, lv.m};
    }
    for (std::size_t k = levels_.size() - 1; k-- > 0;) {
      for (const auto& a : levels_[k].def->args) {
        if (!a.global || !matches_name(a)) continue;
        if (shadowed(a.id, k)) continue;
        return {&a, levels_[k].m};
      }
    }
    return {nullptr, nullptr};
  }

  bool shadowed(std::string_view id, std::size_t owner_level) const {
    for (std::size_t k = owner_level + 1; k < levels_.size(); ++k) {
      if (levels_[k].def->find_arg(id)) return true;
    }
    return false;
  }

  Result add_parsed(ArgValues& slot, const ArgDef& def, std::string_view raw) {
    auto v = def.parser.parse(raw);
    if (!v) {
      switch (v.error().kind) {
        case ValueError::Kind::Utf8:
          return std::unexpected(error(ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments"));
        case ValueError::Kind::Empty:
          return std::unexpected(error(ErrorKind::EmptyValue,
                                       "a value is required for '" + arg_display(def) + "' but none was supplied"));
        case ValueError::Kind::Invalid:
          return std::unexpected(error(ErrorKind::InvalidValue, "invalid value '" + shown(raw) + "' for '" +
                                                                    arg_display(def) + "': " + v.error().message));
      }
    }
    if (!def.possible_values.empty()) {
      const auto& words = def.possible_values;
      if (std::find(words.begin(), words.end(), raw) == words.end()) {
        return std::unexpected(error(ErrorKind::InvalidValue, "invalid value '" + shown(raw) + "' for '" +
                                                                  arg_display(def) + "'\n  [possible values: " +
                                                                  join(words) + "]"));
      }
    }
    slot.values.push_back(std::move(*v));
    return {};
  }

  static std::string join(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : ", ") + w;
    return s;
  }

  Result add_value(Matches& owner, const ArgDef& def, std::string_view raw) {
    ArgValues& slot = owner.slot(def);
    mark(slot);
    return add_parsed(slot, def, raw);
  }

  Result positional(const std::string& w) {
    Level& lv = levels_.back();
    if (lv.next_pos >= lv.positionals.size()) {
      if (!lv.def->subs.empty() && !options_ended_) {
        return std::unexpected(error(ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + shown(w) + "'"));
      }
      return std::unexpected(error(ErrorKind::UnknownArgument, "unexpected argument '" + shown(w) + "' found"));
    }
    const ArgDef& def = *lv.positionals[lv.next_pos];
    if (def.kind == ArgKind::Rest) {
      rest_ = &def;
      rest_owner_ = lv.m;
    } else if (def.kind != ArgKind::Multi) {
      ++lv.next_pos;
    }
    return add_value(*lv.m, def, w);
  }

  Result enter(const CmdDef& sub) {
    Level& lv = levels_.back();
    if (lv.def->args_conflict_with_subcommands) {
      const ArgValues* first = nullptr;
      for (const auto& [id, v] : lv.m->args()) {
        if (v.explicit_ && (!first || v.first_index < first->first_index)) first = &v;
      }
      if (first) {
        return std::unexpected(error(ErrorKind::ArgumentConflict, "the subcommand '" + sub.name +
                                                                      "' cannot be used with '" +
                                                                      arg_display(*first->def) + "'"));
      }
    }
    lv.words = true;
    auto m = std::make_unique<Matches>(&sub);
    Matches* raw = m.get();
    lv.m->set_subcommand(std::move(m));
    push(&sub, raw);
    return {};
  }

  // `help [name...]`: the long help of the named command below the current one.
  Result help_subcommand() {
    CmdPath p = path();
    const CmdDef* c = levels_.back().def;
    for (std::size_t j = i_ + 1; j < words_.size(); ++j) {
      const CmdDef* s = c->find_sub(words_[j]);
      if (!s) {
        return std::unexpected(
            ParseError{ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + shown(words_[j]) + "'", p, false});
      }
      c = s;
      p.push_back(c);
    }
    return std::unexpected(ParseError{ErrorKind::DisplayHelp, {}, p, true});
  }

  Result finish() {
    Level& last = levels_.back();
    if (last.def->sub_mode == SubMode::Required && !last.m->subcommand()) {
      if (!last.words) {
        return std::unexpected(ParseError{ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, {}, path(), false});
      }
      std::string names;
      for (const auto& s : last.def->subs) {
        if (s.hidden) continue;
        names += s.name + ", ";
      }
      names += "help";
      return std::unexpected(error(ErrorKind::MissingSubcommand, "'" + command_line_name() +
                                                                     "' requires a subcommand but one was not provided\n"
                                                                     "  [subcommands: " + names + "]"));
    }
    for (std::size_t k = 0; k < levels_.size(); ++k) {
      if (auto r = validate(k); !r) return r;
    }
    return {};
  }

  std::string command_line_name() const {
    std::string s;
    for (const auto& lv : levels_) {
      if (!s.empty()) s += ' ';
      s += lv.def->name;
    }
    return s;
  }

  Result validate(std::size_t k) {
    const Level& lv = levels_[k];
    Matches& m = *lv.m;
    auto fail = [&](ErrorKind kind, std::string msg) {
      return std::unexpected(ParseError{kind, std::move(msg), path(k + 1), false});
    };
    std::vector<const ArgValues*> given;
    for (const auto& [id, v] : m.args()) {
      if (v.explicit_) given.push_back(&v);
    }
    std::sort(given.begin(), given.end(),
              [](const ArgValues* x, const ArgValues* y) { return x->first_index < y->first_index; });
    auto lists = [](const std::vector<std::string>& l, std::string_view id) {
      return std::find(l.begin(), l.end(), id) != l.end();
    };
    // Conflicts, both ways.
    for (std::size_t a = 0; a < given.size(); ++a) {
      for (std::size_t b = a + 1; b < given.size(); ++b) {
        const ArgDef& x = *given[a]->def;
        const ArgDef& y = *given[b]->def;
        if (lists(x.conflicts, y.id) || lists(y.conflicts, x.id)) {
          return fail(ErrorKind::ArgumentConflict,
                      "the argument '" + arg_display(x) + "' cannot be used with '" + arg_display(y) + "'");
        }
      }
    }
    // Requirements.
    for (const ArgValues* g : given) {
      for (const auto& r : g->def->requires_) {
        if (m.given(r)) continue;
        const ArgDef* rd = lv.def->find_arg(r);
        return fail(ErrorKind::MissingRequiredArgument,
                    "the following required arguments were not provided:\n  " + (rd ? arg_display(*rd) : r));
      }
    }
    // Required, then required unless any of a list.
    std::string missing;
    for (const auto& a : lv.def->args) {
      if (a.required && !m.given(a.id) && !a.default_value) missing += "\n  " + arg_display(a);
    }
    for (const auto& a : lv.def->args) {
      if (a.required || a.required_unless_any.empty() || m.given(a.id)) continue;
      bool any = std::any_of(a.required_unless_any.begin(), a.required_unless_any.end(),
                             [&](const std::string& o) { return m.given(o); });
      if (!any) missing += "\n  " + arg_display(a);
    }
    if (!missing.empty()) {
      return fail(ErrorKind::MissingRequiredArgument, "the following required arguments were not provided:" + missing);
    }
    // Switches always hold a value; defaults go through the value parser.
    for (const auto& a : lv.def->args) {
      if (m.given(a.id)) continue;
      if (a.kind == ArgKind::Flag) {
        m.slot(a).values = {Value{false}};
      } else if (a.default_value) {
        auto v = a.parser.parse(*a.default_value);
        if (!v) internal_failure("the default of `" + a.id + "` does not pass its own value parser");
        m.slot(a).values = {std::move(*v)};
      }
    }
    return {};
  }

  std::span<const std::string> words_;
  std::size_t i_ = 0;
  Matches top_;
  std::vector<Level> levels_;
  bool options_ended_ = false;
  const ArgDef* rest_ = nullptr;
  Matches* rest_owner_ = nullptr;
};

}  // namespace

qel::Result<Matches, ParseError> parse(const CmdDef& root, std::span<const std::string> words) {
  Parser p(root, words);
  return p.run();
}

}  // namespace qel::cli::argparse
