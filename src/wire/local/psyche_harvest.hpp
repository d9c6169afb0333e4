// The psyche resume harvest of a commune turn: run the resume step, read the notify
// and reply events it printed, and deliver each in line order. The resume step and
// the per-event delivery belong to the turn; they come in as callables.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qel::wire::psyche {

enum class EventKind : std::uint8_t { Notify, Reply };

struct HarvestedEvent {
  EventKind kind = EventKind::Notify;
  std::string body;
  bool operator==(const HarvestedEvent&) const = default;
};

// What the resume step gives: its output text, or any other outcome of its own
// (blank output, a failure to run, the run's end record), which the harvest hands
// back unchanged.
template <class Other>
using ResumeOutcome = std::variant<std::string, Other>;

// Harvested: one delivery outcome per event, in line order. Not harvested: the resume
// step's own outcome.
template <class Delivery, class Other>
using Harvest = std::variant<std::vector<Delivery>, Other>;

}  // namespace qel::wire::psyche

namespace qel::wire::turn {

// The events of type "notify" or "reply" among the output's lines (split at line
// feeds, a carriage return before one removed), in line order; every other line is
// dropped.
std::vector<psyche::HarvestedEvent> parse_psyche_events(std::string_view output);

}  // namespace qel::wire::turn

namespace qel::wire::psyche {

// Every event is delivered: a failed delivery is that event's outcome and the walk
// goes on.
template <class Delivery, class Other>
Harvest<Delivery, Other> resume_and_harvest(const std::function<ResumeOutcome<Other>()>& run_resume,
                                            const std::function<Delivery(const HarvestedEvent&)>& deliver) {
  ResumeOutcome<Other> step = run_resume();
  if (auto* other = std::get_if<Other>(&step)) return Harvest<Delivery, Other>(std::in_place_index<1>, std::move(*other));
  std::vector<HarvestedEvent> events = turn::parse_psyche_events(std::get<std::string>(step));
  std::vector<Delivery> outcomes;
  outcomes.reserve(events.size());
  for (const auto& ev : events) outcomes.push_back(deliver(ev));
  return Harvest<Delivery, Other>(std::in_place_index<0>, std::move(outcomes));
}

}  // namespace qel::wire::psyche
