// Small routines several commands share: the interactive one-line prompt, the wait
// with a hard budget around a probe that might hang, working-directory defaults, the
// path-to-name routine and the endpoint list row.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

// None when standard input is not a terminal (nothing printed); else prints the
// prompt on standard error, reads one line and returns it trimmed, none when empty.
std::optional<std::string> prompt_line(std::string_view prompt);

// The sending end of a one-answer channel. Dropping it without sending tells the
// waiter that the producer went away.
class AnswerSender {
 public:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> answer;
    bool disconnected = false;
  };
  explicit AnswerSender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  AnswerSender(AnswerSender&&) noexcept = default;
  AnswerSender& operator=(AnswerSender&&) noexcept = default;
  AnswerSender(const AnswerSender&) = delete;
  ~AnswerSender();
  // The first answer counts; later ones are dropped.
  void send(bool answer);

 private:
  std::shared_ptr<Slot> slot_;
};

// The probe gets the sending end and the shared progress flag (present only when
// stage tracing is on); it may write the flag and sends at most one answer.
using Probe = std::function<void(AnswerSender, std::shared_ptr<std::atomic<bool>>)>;

// Runs the probe on a thread of its own that only the end of the process waits for (a
// probe ends by itself), waits at most the budget for its answer and returns it, else
// the default. The thread inherits the caller's stage-tracing switch. A thread that
// cannot be started is an internal failure.
bool bounded_probe_wait(std::uint64_t secs, std::uint32_t nanos, bool default_answer, Probe probe);

// The given directory, else the current directory (lossy UTF-8), else none.
std::optional<std::string> cwd_or_current_dir(std::optional<std::string> dir);
// The given directory; else, when asked, the `cwd` recorded in the endpoint's
// info.json; else none.
std::optional<std::string> cwd_from_info(std::optional<std::string> dir, bool use_recorded, std::string_view endpoint);
// Every '/' and '\' becomes '-'.
std::string dashes_for_separators(std::string_view text);

// The status an entry is given (the rows of `endpoint list` have a `ListStatus` of their own).
enum class EntryStatus : std::uint8_t { Active, Dormant, Suspended, Offline };

struct EndpointListEntry {
  std::string id;
  std::vector<std::string> texts;
  std::optional<std::string> first;
  std::optional<std::string> second;
  std::optional<std::string> controlling_node;
  EntryStatus status = EntryStatus::Offline;
  bool bound = false;
  bool harness_only = false;
  bool controlled = false;
};

// Status classes with the words the picker shows: 0 "OFFLINE", 1 "SUSPENDED",
// 2 "ONLINE", 3 "ONLINE - HARNESS ONLY", 4 "ONLINE + CONTROLLED", 5 "UNBOUND".
struct EndpointListRow {
  std::string id;
  std::string first;   // "-" when absent
  std::string second;  // "-" when absent
  std::optional<std::vector<std::string>> triple;  // (first of texts, "", first of texts)
  bool flag = false;
  std::uint8_t status_class = 0;
};

std::string_view status_class_word(std::uint8_t status_class);
EndpointListRow endpoint_list_row(const EndpointListEntry& entry);

}  // namespace qel::cli
