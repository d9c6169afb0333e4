#include "store/perch/transfer.hpp"

#include "platform/fs/fs.hpp"
#include "proto/json_build.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"

namespace qel::store::transfer {

std::filesystem::path dir() { return perch::home_dir() / "transfers"; }

std::filesystem::path file_path(const std::filesystem::path& transfers, std::string_view xfer_id, bool recv) {
  std::string name;
  name.reserve(xfer_id.size() + 10);
  for (std::size_t i = 0; i < xfer_id.size();) {
    const char c = xfer_id[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    name.push_back(keep ? c : '_');
    i += proto::text::decode_utf8(xfer_id, i).len;  // one "_" per character, whatever its length
  }
  name += recv ? ".recv.json" : ".send.json";
  return transfers / name;
}

std::string to_stored(const TransferProgress& p) {
  namespace pj = proto::json;
  auto o = pj::make_object();
  pj::set(o, "xfer_id", pj::make_string(p.xfer_id));
  pj::set(o, "path", pj::make_string(p.path));
  pj::set(o, "bytes_done", pj::make_number(p.bytes_done));
  pj::set(o, "bytes_total", pj::make_number(p.bytes_total));
  pj::set(o, "state", pj::make_string(p.state));
  return pj::to_compact(o);
}

IoResult<void> write_progress(const std::filesystem::path& transfers, bool recv, const TransferProgress& p) {
  if (auto made = platform::fs::create_dirs(transfers); !made) return std::unexpected(made.error());
  return save_state(file_path(transfers, p.xfer_id, recv), to_stored(p), false);
}

}  // namespace qel::store::transfer
