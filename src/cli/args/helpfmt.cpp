#include "cli/args/helpfmt.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cli/core/output.hpp"
#include "proto/text.hpp"

namespace qel::cli::helpfmt {

using argparse::ArgDef;
using argparse::ArgKind;
using argparse::CmdDef;
using argparse::CmdPath;
using argparse::ErrorKind;
using argparse::ParseError;

std::optional<std::size_t> find_closer(std::string_view text, std::size_t start, std::string_view delim) {
  if (start > text.size()) return std::nullopt;
  std::size_t pos = text.find(delim, start);
  if (pos == std::string_view::npos) return std::nullopt;
  for (std::size_t k = start; k < pos; ++k) {
    if (text[k] != '\n') continue;
    if (k + 1 >= pos) return std::nullopt;
    char next = text[k + 1];
    if (next != ' ' && next != '\t') return std::nullopt;
  }
  return pos;
}

namespace {

std::size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void render_into(std::string& out, std::string_view s, bool color) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == '\x1b') {
      if (i + 1 < n && s[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < n && !is_ascii_letter(s[j])) ++j;
        if (j < n) ++j;
        out.append(s.substr(i, j - i));
        i = j;
      } else {
        out += c;
        ++i;
      }
      continue;
    }
    if (c == '#' && (out.empty() || out.back() == '\n')) {
      std::size_t k = 0;
      while (i + k < n && s[i + k] == '#') ++k;
      if (k >= 1 && k <= 6 && i + k < n && (s[i + k] == ' ' || s[i + k] == '\t')) {
        std::size_t j = i + k;
        while (j < n && (s[j] == ' ' || s[j] == '\t')) ++j;
        std::size_t end = s.find('\n', j);
        if (end == std::string_view::npos) end = n;
        std::string title;
        render_into(title, s.substr(j, end - j), color);
        if (color) {
          out += bold_on;
          out += title;
          out += bold_off;
        } else {
          out += title;
        }
        i = end;
        continue;
      }
    }
    if (c == '`') {
      if (auto close = find_closer(s, i + 1, "`"); close && *close > i + 1) {
        std::string_view span = s.substr(i + 1, *close - i - 1);
        if (color) {
          out += cyan_on;
          out += span;
          out += fg_default;
        } else {
          out += span;
        }
        i = *close + 1;
        continue;
      }
    }
    if (c == '[') {
      if (auto rb = find_closer(s, i + 1, "]"); rb && *rb + 1 < n && s[*rb + 1] == '(') {
        if (auto rp = find_closer(s, *rb + 2, ")")) {
          out += s.substr(i + 1, *rb - i - 1);
          i = *rp + 1;
          continue;
        }
      }
    }
    if (c == '*' && i + 1 < n && s[i + 1] == '*') {
      if (auto close = find_closer(s, i + 2, "**"); close && *close > i + 2) {
        std::string inner;
        render_into(inner, s.substr(i + 2, *close - i - 2), color);
        if (color) {
          out += bold_on;
          out += inner;
          out += bold_off;
        } else {
          out += inner;
        }
        i = *close + 2;
        continue;
      }
    }
    std::size_t len = std::min(utf8_len(static_cast<unsigned char>(c)), n - i);
    out.append(s.substr(i, len));
    i += len;
  }
}

}  // namespace

std::string render_inline_markup(std::string_view text, bool color) {
  std::string out;
  out.reserve(text.size() + 16);
  render_into(out, text, color);
  return out;
}

std::string two_column_lines(const std::vector<ListEntry>& entries, std::size_t width) {
  std::string out;
  for (const auto& e : entries) {
    out += "  ";
    out += e.name;
    if (e.name.size() < width) out.append(width - e.name.size(), ' ');
    out += "  ";
    out += e.text;
    out += '\n';
  }
  return out;
}

namespace {

std::string aliases_suffix(const CmdDef& c) {
  if (c.aliases.empty()) return {};
  std::string s = " [aliases: ";
  for (std::size_t k = 0; k < c.aliases.size(); ++k) {
    if (k) s += ", ";
    s += c.aliases[k];
  }
  return s + "]";
}

// The options a command shows: its own, then the global ones of its ancestors that it
// does not shadow.
std::vector<const ArgDef*> visible_options(const CmdPath& path) {
  std::vector<const ArgDef*> out;
  const CmdDef& cmd = *path.back();
  for (const auto& a : cmd.args) {
    if (!a.is_positional() && !a.hidden) out.push_back(&a);
  }
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    for (const auto& a : path[k]->args) {
      if (!a.global || a.hidden || a.is_positional()) continue;
      bool shadowed = false;
      for (std::size_t j = k + 1; j < path.size(); ++j) {
        if (path[j]->find_arg(a.id)) shadowed = true;
      }
      if (!shadowed) out.push_back(&a);
    }
  }
  return out;
}

