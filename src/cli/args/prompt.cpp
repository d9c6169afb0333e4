#include "cli/args/prompt.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "cli/core/fault.hpp"
#include "cli/core/output.hpp"
#include "cli/core/stdin_read.hpp"
#include "proto/text.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/db/probe.hpp"
#include "platform/threads.hpp"

namespace qel::cli {

std::optional<std::string> prompt_line(std::string_view prompt) {
  if (::isatty(STDIN_FILENO) != 1) return std::nullopt;
  print_stderr(prompt);
  auto line = read_stdin_line();
  if (!line) return std::nullopt;
  std::string_view t = proto::text::trim(*line);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

AnswerSender::~AnswerSender() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mu);
  slot_->disconnected = true;
  slot_->cv.notify_all();
}

void AnswerSender::send(bool answer) {
  if (!slot_) return;
  std::lock_guard lock(slot_->mu);
  if (!slot_->answer) slot_->answer = answer;
  slot_->cv.notify_all();
}

namespace {

std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

}  // namespace

bool bounded_probe_wait(std::uint64_t secs, std::uint32_t nanos, bool default_answer, Probe probe) {
  const bool tracing = store::registry::probe_tracing();
  std::shared_ptr<std::atomic<bool>> progress;
  if (tracing) progress = std::make_shared<std::atomic<bool>>(false);
  auto stage = store::registry::probe_begin("unlisted.outer_wait", "wall_recv_timeout");
  const unsigned __int128 budget_ms = static_cast<unsigned __int128>(secs) * 1000u + nanos / 1'000'000u;
  const std::string budget_text = u128_text(budget_ms);
  stage.line("budget_ms=" + budget_text + " producer=queued");

  auto slot = std::make_shared<AnswerSender::Slot>();
  auto started = platform::threads::process_crew().start(
      "", [probe = std::move(probe), sender = std::make_shared<AnswerSender>(slot), progress, tracing]() mutable {
        store::registry::ScopedProbeTracing inherit(tracing);
        probe(std::move(*sender), progress);
      });
  if (!started) internal_failure("failed to spawn thread");

  // A budget beyond what the clock can hold waits as long as it can.
  const auto max_ms = static_cast<unsigned __int128>(std::chrono::milliseconds::max().count() / 4);
  const auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(budget_ms, max_ms)));
  std::optional<bool> answer;
  std::string outcome;
  {
    std::unique_lock lock(slot->mu);
    bool done = slot->cv.wait_for(lock, wait, [&] { return slot->answer.has_value() || slot->disconnected; });
    if (slot->answer) {
      answer = slot->answer;
      outcome = "received";
    } else if (done) {
      outcome = "producer_disconnected";
    } else {
      outcome = "outer_timeout";
    }
  }
  bool progressed = progress && progress->load();
  stage.end("outcome=" + outcome + " budget_ms=" + budget_text +
            " producer_progress=" + (progressed ? "true" : "false") + " cutoff_is_completion=false");
  return answer.value_or(default_answer);
}

std::optional<std::string> cwd_or_current_dir(std::optional<std::string> dir) {
  if (dir) return dir;
  std::error_code ec;
  auto cur = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return proto::text::to_valid_utf8(cur.string());
}

std::optional<std::string> cwd_from_info(std::optional<std::string> dir, bool use_recorded, std::string_view endpoint) {
  if (dir) return dir;
  if (!use_recorded) return std::nullopt;
  auto info = store::info_json::read(store::perch::endpoint_dir(endpoint));
  if (!info) return std::nullopt;
  return info->cwd;
}

std::string dashes_for_separators(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '/' || c == '\\') c = '-';
  }
  return s;
}

std::string_view status_class_word(std::uint8_t status_class) {
  switch (status_class) {
    case 0: return "OFFLINE";
    case 1: return "SUSPENDED";
    case 2: return "ONLINE";
    case 3: return "ONLINE - HARNESS ONLY";
    case 4: return "ONLINE + CONTROLLED";
    case 5: return "UNBOUND";
    default: return "";
  }
}

EndpointListRow endpoint_list_row(const EndpointListEntry& e) {
  EndpointListRow r;
  r.id = e.id;
  r.first = e.first.value_or("-");
  r.second = e.second.value_or("-");
  if (!e.texts.empty()) r.triple = std::vector<std::string>{e.texts.front(), "", e.texts.front()};
  r.flag = false;
  switch (e.status) {
    case EntryStatus::Offline: r.status_class = 0; break;
    case EntryStatus::Suspended: r.status_class = 1; break;
    case EntryStatus::Active:
    case EntryStatus::Dormant:
      if (!e.bound) {
        r.status_class = 5;
      } else if (e.controlling_node || e.controlled) {
        r.status_class = 4;
      } else if (e.harness_only) {
        r.status_class = 3;
      } else {
        r.status_class = 2;
      }
      break;
  }
  return r;
}

}  // namespace qel::cli
