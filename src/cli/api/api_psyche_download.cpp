#include "cli/api/api_psyche_download.hpp"

#include <string>
#include <system_error>

#include "cli/core/output.hpp"
#include "platform/clock.hpp"
#include "store/context/commune_intent.hpp"
#include "store/context/projects.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli::api {

namespace fs = std::filesystem;

namespace {

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::optional<live::DropFileRef> resolve_drop_file(const std::optional<fs::path>& cwd,
                                                   const std::optional<fs::path>& current_dir,
                                                   const std::optional<std::string>& drop_dir, std::string_view name) {
  if (!drop_dir) return std::nullopt;
  std::optional<fs::path> a;
  if (auto base = live::resolve_path(*drop_dir, cwd)) a = *base / std::string(name);
  if (a && file_exists(*a)) return live::DropFileRef{*a, false};
  if (auto base = live::resolve_path(*drop_dir, current_dir)) {
    const fs::path b = *base / std::string(name);
    if (file_exists(b) && (!a || *a != b)) return live::DropFileRef{b, true};
  }
  if (a) return live::DropFileRef{*a, false};
  return std::nullopt;
}

int psyche_download(std::string_view id, const runtime::manifest::Manifest* manifest) {
  const std::string name(id);
  const fs::path dir = store::perch::endpoint_dir(id);
  auto rec = store::info_json::read(dir);
  std::optional<fs::path> cwd;
  std::string project_key;
  if (rec && rec->cwd) {
    cwd = fs::path(*rec->cwd);
    project_key = store::project::identify_dir_key(*cwd);
  }
  std::optional<fs::path> current;
  std::error_code ec;
  if (auto here = fs::current_path(ec); !ec) current = here;

  const std::optional<std::string> none;
  const auto& commune_dir = manifest ? manifest->session.commune_dir : none;
  const auto& signoff_dir = manifest ? manifest->session.signoff_dir : none;
  auto commune = resolve_drop_file(cwd, current, commune_dir, name + "-commune.md");
  auto signoff = resolve_drop_file(cwd, current, signoff_dir, name + "-signoff.md");

  auto intent = store::commune_intent::read(dir);
  const std::uint64_t now = platform::clock::now_ms();
  for (auto notice : {live::unspooled_warning(id, "commune", commune), live::unspooled_warning(id, "signoff", signoff),
                      live::never_ingested_warning(id, intent, commune, now)})
    if (notice) proto::oneline::emit(*notice);

  auto again = store::info_json::read(dir);
  auto fault = live::ingest_fault_warning(id, again ? again->psyche_host_error : std::nullopt);
  auto block = live::build_context_block(id, project_key, commune, signoff);
  if (block) {
    if (fault) print_stdout(*fault + "\n");
    print_stdout(*block);
  } else {
    if (fault) proto::oneline::emit(*fault);
    proto::oneline::emit("NO-CONTEXT:" + name);
  }
  return 0;
}

}  // namespace qel::cli::api
