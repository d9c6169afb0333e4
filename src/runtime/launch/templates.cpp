#include "runtime/launch/templates.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "platform/result.hpp"
#include "proto/overload.hpp"
#include "proto/text.hpp"

namespace qel::runtime {

namespace {

// Integer part, then the fraction with trailing zeros dropped (none when zero).
std::string decimal(std::uint64_t whole, std::uint64_t frac, int width) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  f.insert(0, static_cast<std::size_t>(width) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

// The first `n` characters of `s` (a faulty byte counts as one).
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) pos += proto::text::decode_utf8(s, pos).len;
  return s.substr(0, pos);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool has_extension(const std::filesystem::path& p) {
  std::string name = p.filename().string();
  if (name.empty() || name == "..") return false;
  auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0;
}

bool blank(const std::optional<std::string>& s) { return !s || proto::text::trim(*s).empty(); }

std::optional<std::string> usable_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !proto::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string duration_display(std::chrono::nanoseconds d) {
  auto total = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  std::uint64_t secs = total / 1000000000ULL, nanos = total % 1000000000ULL;
  if (secs > 0) return decimal(secs, nanos, 9) + "s";
  if (nanos >= 1000000) return decimal(nanos / 1000000, nanos % 1000000, 6) + "ms";
  if (nanos >= 1000) return decimal(nanos / 1000, nanos % 1000, 3) + "µs";
  return std::to_string(nanos) + "ns";
}

std::string InvokeError::text() const {
  return std::visit(
      proto::Overload{
          [](const MissingKey& e) { return "no value for substitution key {" + e.key + "} in command: " + e.command; },
          [](const EmptyCommand&) { return std::string("command template produced an empty command"); },
          [](const NoRole& e) { return "manifest declares no [session." + e.role + "] role"; },
          [](const Spawn& e) { return "failed to spawn session: " + e.error.text; },
          [](const TimedOut& e) {
            return "bounded invocation timed out after " + duration_display(e.budget) + " (killed): " + e.command;
          },
      },
      v);
}

qel::Result<std::string, InvokeError> substitute_placeholders(std::string_view tmpl, const TemplateValues& values) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      return out;
    }
    out.append(tmpl.substr(pos, open - pos));
    std::size_t close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos)
      return std::unexpected(InvokeError{InvokeError::MissingKey{
          std::string(first_chars(tmpl.substr(open + 1), 16)), std::string(tmpl)}});
    std::string key(tmpl.substr(open + 1, close - open - 1));
    auto it = values.find(key);
    if (it == values.end())
      return std::unexpected(InvokeError{InvokeError::MissingKey{std::move(key), std::string(tmpl)}});
    out.append(it->second);
    pos = close + 1;
  }
}

std::string substitute_known_keys(std::string_view tmpl, const std::optional<std::string>& adapter_dir,
                                  const std::optional<std::string>& adapter_name,
                                  const std::optional<std::string>& node) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) break;
    std::size_t close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(tmpl.substr(pos, open - pos));
    std::string_view key = tmpl.substr(open + 1, close - open - 1);
    const std::optional<std::string>* value = nullptr;
    if (key == "adapter_dir") value = &adapter_dir;
    else if (key == "adapter_name") value = &adapter_name;
    else if (key == "node") value = &node;
    if (value && *value)
      out.append(**value);
    else
      out.append(tmpl.substr(open, close - open + 1));
    pos = close + 1;
  }
  out.append(tmpl.substr(pos));
  return out;
}

