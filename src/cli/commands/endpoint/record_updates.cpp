/*
 * Changes chosen fields of an endpoint's info.json through one shared helper, update, which locks
 * the perch directory's record, reads it, lets a lambda edit it in memory and writes it back
 * whole. The public functions differ in the lambda they pass, and swap_session_id also returns
 * what it replaced. An error at any stage goes back to the caller as an IoError.
 */
#include "cli/commands/endpoint/record_updates.hpp"

#include "store/perch/info_json.hpp"

namespace qel::cli::info_updates {

namespace {

// The lambda's return type becomes the value type of the result. `held` stays in scope until the
// return, so the lock covers both the read and the write; letting it go earlier would allow
// another update in between to be overwritten.
template <class F>
auto update(const Path& dir, F&& change) -> qel::Result<decltype(change(std::declval<store::InfoJson&>())), IoError> {
  auto held = store::info_json::lock(dir);
  if (!held) return std::unexpected(held.error());
  auto rec = store::info_json::read(dir);
  if (!rec) return std::unexpected(platform::io_error(platform::IoKind::NotFound, "info.json absent or unreadable"));
  auto result = change(*rec);
  // The lambda's result is handed back only after this write succeeds, so a caller never gets a
  // value for a change that was not stored.
  if (auto w = store::info_json::write(dir, *rec); !w) return std::unexpected(w.error());
  return result;
}

// An empty value for lambdas with nothing to report, since update keeps the result in a variable
// and that cannot be void.
struct Done {};

}  // namespace

qel::Result<void, IoError> set_adapter(const Path& dir, std::string_view adapter) {
  QEL_TRY_VOID(update(dir, [&](store::InfoJson& r) {
    r.adapter = std::string(adapter);
    return Done{};
  }));
  return {};
}

qel::Result<void, IoError> set_adapter_and_cwd(const Path& dir, const std::optional<std::string>& adapter,
                                                 const std::optional<std::string>& cwd) {
  QEL_TRY_VOID(update(dir, [&](store::InfoJson& r) {
    if (adapter) r.adapter = *adapter;
    if (cwd) r.cwd = *cwd;
    return Done{};
  }));
  return {};
}

qel::Result<void, IoError> set_session_id(const Path& dir, std::string_view session_id) {
  QEL_TRY_VOID(update(dir, [&](store::InfoJson& r) {
    r.session_id = std::string(session_id);
    return Done{};
  }));
  return {};
}

qel::Result<Previous, IoError> swap_session_id(const Path& dir, std::string_view session_id) {
  return update(dir, [&](store::InfoJson& r) {
    // Copied before the assignment; taken afterwards, it would report the new session id as the
    // previous one.
    Previous before{r.session_id, r.cwd, r.adapter};
    r.session_id = std::string(session_id);
    return before;
  });
}

}  // namespace qel::cli::info_updates
