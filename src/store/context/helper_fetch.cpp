#include "store/context/helper_fetch.hpp"

#include "platform/fs/fs.hpp"
#include "proto/json_codec.hpp"

namespace qel::store {

using proto::json::field;
using proto::json::Read;
using proto::json::RecordDef;
using proto::json::Write;

const RecordDef<HelperLine>& HelperLine::json_def() {
  static const RecordDef<HelperLine> d{"HelperLine",
                                       {field("msg_id", &HelperLine::msg_id, Read::Required, Write::Always),
                                        field("path", &HelperLine::path, Read::Required, Write::Always),
                                        field("url", &HelperLine::url, Read::Required, Write::Always),
                                        field("at_ms", &HelperLine::at_ms, Read::Required, Write::Always)}};
  return d;
}

}  // namespace qel::store

namespace qel::store::helperline {

std::vector<HelperLine> read_helper_fetch(const std::filesystem::path& dir) {
  std::vector<HelperLine> out;
  auto text = platform::fs::read_file(dir / kFetchLog);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!platform::fs::is_utf8(line)) break;
    if (auto row = proto::json::parse_record<HelperLine>(line)) out.push_back(std::move(*row));
  }
  if (out.size() > kReadNewest) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kReadNewest));
  return out;
}

}  // namespace qel::store::helperline
