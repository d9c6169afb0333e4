// `qel api poll`: the hook drain of an endpoint's spool, and with --link the relay
// drain of a shell instance.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "runtime/manifest/manifest.hpp"
#include "store/db/spool.hpp"

namespace qel::cli::api {

// `.idle` exists in the endpoint directory; any failure to look counts as busy.
bool endpoint_is_idle(std::string_view id);
// The endpoint's rest state is dormant or suspended.
bool endpoint_is_resting(std::string_view id);
// The inject methods of the endpoint's current activity state contain `hook` (no
// manifest, no [inject] table or an empty list count as `hook`).
bool hook_applies(std::string_view id, const runtime::manifest::Manifest* manifest);

// Each taken row as the msg EVENT text for `id`, one line each, flushed as it goes.
void print_msg_events(std::string_view id, const std::vector<store::spool::InboxMessage>& rows);

int poll(std::string_view id, bool include_deferred, const runtime::manifest::Manifest* manifest);
int poll_shell_link(std::string_view id, std::string_view link_token);

}  // namespace qel::cli::api
