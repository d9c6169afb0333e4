#include "cli/api/api_hint.hpp"

#include <cstdio>
#include <functional>

#include "cli/api/api_now_signal.hpp"
#include "cli/api/api_state.hpp"
#include "cli/core/output.hpp"
#include "platform/fs/fs.hpp"
#include "platform/siphash.hpp"
#include "platform/term_raw.hpp"
#include "proto/oneline.hpp"
#include "runtime/manifest/manifest_validate.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::cli::api {

namespace mf = runtime::manifest;

std::string hint_id(const mf::Hint& hint) {
  platform::SipHasher13 h;
  h.write_u64(hint.keywords.size());
  const unsigned char end = 0xFF;
  for (const auto& k : hint.keywords) {
    h.write(k);
    h.write(&end, 1);
  }
  h.write(hint.text);
  h.write(&end, 1);
  const unsigned char flag = hint.regex ? 1 : 0;
  h.write(&flag, 1);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h.finish()));
  return buf;
}

std::filesystem::path hints_seen_path(std::string_view session) {
  return store::perch::session_dir(session) / "hints-seen";
}

namespace {

// Walks the hints in order; the first unseen match gives its line and is recorded.
std::optional<std::string> first_unseen_hint(const mf::Manifest& manifest, std::string_view session,
                                             std::string_view text,
                                             const std::function<std::string(const std::string&)>& key_of,
                                             const std::function<std::string(const mf::Hint&, const std::string&)>& line_of) {
  const auto path = hints_seen_path(session);
  auto read = load_seen_set(path);
  // A file past its bound may hold any hint: none is offered, and it starts again.
  auto seen = read ? std::move(*read) : SeenSet{};
  for (const auto& h : manifest.hints) {
    auto key = key_of(hint_id(h));
    if (seen.contains(key)) continue;
    auto keyword = mf::find_matching_hint(h, text);
    if (!keyword) continue;
    seen.insert(key);
    save_seen_set(path, seen);
    if (!read) return std::nullopt;
    return line_of(h, *keyword);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> keyword_hint(const mf::Manifest& manifest, std::string_view session, std::string_view text) {
  return first_unseen_hint(
      manifest, session, text, [](const std::string& id) { return id; },
      [&](const mf::Hint& h, const std::string& kw) {
        return "keyword hint for QEL adapter " + manifest.adapter.name + ": \"" + kw + "\"-->" + h.text;
      });
}

std::optional<std::string> shell_keyword_hint(const mf::Manifest& manifest, std::string_view session,
                                              std::string_view text, std::string_view shell_adapter, bool teaser) {
  const std::string shell(shell_adapter);
  const std::string form = teaser ? "teaser" : "full";
  return first_unseen_hint(
      manifest, session, text, [&](const std::string& id) { return shell + "/" + form + "/" + id; },
      [&](const mf::Hint& h, const std::string& kw) {
        if (teaser)
          return "the " + shell + " shell has a hint about \"" + kw + "\". `qel adapter hints " + shell +
                 "` if you want to see it.";
        return "keyword hint for QEL shell adapter " + shell + ": \"" + kw + "\"-->" + h.text;
      });
}

int hint(const mf::Manifest* manifest, std::string_view session) {
  if (!manifest) {
    proto::oneline::emit("NO_MANIFEST: hint needs --manifest");
    return 1;
  }
  if (manifest->hints.empty()) return 0;
  const std::string text = read_stdin_to_end();
  if (text.empty() || !platform::fs::is_utf8(text)) return 0;
  if (auto line = keyword_hint(*manifest, session, text)) (void)platform::term::write_all(1, *line + "\n");
  return 0;
}

}  // namespace qel::cli::api
