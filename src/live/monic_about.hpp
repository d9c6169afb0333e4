// Whether an endpoint holds a standing note about a sender: the receiving side warns
// about a rule-admitted sender only while it does not.
#pragma once

#include <filesystem>
#include <string_view>

namespace qel::live {

// True when a monic of `endpoint` (tracked/agents/<endpoint>/monics/*) has a sender
// trigger matching `sender`. False when either id is not a valid endpoint id, or the
// directory cannot be listed; unreadable files count as no monic.
bool has_sender_monic(const std::filesystem::path& tracked, std::string_view endpoint, std::string_view sender);

}  // namespace qel::live
