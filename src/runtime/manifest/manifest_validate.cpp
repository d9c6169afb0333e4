/*
 * Judges a manifest that has already been read and gives back the first broken rule as a
 * ManifestError. validate_manifest runs one small check per section in a fixed order; a check
 * stops at its first failure and builds the error through invalid(). check_substitution_keys is a
 * separate pass over the session and environment templates, which validate_manifest does not call,
 * and it can send warnings to a sink and still succeed. The remaining functions stand alone and
 * keep no state: version comparison, the time budget of an invocation, and the matching of hint
 * keywords.
 */
#include "runtime/manifest/manifest_validate.hpp"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <limits>

#include "platform/result.hpp"
#include "proto/oneline.hpp"
#include "proto/served_entry.hpp"
#include "proto/text.hpp"
#include "runtime/launch/template_keys.hpp"
#include "store/context/monic.hpp"

namespace qel::runtime::manifest {

std::string ManifestError::display() const {
  switch (kind) {
    case Kind::Parse: return "manifest parse error: " + detail;
    case Kind::Validation: return "manifest invalid: " + detail;
    case Kind::UnknownProfile: return "unknown adapter profile '" + detail + "'";
  }
  return detail;
}

// Works on the text of display(), so the prefix is part of the line. The lines "manifest parse
// error: bad value", "  |", "3 | a = x" and "in `a`" become "manifest parse error: bad value in
// `a`": the two bar lines go, and a key path is joined by a space where other lines get ": ".
std::string ManifestError::one_line() const {
  const std::string shown = display();
  std::string out;
  std::size_t at = 0;
  // The bound is <= so that a text ending in a newline still has a valid, empty last line, which
  // is skipped below. After the real last line `at` is size + 1 and the loop ends.
  while (at <= shown.size()) {
    std::size_t end = shown.find('\n', at);
    if (end == std::string::npos) end = shown.size();
    std::string_view line(shown.data() + at, end - at);
    at = end + 1;
    // An excerpt line: an optional line number, then the bar.
    std::size_t i = line.find_first_not_of(" 0123456789");
    // The bar must be the first character that is neither a space nor a digit, so a message with a
    // '|' further along is kept. A line of digits and spaces alone gives npos and is kept too.
    if (line.empty() || (i != std::string_view::npos && line[i] == '|')) continue;
    if (!out.empty()) out += line.starts_with("in `") ? " " : ": ";
    out += line;
  }
  return out;
}

std::string ManifestError::debug() const {
  std::string_view name = kind == Kind::Parse ? "Parse" : kind == Kind::Validation ? "Validation" : "UnknownProfile";
  return std::string(name) + "(" + proto::text::debug_str(detail) + ")";
}

namespace {

using Result = qel::Result<void, ManifestError>;

std::unexpected<ManifestError> invalid(std::string message) {
  return std::unexpected(ManifestError::validation(std::move(message)));
}

// Text that trims away to nothing counts as missing, so a value of spaces is refused wherever this
// is used. The checks that test an optional for presence alone do not call it and accept such a
// value.
bool blank(std::string_view s) { return proto::text::trim(s).empty(); }

// A text that can serve as one path component: not blank, not "." or "..", and free
// of control characters and of '/', ':' and '\'.
bool is_safe_segment(std::string_view s) {
  if (blank(s) || s == "." || s == "..") return false;
  for (std::size_t i = 0; i < s.size();) {
    // Decoding whole characters, not bytes, matters for the range 0x7F to 0x9F: bytes in that
    // range also occur inside ordinary multi-byte characters, and a byte test would refuse those.
    proto::text::Utf8Char c = proto::text::decode_utf8(s, i);
    i += c.len;
    if (c.ch < 0x20 || (c.ch >= 0x7F && c.ch <= 0x9F)) return false;
    if (c.ch == '/' || c.ch == ':' || c.ch == '\\') return false;
  }
  return true;
}

// Why a docs_dir does not name a directory inside the adapter directory, or nothing.
// Windows path forms are refused too, so that a manifest means the same everywhere:
// '\' separates like '/', and a drive letter with its colon is a prefix.
std::optional<std::string_view> docs_dir_problem(std::string_view dir) {
  if (blank(dir)) return "adapter.docs_dir must name a directory";
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  // A drive letter is refused even without a separator behind it: "C:docs" fails just as "C:\docs"
  // does. Reading dir[0] needs no length test, because a blank text has already returned.
  bool drive = dir.size() >= 2 && dir[1] == ':' &&
               ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z'));
  if (is_sep(dir[0]) || drive) return "adapter.docs_dir is adapter-relative and must not be absolute";
  std::size_t start = 0;
  while (start <= dir.size()) {
    std::size_t end = start;
    while (end < dir.size() && !is_sep(dir[end])) ++end;
    // Whole components are compared, so "a/../b" and "a\.." are refused while "..notes" and "a..b"
    // pass. Nothing is resolved: "a/../b" is refused although it would end up inside the
    // directory.
    if (dir.substr(start, end - start) == "..") {
      return "adapter.docs_dir must not contain a parent-directory component (it leaves the adapter directory)";
    }
    start = end + 1;
  }
  return std::nullopt;
}

using Checked = qel::Result<void, ManifestError>;

// [adapter]: its name, version, served short path, docs folder, and the kind's section.
Checked check_adapter(const Manifest& m) {
  const Adapter& a = m.adapter;
  const std::string& name = a.name;
  if (blank(a.name)) return invalid("adapter.name must not be empty");
  if (blank(a.version)) return invalid("adapter '" + name + "': version must not be empty");
  if (a.web_short_path &&
      (!is_safe_segment(*a.web_short_path) || proto::is_reserved_served_name(*a.web_short_path))) {
    return invalid("adapter.web_short_path must be a safe, non-reserved served name");
  }
  if (a.docs_dir) {
    if (auto why = docs_dir_problem(*a.docs_dir)) {
      return invalid("MANIFEST_DOCS_DIR_OUTSIDE:" + name + ": " + std::string(*why));
    }
  }
  // The kind and the [shell] section must agree in both directions, and this check runs first.
  // Later checks can therefore take a shell adapter to have its section when they are reached
  // through validate_manifest.
  if (a.kind == AdapterKind::Harness && m.shell) {
    return invalid("harness adapter '" + name + "' must not declare a [shell] section (set kind = \"shell\")");
  }
  if (a.kind == AdapterKind::Shell && !m.shell) {
    return invalid("shell adapter '" + name + "' is missing its [shell] section");
  }
  return {};
}

Checked check_service(const Manifest& m) {
  if (!m.service) return {};
  const std::string& name = m.adapter.name;
  if (blank(m.service->command)) {
    return invalid("adapter '" + name +
                   "': [service].command must not be empty — a declared service means qel-core owns and "
                   "supervises a process");
  }
  // The service section is optional, but once it is declared its grace time has to leave at least
  // one millisecond.
  if (m.service->stop_grace_ms == 0) {
    return invalid("adapter '" + name +
                   "': [service].stop_grace_ms must be > 0 — quiesce is cooperative exit within a grace "
                   "deadline, and a zero grace leaves no window to exit in");
  }
  return {};
}

Checked check_shell(const Manifest& m) {
  if (m.adapter.kind != AdapterKind::Shell || !m.shell) return {};
  // A label on a disabled tunnel is refused rather than ignored. An enabled tunnel without a label
  // is fine.
  if (m.shell->tunnel.protocol && !m.shell->tunnel.enable) {
    return invalid(
        "[shell.tunnel]: `protocol` label needs `enable = true` — the label only describes an enabled "
        "tunnel's opaque wire");
  }
  for (const auto& [command, cap] : m.shell->capabilities) {
    // A class key needs an approval that can be granted, so it is refused with None and accepted
    // with the other approval values. A capability without a class key may use any approval value.
    if (cap.class_key && cap.require_approval == ShellApproval::None) {
      return invalid("[shell.capabilities." + command +
                     "]: `class_key` needs a gated `require_approval` (remembered|always) — a class key only "
                     "scopes a grant");
    }
  }
  return {};
}

Checked check_history(const Manifest& m) {
  if (!m.history) return {};
  const History& h = *m.history;
  // Each strategy is held to the keys it uses, and keys belonging to another strategy are not
  // refused. Presence alone is tested here, so a blank text passes.
  if (h.strategy == HistoryStrategy::Fetcher && !h.fetcher) {
    return invalid("[history] strategy = \"fetcher\" requires `fetcher`");
  }
  if (h.strategy == HistoryStrategy::LocateNormalize && (!h.locate_template || !h.normalize_command)) {
    return invalid("[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`");
  }
  return {};
}

Checked check_digest(const Manifest& m) {
  if (!m.digest) return {};
  const Digest& d = *m.digest;
  if (blank(d.extractor)) return invalid("[digest] requires a non-empty `extractor` command");
  // The digest may borrow its location from the history section. With no `source`, a [history]
  // table that has `locate_template` is enough, whatever strategy that history declares; with
  // neither, there is nothing to read from.
  if (d.strategy == DigestStrategy::LocateNormalize && !d.source &&
      (!m.history || !m.history->locate_template)) {
    return invalid(
        "[digest] strategy = \"locate_normalize\" needs `source` (own-source) or a [history] "
        "`locate_template` to read from (use strategy = \"fetcher\" if the extractor locates itself; a "
        "log-less adapter pushes via `api digest-entry` and declares no [digest])");
  }
  // An absent window is accepted; a declared window of 0 is not.
  if (d.window_turns && *d.window_turns == 0) return invalid("[digest] `window_turns` must be greater than 0");
  return {};
}

Checked check_idle_translation_binary(const Manifest& m) {
  if (!m.message_idle_translation_binary) return {};
  const IdleTranslationBinary& t = *m.message_idle_translation_binary;
  // The conflict is tested before the blank checks, so two declared keys are reported as a
  // conflict even when one of them is blank.
  if (t.command && t.path) {
    return invalid(
        "[message-idle-translation-binary] declare exactly one of `command` or `path` (both set; `path` is "
        "deprecated — prefer `command`)");
  }
  if (t.command && blank(*t.command)) {
    return invalid("[message-idle-translation-binary] `command` must be non-empty");
  }
  if (t.path && blank(*t.path)) {
    return invalid(
        "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no "
        "translation binary)");
  }
  return {};
}

Checked check_env(const Manifest& m) {
  for (const auto& [var, e] : m.env) {
    // An injected variable must say what to inject. The test is for presence, so an empty text
    // counts as a value.
    if (e.direction == EnvDirection::Inject && !e.value) {
      return invalid("[env." + var + "] direction = \"inject\" requires a `value`");
    }
  }
  return {};
}

Checked check_update(const Manifest& m) {
  if (!m.update) return {};
  const Update& u = *m.update;
  // What is required depends on the avenue. For file_pull the repository is checked before the
  // signing key, so a section lacking both reports `repo` first.
  switch (u.avenue) {
    case UpdateAvenue::Delegated:
      if (!u.command) return invalid("[update] avenue = \"delegated\" requires `command`");
      break;
    case UpdateAvenue::FilePull:
      if (!u.repo) return invalid("[update] avenue = \"file_pull\" requires `repo`");
      if (!u.signing_key) {
        return invalid("[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)");
      }
      break;
    case UpdateAvenue::GhRelease:
      if (!u.repo) {
        return invalid(
            "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship "
            "updates)");
      }
      break;
  }
  // This stands after the switch because a post-step may accompany any avenue.
  if (u.post && blank(u.post->command)) {
    return invalid("[update.post] `command` must be non-empty (omit the table for no post-step)");
  }
  return {};
}

}  // namespace

// The order decides which message is seen when several rules are broken: a manifest with a blank
// adapter name and a bad [update] section reports the name. A new check has to be added to this
// chain to take effect.
qel::Result<void, ManifestError> validate_manifest(const Manifest& m) {
  QEL_TRY_VOID(check_adapter(m));
  QEL_TRY_VOID(check_service(m));
  QEL_TRY_VOID(check_shell(m));
  QEL_TRY_VOID(check_history(m));
  QEL_TRY_VOID(check_digest(m));
  QEL_TRY_VOID(check_idle_translation_binary(m));
  QEL_TRY_VOID(check_env(m));
  return check_update(m);
}

qel::Result<void, ManifestError> check_substitution_keys(const Manifest& m) {
  // The sink turns each warning into one line on the way out, which is why the other overload may
  // pass on names and keys as they were written.
  return check_substitution_keys(m, [](std::string_view line) { proto::oneline::emit(line); });
}

// Goes through the session roles first and the environment values second, and returns at the first
// refusal. Warnings about the retired role go out as they are found, so the sink may already have
// been called when an error comes back.
qel::Result<void, ManifestError> check_substitution_keys(const Manifest& m, const WarningSink& warn) {
  const std::string& name = m.adapter.name;
  for (const auto& [role, tmpl] : declared_session_roles(m.session)) {
    if (role == "psyche_init") {
      // Retired: never spawned, so its templates only draw warnings.
      std::vector<std::string> dead;
      // Keys are collected without removing duplicates, so one that appears in the command, in the
      // working directory and in `keys` is warned about once for each place.
      auto gather = [&](const std::string& t) {
        for (auto& k : template_placeholders(t)) {
          if (!is_fillable_key(role, k)) dead.push_back(std::move(k));
        }
      };
      gather(tmpl->command);
      if (tmpl->cwd) gather(*tmpl->cwd);
      for (const auto& k : tmpl->keys) {
        if (!is_fillable_key(role, k)) dead.push_back(k);
      }
      for (const auto& k : dead) {
        warn("MANIFEST_DEAD_KEY:" + name + ": [session.psyche_init] references `{" + k +
             "}`, not a fillable key — this role is retired (never spawned); remove the dead reference");
      }
      if (has_unterminated_placeholder(tmpl->command) || (tmpl->cwd && has_unterminated_placeholder(*tmpl->cwd))) {
        warn("MANIFEST_DEAD_KEY:" + name +
             ": [session.psyche_init] has an unterminated `{` — this role is retired (never spawned); fix or "
             "remove the template");
      }
      // Leaving here keeps the retired role away from the refusals below; otherwise an old
      // manifest that still carries it would be rejected.
      continue;
    }
    std::string prefix = "[session." + std::string(role) + "] ";
    auto check_field = [&](std::string_view field, const std::string& t) -> Result {
      // The brace is tested before the keys, so a template with both faults reports the brace.
      if (has_unterminated_placeholder(t)) {
        return invalid(prefix + std::string(field) + ": unterminated `{` — every placeholder needs a closing `}`");
      }
      for (const auto& k : template_placeholders(t)) {
        if (!is_fillable_key(role, k)) {
          return invalid(prefix + std::string(field) + ": `{" + k +
                         "}` is not a substitution key qel-core can fill for this role — retired or misspelled? "
                         "(`adapter add`/`update` refuses it before registering)");
        }
      }
      return {};
    };
    if (auto r = check_field("command", tmpl->command); !r) return r;
    if (tmpl->cwd) {
      if (auto r = check_field("cwd", *tmpl->cwd); !r) return r;
    }
    // The declared list is checked apart from the templates, so an unknown key is refused here
    // even if no template uses it.
    for (const auto& k : tmpl->keys) {
      if (!is_fillable_key(role, k)) {
        return invalid(prefix + "keys: declared `{" + k + "}` is not a substitution key qel-core can fill for this role");
      }
    }
    // Stripping clashes only with a variable that [env] marks as read. A variable that [env] does
    // not mention, or that it injects, may be listed in env_remove.
    for (const auto& var : tmpl->env_remove) {
      auto it = m.env.find(var);
      if (it != m.env.end() && it->second.direction == EnvDirection::Read) {
        return invalid(prefix + "env_remove strips `" + var + "`, but [env." + var +
                       "] is direction = \"read\" (captured + threaded onto the spawn env) — a var cannot be both "
                       "stripped and threaded");
      }
    }
  }
  // Environment values belong to no single role, so their keys are tested against the
  // environment's own set instead of a role's. The direction does not matter: any declared value
  // is checked.
  for (const auto& [var, e] : m.env) {
    if (!e.value) continue;
    if (has_unterminated_placeholder(*e.value)) {
      return invalid("[env." + var + "] value: unterminated `{` — every placeholder needs a closing `}`");
    }
    for (const auto& k : template_placeholders(*e.value)) {
      if (!is_fillable_env_key(k)) {
        return invalid("[env." + var + "] value: `{" + k +
                       "}` is not a substitution key qel-core can fill (retired or misspelled?)");
      }
    }
  }
  return {};
}

namespace {

// One component of a dotted version: trimmed, decimal digits with an optional '+';
// anything else, and anything above the 64-bit range, counts 0.
std::uint64_t version_component(std::string_view s) {
  s = proto::text::trim(s);
  // from_chars does not take a leading '+', so one is removed by hand: "+7" gives 7, while "++7"
  // and "-7" give 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer matters because from_chars stops at the first non-digit and reports success.
  // Without that test "3rc1" would count as 3 instead of 0.
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

// Gives at least one component: an empty text yields {0}, and "1.2." yields {1, 2, 0}, since the
// text behind the last dot counts as well.
std::vector<std::uint64_t> version_components(std::string_view s) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    out.push_back(version_component(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

bool compare_dotted_versions(std::string_view have, std::string_view need) {
  auto a = version_components(have);
  auto b = version_components(need);
  std::size_t n = std::max(a.size(), b.size());
  // The first difference decides. "1.10" is at least "1.9" because 10 > 9 as numbers, "1.2" equals
  // "1.2.0" through padding, and "1.2" falls short of "1.2.1" because 0 < 1.
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = i < a.size() ? a[i] : 0;
    std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return true;
}

// The cap touches declared values: 600 becomes 300 and 45 stays 45.
std::uint64_t invocation_budget(const SessionRole* role) {
  if (!role || !role->invocation_budget_secs) return DEFAULT_INVOCATION_BUDGET_SECS;
  return std::min(*role->invocation_budget_secs, MAX_INVOCATION_BUDGET_SECS);
}

// The active-profile pointers build their keys on this function, so a change in the mapping can
// leave stored keys that no longer match.
std::string lower_text(std::string_view s) { return proto::text::to_lower(s); }

bool keyword_matches(std::string_view keyword, bool regex, std::string_view text) {
  return store::monic::trigger_matches(keyword, regex, text);
}

// The order of the keywords decides which one is reported. The result is a copy in the manifest's
// own spelling, not the lower-cased form, and a hint without keywords gives nothing.
std::optional<std::string> find_matching_hint(const Hint& hint, std::string_view text) {
  for (const auto& k : hint.keywords) {
    if (keyword_matches(k, hint.regex, text)) return k;
  }
  return std::nullopt;
}

}  // namespace qel::runtime::manifest
