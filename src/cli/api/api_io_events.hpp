// `qel api io-events`: an endpoint's io events past a cursor, kept per harness session
// or carried by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/iolog/iolog.hpp"

namespace qel::cli::api {

struct IoEventsPage {
  std::vector<std::pair<store::IoLogRow, std::uint64_t>> rows;  // row and its seq
  bool more = false;
  std::uint64_t last_seq = 0;
};

std::filesystem::path io_events_cursor_path(std::string_view session_id, std::string_view id);
IoEventsPage io_events_read(const std::filesystem::path& endpoint_dir, std::uint64_t cursor,
                            std::optional<std::uint64_t> limit);
void io_events_write_cursor(std::string_view session_id, std::string_view id, std::uint64_t value);

// The first line of a payload (a CR before its LF dropped), at most 120 characters.
std::string io_event_preview(std::string_view payload);

int io_events(std::string_view id, const std::optional<std::string>& session_id, std::optional<std::uint64_t> after,
              std::optional<std::uint64_t> limit, bool json);

}  // namespace qel::cli::api
