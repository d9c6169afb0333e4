#include "cli/api/api_shortform.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include "cli/commands/send/cmd_send.hpp"
#include "cli/core/output.hpp"
#include "platform/proc/child_pipes.hpp"
#include "platform/clock.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/process.hpp"
#include "platform/term_raw.hpp"
#include "proto/oneline.hpp"
#include "proto/shortform.hpp"
#include "store/iolog/dispatchlog.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli::api {

namespace {

void append_rows(std::string_view id, const std::vector<store::DispatchResult>& rows) {
  if (auto r = store::dispatchlog::append_results(store::perch::endpoint_dir(id), rows); !r)
    proto::oneline::emit("DISPATCH_RESULTS_WARN:" + std::string(id) + ": " + r.error());
}

store::DispatchStatus status_of(SendClass c) {
  switch (c) {
    case SendClass::Done: return store::DispatchStatus::Delivered{};
    case SendClass::Unreachable: return store::DispatchStatus::NoPerch{};
    case SendClass::Refused: break;
  }
  return store::DispatchStatus::NotDelivered{1};
}

// Starts one mint with the statement on its standard input; an error text when it
// could not be started.
std::optional<std::string> start_mint(const std::string& exe, std::string_view id, std::string_view statement) {
  auto pipe = platform::child_pipes::make_pipe();
  if (!pipe) return pipe.error().text;
  platform::SpawnOptions opts;
  opts.program = exe;
  opts.args = {"seal", "mint", "--minter", std::string(id), "--from-shortform"};
  opts.stdin_fd = pipe->read.get();
  opts.null_stdio = true;
  auto child = platform::spawn(opts);
  pipe->read.reset();
  if (!child) return child.error().text;
  (void)platform::term::write_all(pipe->write.get(), statement);
  return std::nullopt;
}

}  // namespace

void dispatch_shortform_spans(std::string_view id, std::string_view payload) {
  const auto spans = proto::shortform::parse_spans(payload);
  if (spans.empty()) return;
  const std::uint64_t at_ms = platform::clock::now_ms();
  std::vector<store::DispatchResult> rows;
  for (const auto& span : spans) {
    for (const auto& target : span.heads) {
      Send req;
      req.target = target;
      req.from = std::string(id);
      const SendClass outcome = cmd_send(req, span.rest);
      rows.push_back({std::string(id), target, status_of(outcome), at_ms});
    }
  }
  append_rows(id, rows);
}

void mint_shortform_seals(std::string_view id, std::string_view payload, bool mid) {
  const std::string ep(id);
  std::vector<store::DispatchResult> refused;
  for (const auto& st : proto::shortform::split_statements(payload)) {
    if (mid && st.unterminated) {
      proto::oneline::emit(
          "SEAL_BARE_MIDTURN: a bare `;;` seals through END OF OUTPUT, which a mid-turn span has not reached; close "
          "the pair, or place the marker in the turn's closing output");
      refused.push_back({ep, std::nullopt, store::DispatchStatus::SealRefused{"SEAL_BARE_MIDTURN"}, 0});
      continue;
    }
    auto exe = platform::proc::image_path(static_cast<std::uint32_t>(::getpid()));
    if (!exe) {
      proto::oneline::emit("SEAL_SHORTFORM_WARN:" + ep + ": cannot locate the qel binary (/proc/self/exe is unreadable)");
      continue;
    }
    if (auto err = start_mint(*exe, id, st.text))
      proto::oneline::emit("SEAL_SHORTFORM_WARN:" + ep + ": could not start the mint (" + *err + ")");
  }
  if (refused.empty()) return;
  const std::uint64_t now = platform::clock::now_ms();
  for (auto& r : refused) r.at_ms = now;
  append_rows(id, refused);
}

}  // namespace qel::cli::api
