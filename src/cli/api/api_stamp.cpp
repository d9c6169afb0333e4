#include "cli/api/api_stamp.hpp"

#include <string>

#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli::api {

namespace info_json = store::info_json;

qel::Result<void, platform::IoError> stamp_adapter(std::string_view id, std::string_view adapter) {
  const auto dir = store::perch::endpoint_dir(id);
  auto held = info_json::lock(dir);
  if (!held) return std::unexpected(held.error());
  auto rec = info_json::read(dir);
  if (!rec)
    return std::unexpected(
        platform::io_error(platform::IoKind::NotFound, std::string(info_json::kAbsentOrUnreadable)));
  rec->adapter = std::string(adapter);
  return info_json::write(dir, *rec);
}

}  // namespace qel::cli::api
