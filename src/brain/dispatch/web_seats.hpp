// The seats of web answers: a download is served for as long as its reader reads, so
// web answers hold seats of their own, apart from the slots and lanes the other kinds
// are served in, and one requesting node holds at most part of them.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brain/dispatch/seat.hpp"

namespace qel::brain::dispatch {

inline constexpr std::size_t web_answers_max = 16;
inline constexpr std::size_t web_answers_per_node = 8;

class WebSeats {
 public:
  explicit WebSeats(std::size_t total = web_answers_max, std::size_t per_node = web_answers_per_node)
      : total_(total), per_node_(per_node) {}
  WebSeats(const WebSeats&) = delete;
  WebSeats& operator=(const WebSeats&) = delete;

  using Seat = dispatch::Seat;

  // A seat for one answer to `node`, or none while all seats or the node's share are held.
  std::optional<Seat> take(std::string_view node);
  std::size_t held();
  std::size_t held_by(std::string_view node);

 private:
  void give_back(const std::string& node);

  const std::size_t total_;
  const std::size_t per_node_;
  std::mutex mu_;
  std::size_t held_ = 0;
  std::map<std::string, std::size_t, std::less<>> by_node_;
};

}  // namespace qel::brain::dispatch