std::vector<const ArgDef*> visible_positionals(const CmdDef& cmd) {
  std::vector<const ArgDef*> out;
  for (const auto& a : cmd.args) {
    if (a.is_positional() && !a.hidden) out.push_back(&a);
  }
  std::stable_sort(out.begin(), out.end(), [](const ArgDef* x, const ArgDef* y) { return x->position < y->position; });
  return out;
}

std::string positional_usage(const ArgDef& a) {
  bool many = a.kind == ArgKind::Multi || a.kind == ArgKind::Rest;
  std::string s = a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
  if (many) s += "...";
  return s;
}

// Whether -h and --help show different texts for this command.
bool has_long_variant(const CmdPath& path) {
  const CmdDef& cmd = *path.back();
  if (!cmd.long_help.empty() && cmd.long_help != cmd.help) return true;
  for (const auto& a : cmd.args) {
    if (!a.hidden && !a.long_help.empty() && a.long_help != a.help) return true;
  }
  for (const ArgDef* a : visible_options(path)) {
    if (!a->long_help.empty() && a->long_help != a->help) return true;
  }
  return false;
}

struct Row {
  std::string left;
  std::string help;
};

std::string arg_help(const ArgDef& a, bool long_help) {
  std::string h = long_help && !a.long_help.empty() ? a.long_help : a.help;
  if (a.default_value && a.kind != ArgKind::Flag) {
    if (!h.empty()) h += ' ';
    h += "[default: " + *a.default_value + "]";
  }
  if (!a.possible_values.empty()) {
    if (!h.empty()) h += ' ';
    h += "[possible values: ";
    for (std::size_t k = 0; k < a.possible_values.size(); ++k) h += (k ? ", " : "") + a.possible_values[k];
    h += "]";
  }
  return h;
}

