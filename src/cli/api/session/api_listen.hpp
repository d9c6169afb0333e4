// `qel api listen`: takes the seed left for the anchor process (or a given session
// id), binds the session to its perch, then holds the perch's live mailbox link and
// relays every delivered message to standard output until the anchor is gone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "runtime/manifest/manifest.hpp"

namespace qel::cli::api {

// None when the id may be bound; otherwise the refusal text (after a probe line).
std::optional<std::string> engine_room_hosted_probe(std::string_view id);
// The id and engine-room checks that open every binding verb: false (a refusal line
// written) when `id` may not be bound.
bool bindable_id(std::string_view id);

// The adapter that owns the anchor process, by its executable; or the reason.
qel::Result<std::string, std::string> adapter_for_parent_pid(std::uint32_t anchor);

struct ListenArgs {
  std::string id;
  std::optional<std::uint32_t> parent_pid;
  bool once = false;
  std::optional<std::string> adapter_spec{};
  const runtime::manifest::Manifest* manifest = nullptr;
  std::optional<std::string> subnet{};
  std::optional<std::string> session_id{};
};

int listen(const ListenArgs& a);

// The hold phase after BOUND.
int hold_perch(std::string_view id, std::uint32_t anchor, bool once, const runtime::manifest::Manifest* manifest);

}  // namespace qel::cli::api
