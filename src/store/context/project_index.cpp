#include "store/context/project_index.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "store/home/perch.hpp"

namespace qel::store::project_index {

namespace {

using json = nlohmann::json;

std::expected<std::optional<std::string>, std::string> opt_text(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + name + "`: expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::uint64_t, std::string> u64_or_zero(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return 0;
  if (!it->is_number_unsigned()) return std::unexpected(std::string("invalid type for `") + name + "`: expected u64");
  return it->get<std::uint64_t>();
}

}  // namespace

std::filesystem::path index_dir() { return perch::home_dir() / "index"; }
std::filesystem::path path() { return index_dir() / "project-index.json"; }

std::expected<std::optional<ProjectIndex>, std::string> parse(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return std::unexpected(ec.message());
    return std::optional<ProjectIndex>{};
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file.string());
  std::stringstream ss;
  ss << in.rdbuf();
  json doc;
  try {
    doc = json::parse(ss.str());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected(std::string("no schema field"));
  auto schema = doc.find("schema");
  if (schema == doc.end() || !schema->is_number_unsigned()) return std::unexpected(std::string("no schema field"));
  if (schema->get<std::uint64_t>() != 1)
    return std::unexpected("unsupported schema " + std::to_string(schema->get<std::uint64_t>()));
  ProjectIndex out;
  auto generated = u64_or_zero(doc, "generated_ms");
  if (!generated) return std::unexpected(generated.error());
  out.generated_ms = *generated;
  auto generation = opt_text(doc, "source_generation");
  if (!generation) return std::unexpected(generation.error());
  out.source_generation = generation->value_or("");
  if (auto it = doc.find("endpoints"); it != doc.end()) {
    if (!it->is_object()) return std::unexpected(std::string("invalid type for `endpoints`: expected a map"));
    for (const auto& [id, value] : it->items()) {
      if (!value.is_object()) return std::unexpected("invalid type for endpoint `" + id + "`: expected a map");
      EndpointProject p;
      auto pid = opt_text(value, "project_id");
      auto display = opt_text(value, "display");
      auto source = opt_text(value, "source");
      auto updated = u64_or_zero(value, "updated_ms");
      for (const auto* e : {&pid, &display, &source})
        if (!*e) return std::unexpected(e->error());
      if (!updated) return std::unexpected(updated.error());
      p.project_id = *pid;
      p.display = *display;
      p.source = *source;
      p.updated_ms = *updated;
      out.endpoints.emplace(id, std::move(p));
    }
  }
  return std::optional<ProjectIndex>(std::move(out));
}

ProjectIndex load() {
  auto r = parse(path());
  if (r && *r) return std::move(**r);
  return {};
}

}  // namespace qel::store::project_index
