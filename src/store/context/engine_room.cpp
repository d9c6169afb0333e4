#include "store/context/engine_room.hpp"

#include "platform/result.hpp"
#include "proto/json_codec.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/empowerments.hpp"
#include "store/trust/trust_files.hpp"

namespace qel::store {

using proto::json::field;
using proto::json::Read;
using proto::json::RecordDef;
using proto::json::Write;

const RecordDef<EngineRoom>& EngineRoom::json_def() {
  static const RecordDef<EngineRoom> d{
      "EngineRoom",
      {field("home_subnet", &EngineRoom::home_subnet),
       field("adapter", &EngineRoom::adapter),
       field("advertise_to", &EngineRoom::advertise_to, Read::Defaulted, Write::SkipEmpty),
       field("provisioned_ms", &EngineRoom::provisioned_ms, Read::Defaulted, Write::Always)}};
  return d;
}

qel::Result<EngineRoom, proto::json::Error> parse_engine_room(std::string_view text) {
  return proto::store_json::parse_record<EngineRoom>(text);
}

std::string engine_room_text(const EngineRoom& r) { return proto::store_json::to_pretty(r); }

}  // namespace qel::store

namespace qel::store::engine_room {

std::optional<EngineRoom> load() { return read_from(perch::engine_room_path()); }

std::optional<EngineRoom> read_from(const std::filesystem::path& path) {
  auto text = trust_files::read_utf8(path);
  if (!text) return std::nullopt;
  auto rec = parse_engine_room(*text);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

IoResult<void> write_to(const EngineRoom& record, const std::filesystem::path& path) {
  return trust_files::save(path, engine_room_text(record), false);
}

std::filesystem::path endpoint_dir() { return perch::endpoint_dir(id); }

std::optional<std::string> current_session_id() {
  auto info = info_json::read(endpoint_dir());
  if (!info || info->session_id.empty()) return std::nullopt;
  return info->session_id;
}

qel::Result<void, std::string> drop_session_empowerments(std::string_view endpoint) {
  if (endpoint != id) return {};
  auto session = current_session_id();
  if (!session) return {};
  if (auto r = perch::remove_session_empowerments(*session); !r) return std::unexpected(r.error().text);
  return {};
}

bool is_offline() {
  auto info = info_json::read(endpoint_dir());
  if (!info || !info->controlled) return true;
  return !load().has_value();
}

std::optional<std::string> reserved_name_error(std::string_view endpoint) {
  if (endpoint != id) return std::nullopt;
  const std::string s(endpoint);
  return "'" + s +
         "' is reserved for this node's engine room and is never brought up by hand — bring it up with `qel rc " + s +
         "`, which asks for a member or admin code for its anchor subnet. Nothing was created.";
}

}  // namespace qel::store::engine_room
