/*
 * Turns command output or stored log text into a list of lines, with a typed error for each way of
 * failing. Both readers first settle where the text comes from: a command that fetches it by
 * itself, or a file whose path is filled from a template and whose bytes become the command's
 * input. A zero exit code leads to output_lines, and other outcomes become an error variant that
 * text() renders. The history reader has a third road without a command, the endpoint's log in the
 * store. No state is kept between calls.
 */
#include "live/history.hpp"

#include <cerrno>
#include <cstring>

#include "platform/fs/fs.hpp"
#include "proto/overload.hpp"
#include "proto/text.hpp"
#include "store/iolog/perch_logs.hpp"
#include "store/perch/perch.hpp"

namespace qel::live {

std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // Each pass moves pos past one newline, or to the end when the last line has none, so the loop
  // ends on any input. "a\r\n\n  b" gives "a" and "  b"; an empty text gives no lines.
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    line = proto::text::trim_end(line);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

}  // namespace qel::live

namespace qel::live::digest {

std::string DigestSourceError::text() const {
  return std::visit(
      proto::Overload{
          [](const NoSource&) {
            return std::string("[digest] has no resolvable source (no `source` and no [history] locate_template)");
          },
          [](const Fill& f) { return "[digest] source/extractor fill failed: " + f.error.text(); },
          [](const Read& r) { return "reading the digest source failed: " + r.error; },
          [](const Extractor& e) { return "digest extractor failed: " + e.error.text(); },
          [](const Exited& e) {
            return "digest extractor exited " + runtime::exit_code_debug(e.status) + ": " +
                   std::string(proto::text::trim(e.stderr_text));
          },
      },
      v);
}

qel::Result<std::vector<std::string>, DigestSourceError> run_source(
    const runtime::manifest::Digest& digest, const std::optional<runtime::manifest::History>& history,
    const runtime::TemplateValues& keys, std::chrono::nanoseconds budget,
    const std::optional<std::string>& install_dir) {
  using E = DigestSourceError;
  // A placeholder error that is not reported: each branch below either returns or overwrites ran
  // before it is looked at.
  qel::Result<runtime::BoundedOutput, runtime::InvokeError> ran = std::unexpected(runtime::InvokeError{});
  if (digest.strategy == runtime::manifest::DigestStrategy::Fetcher) {
    // The extractor fetches for itself here, so it gets no input and no added "source" key.
    ran = runtime::invoke_bounded_with_input(digest.extractor, keys, budget, std::nullopt, install_dir);
  } else {
    std::optional<std::string> tmpl = digest.source;
    // The digest's own source wins; the history template is used only when source is absent. A
    // source that is set but empty still counts as set.
    if (!tmpl && history && history->locate_template) tmpl = history->locate_template;
    if (!tmpl) return std::unexpected(E{E::NoSource{}});
    auto path = runtime::substitute_placeholders(*tmpl, keys);
    if (!path) return std::unexpected(E{E::Fill{path.error()}});
    auto bytes = platform::fs::read_file(*path);
    if (!bytes) return std::unexpected(E{E::Read{bytes.error().text}});
    // A copy, because keys belongs to the caller. The extractor gets the file twice over: its path
    // under "source", replacing a value the caller had there, and its bytes as input.
    auto with_source = keys;
    with_source["source"] = *path;
    ran = runtime::invoke_bounded_with_input(digest.extractor, with_source, budget, std::move(*bytes), install_dir);
  }
  if (!ran) return std::unexpected(E{E::Extractor{ran.error()}});
  // The code is optional, and an absent one does not equal 0, so a command that ended without an
  // exit code falls through to Exited.
  if (ran->code() == 0u) return output_lines(ran->stdout_text);
  return std::unexpected(E{E::Exited{ran->code(), std::move(ran->stderr_text)}});
}

}  // namespace qel::live::digest

namespace qel::live::history {

namespace {

using runtime::manifest::HistoryStrategy;

// The shared tail of both command strategies: a command that could not be run becomes Invoke, one
// that ran and failed becomes Exited through classify_output, and only a zero exit is split into
// lines.
qel::Result<std::vector<std::string>, HistoryError> lines_of(
    qel::Result<runtime::BoundedOutput, runtime::InvokeError> ran) {
  if (!ran) return std::unexpected(HistoryError{HistoryError::Invoke{ran.error()}});
  auto out = classify_output(std::move(*ran));
  if (!out) return std::unexpected(out.error());
  return output_lines(*out);
}

}  // namespace

std::string HistoryError::text() const {
  return std::visit(
      proto::Overload{
          [](const MissingKey& m) { return "[history] strategy " + m.strategy + " needs `" + m.key + "`"; },
          [](const Invoke& i) { return "history command failed: " + i.error.text(); },
          [](const Read& r) { return "reading the history failed: " + r.error; },
          [](const Exited& e) {
            return "history command exited " + runtime::exit_code_debug(e.status) + ": " +
                   std::string(proto::text::trim(e.stderr_text));
          },
      },
      v);
}

qel::Result<std::string, HistoryError> classify_output(runtime::BoundedOutput out) {
  if (out.code() == 0u) return std::move(out.stdout_text);
  return std::unexpected(HistoryError{HistoryError::Exited{std::move(out.stderr_text), out.code()}});
}

qel::Result<std::vector<std::string>, HistoryError> read_lines(const std::optional<runtime::manifest::History>& history,
                                                              const runtime::TemplateValues& keys,
                                                              std::string_view endpoint,
                                                              std::optional<std::string_view> parent,
                                                              std::chrono::nanoseconds budget) {
  using E = HistoryError;
  // No [history] section means Native. The two branches below may therefore dereference history
  // unchecked: they are reached only when it is present.
  const auto strategy = history ? history->strategy : HistoryStrategy::Native;
  if (strategy == HistoryStrategy::Fetcher) {
    if (!history->fetcher) return std::unexpected(E{E::MissingKey{"fetcher", "fetcher"}});
    return lines_of(runtime::invoke_bounded(*history->fetcher, keys, budget));
  }
  if (strategy == HistoryStrategy::LocateNormalize) {
    if (!history->locate_template) return std::unexpected(E{E::MissingKey{"locate_template", "locate_normalize"}});
    // Both keys are checked before the file is touched, so an incomplete section is reported as
    // "[history] strategy locate_normalize needs `normalize_command`" and not as a read failure.
    if (!history->normalize_command) return std::unexpected(E{E::MissingKey{"normalize_command", "locate_normalize"}});
    auto path = runtime::substitute_placeholders(*history->locate_template, keys);
    if (!path) return std::unexpected(E{E::Invoke{path.error()}});
    auto bytes = platform::fs::read_file(*path);
    if (!bytes) return std::unexpected(E{E::Read{bytes.error().text}});
    return lines_of(runtime::invoke_bounded(*history->normalize_command, keys, budget, std::move(*bytes)));
  }
  auto text = store::perch_logs::read_log(store::perch::endpoint_dir(endpoint, parent), store::perch_logs::kHistoryLog);
  if (!text) {
    // A log that does not exist is an empty history, not an error; other read failures are passed
    // on.
    if (text.error().kind == platform::IoKind::NotFound) return std::vector<std::string>{};
    return std::unexpected(E{E::Read{text.error().text}});
  }
  return output_lines(*text);
}

}  // namespace qel::live::history
