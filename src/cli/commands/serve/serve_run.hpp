// The serve subcommands' one request to the daemon and the lines of its answer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "proto/served_entry.hpp"
#include "wire/local/serve.hpp"

namespace qel::cli {

// "{path} -> {url} [{id}]", then its alias, ttl, audience and origin lines.
void print_served_entry(const proto::ServedEntry& entry, std::string_view label, std::uint16_t port);
// `serve add`'s request: the path made absolute and normalised, the calling endpoint
// as origin. The error is the complete line.
qel::Result<wire::serve::ServeRequest, std::string> add_request(const std::filesystem::path& path,
                                                                const std::optional<std::string>& as_name);
// The LAN bootstrap listener answers on every address of the machine, and its pages
// name the one each request came to: what the start line adds to the `url` it names,
// the machine's other addresses, when it has more than one.
std::string lan_other_addresses(std::string_view url, std::uint16_t port);
// Makes sure the daemon runs, sends, prints; the exit code.
int run_serve(const wire::serve::ServeRequest& request, bool json, bool lan_bootstrap, bool lan_stop);

}  // namespace qel::cli