// Terminal columns of a left cell: one per character, so that a value name such as
// `NAME[,NAME…]` does not push its help out of line.
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// One row per entry, help aligned after the widest left column. Further lines of a
// help text are indented to the help column, so that markup spans may cross them.
std::string rows_text(const std::vector<Row>& rows) {
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, columns(r.left));
  std::string indent(2 + width + 2, ' ');
  std::string out;
  for (const auto& r : rows) {
    std::string line = "  " + r.left;
    if (!r.help.empty()) {
      line.append(width - columns(r.left) + 2, ' ');
      std::size_t start = 0;
      bool first = true;
      while (true) {
        std::size_t nl = r.help.find('\n', start);
        std::string_view piece =
            std::string_view(r.help).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!first) {
          line += '\n';
          if (!piece.empty()) line += indent;
        }
        line += piece;
        first = false;
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::vector<Row> option_rows(const CmdPath& path, bool long_help) {
  std::vector<Row> rows;
  for (const ArgDef* a : visible_options(path)) {
    std::string left = a->short_name != 0 ? std::string{'-', a->short_name} + ", --" + a->long_name
                                          : "    --" + a->long_name;
    if (a->takes_value()) {
      left += " <" + a->value_name + ">";
      if (a->kind == ArgKind::Multi) left += "...";
    }
    rows.push_back({left, arg_help(*a, long_help)});
  }
  std::string help_row = "Print help";
  if (has_long_variant(path)) help_row += long_help ? " (see a summary with '-h')" : " (see more with '--help')";
  rows.push_back({"-h, --help", help_row});
  if (!path.back()->version.empty()) rows.push_back({"-V, --version", "Print version"});
  return rows;
}

std::string options_text(const CmdPath& path, bool long_help) { return rows_text(option_rows(path, long_help)); }

std::string about_text(const CmdDef& cmd, bool long_help) {
  return long_help && !cmd.long_help.empty() ? cmd.long_help : cmd.help;
}

void chop_final_newlines(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

std::string templated_help(const CmdPath& path, bool long_help) {
  const CmdDef& cmd = *path.back();
  std::string about = about_text(cmd, long_help);
  std::string options = options_text(path, long_help);
  chop_final_newlines(options);
  std::string after = cmd.after_help;
  // One pass over the placeholders, so that texts put in are never scanned again.
  std::string out;
  const std::string& t = cmd.help_template;
  std::size_t i = 0;
  while (i < t.size()) {
    auto try_word = [&](std::string_view word, const std::string& value) {
      if (t.compare(i, word.size(), word) != 0) return false;
      out += value;
      i += word.size();
      return true;
    };
    if (t[i] == '{' && (try_word("{before-help}", "") || try_word("{about-with-newline}", about.empty() ? "" : about + "\n") ||
                        try_word("{usage-heading}", "Usage:") || try_word("{usage}", usage_line(path)) ||
                        try_word("{options}", options) || try_word("{after-help}", after))) {
      continue;
    }
    out += t[i++];
  }
  chop_final_newlines(out);
  return out;
}

}  // namespace

std::vector<ListEntry> subcommand_entries(const CmdDef& cmd, bool sorted_for_root) {
  std::vector<ListEntry> out;
  for (const auto& s : cmd.subs) {
    if (s.hidden) continue;
    out.push_back({s.name, s.help + aliases_suffix(s)});
  }
  if (!cmd.subs.empty()) out.push_back({"help", std::string(help_subcommand_text)});
  if (sorted_for_root) {
    std::stable_sort(out.begin(), out.end(), [](const ListEntry& x, const ListEntry& y) {
      if (x.name != y.name) return x.name < y.name;
      return x.text < y.text;
    });
  }
  return out;
}

std::string usage_line(const CmdPath& path) {
  std::string s;
  for (const CmdDef* c : path) {
    if (!s.empty()) s += ' ';
    s += c->name;
  }
  if (path.empty()) return s;
  const CmdDef& cmd = *path.back();
  if (!visible_options(path).empty()) s += " [OPTIONS]";
  for (const ArgDef* a : visible_positionals(cmd)) s += " " + positional_usage(*a);
  if (!cmd.subs.empty()) s += cmd.sub_mode == argparse::SubMode::Required ? " <COMMAND>" : " [COMMAND]";
  return s;
}

std::string help_text(const CmdPath& path, bool long_help) {
  const CmdDef& cmd = *path.back();
  if (!cmd.help_template.empty()) return templated_help(path, long_help);
  std::string out;
  std::string about = about_text(cmd, long_help);
  if (!about.empty()) out += about + "\n\n";
  out += "Usage: " + usage_line(path) + "\n";
  if (!cmd.subs.empty()) {
    std::vector<Row> rows;
    for (auto& e : subcommand_entries(cmd, false)) rows.push_back({e.name, e.text});
    out += "\nCommands:\n" + rows_text(rows);
  }
  auto positionals = visible_positionals(cmd);
  if (!positionals.empty()) {
    std::vector<Row> rows;
    for (const ArgDef* a : positionals) rows.push_back({positional_usage(*a), arg_help(*a, long_help)});
    out += "\nArguments:\n" + rows_text(rows);
  }
  out += "\nOptions:\n" + options_text(path, long_help);
  if (!cmd.after_help.empty()) out += "\n" + cmd.after_help;
  chop_final_newlines(out);
  return out;
}

std::string error_report(const ParseError& e) {
  std::string out = "error: " + proto::oneline::visible_lines(e.message) + "\n";
  if (!e.path.empty()) out += "\nUsage: " + usage_line(e.path) + "\n";
  out += "\nFor more information, try '--help'.\n";
  return out;
}

int render_help(const ParseError& e) {
  switch (e.kind) {
    case ErrorKind::DisplayHelp:
    case ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand: {
      std::string text = help_text(e.path, e.long_help) + "\n";
      print_stdout(render_inline_markup(text, stdout_color_enabled()));
      return 0;
    }
    case ErrorKind::DisplayVersion: {
      const CmdDef& root = *e.path.front();
      print_stdout(root.name + " " + root.version + "\n");
      return 0;
    }
    default:
      print_stderr(error_report(e));
      return 2;
  }
}

}  // namespace qel::cli::helpfmt

namespace qel::cli {

bool color_decision(bool is_terminal) {
  if (const char* f = std::getenv("CLICOLOR_FORCE");
      f && *f && std::strcmp(f, "0") != 0 && proto::text::is_valid_utf8(f)) {
    return true;
  }
  if (std::getenv("NO_COLOR")) return false;
  if (const char* c = std::getenv("CLICOLOR"); c && std::strcmp(c, "0") == 0) return false;
  return is_terminal;
}

bool stdout_color_enabled() { return color_decision(::isatty(STDOUT_FILENO) == 1); }
bool stderr_color_enabled() { return color_decision(::isatty(STDERR_FILENO) == 1); }

void eprint_accent_line(std::string_view line) {
  bool color = false;
  if (const char* f = std::getenv("FORCE_COLOR"); f && std::strcmp(f, "0") != 0) {
    color = true;
  } else if (!std::getenv("NO_COLOR")) {
    color = ::isatty(STDERR_FILENO) == 1;
  }
  emit_accented(line, color);
}

void emit_accented(std::string_view line, bool colour) {
  std::string shown = proto::oneline::escape_one_line(line);
  if (colour) shown = "\x1b[94m" + shown.substr(0, shown.size() - 1) + "\x1b[0m\n";
  proto::oneline::write_stderr(shown);
}

namespace {

void emit_marked_up(std::string_view shown) {
  proto::oneline::write_stderr(helpfmt::render_inline_markup(shown, stderr_color_enabled()) + "\n");
}

std::string without_line_end(std::string_view text) {
  if (text.ends_with("\r\n")) text.remove_suffix(2);
  else if (text.ends_with('\n')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

void emit_rendered(std::string_view text) { emit_marked_up(proto::oneline::visible(without_line_end(text))); }

void emit_rendered_lines(std::string_view text) {
  emit_marked_up(proto::oneline::visible_lines(without_line_end(text)));
}

}  // namespace qel::cli