std::vector<std::string> split_template(std::string_view tmpl) {
  std::vector<std::string> out;
  std::string cur;
  bool started = false;
  enum class Quote : std::uint8_t { None, Single, Double } quote = Quote::None;
  for (std::size_t pos = 0; pos < tmpl.size();) {
    auto c = proto::text::decode_utf8(tmpl, pos);
    std::string_view bytes = tmpl.substr(pos, c.len);
    pos += c.len;
    if (quote == Quote::Single) {
      if (c.valid && c.ch == U'\'') quote = Quote::None;
      else cur.append(bytes);
      continue;
    }
    if (c.valid && c.ch == U'\\') {
      if (pos >= tmpl.size()) {
        cur.append(bytes);
        started = true;
        continue;
      }
      auto next = proto::text::decode_utf8(tmpl, pos);
      std::string_view next_bytes = tmpl.substr(pos, next.len);
      const bool escapes = quote == Quote::None ||
                           (next.valid && (next.ch == U'"' || next.ch == U'\\' || next.ch == U'$' ||
                                           next.ch == U'`' || next.ch == U'\n'));
      if (!escapes) {
        cur.append(bytes);
        continue;
      }
      pos += next.len;
      // A backslash before a line break joins the lines.
      if (next.valid && next.ch == U'\n') continue;
      cur.append(next_bytes);
      started = true;
      continue;
    }
    if (c.valid && c.ch == U'"') {
      quote = quote == Quote::Double ? Quote::None : Quote::Double;
      started = true;
    } else if (c.valid && c.ch == U'\'' && quote == Quote::None) {
      quote = Quote::Single;
      started = true;
    } else if (c.valid && quote == Quote::None && proto::text::is_white_space(c.ch)) {
      if (started) out.push_back(std::move(cur));
      cur.clear();
      started = false;
    } else {
      cur.append(bytes);
      started = true;
    }
  }
  if (started) out.push_back(std::move(cur));
  return out;
}

qel::Result<std::vector<std::string>, InvokeError> expand_command_template(std::string_view tmpl,
                                                                             const TemplateValues& values) {
  std::vector<std::string> out;
  for (auto& arg : split_template(tmpl)) {
    auto r = substitute_placeholders(arg, values);
    if (!r) {
      auto& mk = std::get<InvokeError::MissingKey>(r.error().v);
      return std::unexpected(InvokeError{InvokeError::MissingKey{std::move(mk.key), std::string(tmpl)}});
    }
    out.push_back(std::move(*r));
  }
  return out;
}

void template_context(TemplateValues& values, const std::optional<std::string>& adapter_dir,
                      const std::optional<std::string>& adapter_name) {
  if (adapter_dir) values.insert_or_assign("adapter_dir", *adapter_dir);
  if (adapter_name) values.insert_or_assign("adapter_name", *adapter_name);
}

std::string resolve_program_path(std::string_view program, std::string_view adapter_dir) {
  std::filesystem::path prog{std::string(program)};
  std::filesystem::path joined = std::filesystem::path(std::string(adapter_dir)) / prog;
  if (is_regular_file(joined.string())) return joined.string();
  if (!has_extension(prog)) {
    std::string exe = joined.string() + ".exe";
    if (is_regular_file(exe)) return exe;
  }
  return std::string(program);
}

std::string expand_home(std::string_view text) {
  if (text.empty()) return {};
  bool lone = text == "~";
  bool prefixed = text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\');
  if (!lone && !prefixed) return std::string(text);
  // The Windows home variable first, then the POSIX one.
  auto home = usable_env("USERPROFILE");
  if (!home) home = usable_env("HOME");
  if (!home) return std::string(text);
  if (lone || text.size() == 2) return *home;
  std::string base = *home;
  while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  return base + "/" + std::string(text.substr(2));
}

void manifest_env_map(std::map<std::string, std::string>& out, const Manifest& manifest,
                      const std::map<std::string, std::string>& captured) {
  for (const auto& [name, var] : manifest.env) {
    if (var.direction != manifest::EnvDirection::Read) continue;
    std::optional<std::string> value;
    if (auto it = captured.find(name); it != captured.end())
      value = it->second;
    else
      value = var.value;
    if (!value) continue;
    out.try_emplace(name, expand_home(*value));
  }
}

std::optional<std::vector<std::string>> translation_binary_args(const IdleTranslationBinary& table,
                                                                const std::optional<std::string>& adapter_dir,
                                                                const std::optional<std::string>& adapter_name) {
  if (!blank(table.command)) {
    // Split first, so a directory or name with blanks or quotes stays in its argument.
    auto args = split_template(*table.command);
    if (args.empty()) return std::nullopt;
    for (auto& a : args) a = substitute_known_keys(a, adapter_dir, adapter_name, std::nullopt);
    if (adapter_dir) args[0] = resolve_program_path(args[0], *adapter_dir);
    return args;
  }
  if (!blank(table.path)) {
    std::string prog = *table.path;
    if (adapter_dir) prog = resolve_program_path(prog, *adapter_dir);
    return std::vector<std::string>{std::move(prog)};
  }
  return std::nullopt;
}

}  // namespace qel::runtime
