#include "store/context/project_index.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/result.hpp"
#include "proto/json_build.hpp"
#include "store/home/perch.hpp"

namespace qel::store::project_index {

namespace {

namespace pj = proto::json;

qel::Result<std::optional<std::string>, std::string> opt_text(const pj::JsonValue& obj, const char* name) {
  auto v = pj::member(obj, name);
  if (!v || pj::kind_of(*v) == pj::Kind::Null) return std::optional<std::string>{};
  auto s = pj::string_of(*v);
  if (!s) return std::unexpected(std::string("invalid type for `") + name + "`: expected a string");
  return s;
}

qel::Result<std::uint64_t, std::string> u64_or_zero(const pj::JsonValue& obj, const char* name) {
  auto v = pj::member(obj, name);
  if (!v) return 0;
  auto n = pj::unsigned_of(*v);
  if (!n) return std::unexpected(std::string("invalid type for `") + name + "`: expected u64");
  return *n;
}

}  // namespace

std::filesystem::path index_dir() { return perch::home_dir() / "index"; }
std::filesystem::path path() { return index_dir() / "project-index.json"; }

qel::Result<std::optional<ProjectIndex>, std::string> parse(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return std::unexpected(ec.message());
    return std::optional<ProjectIndex>{};
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file.string());
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = pj::parse_value(ss.str());
  if (!parsed) return std::unexpected(parsed.error().text());
  const pj::JsonValue& doc = *parsed;
  auto schema_value = pj::member(doc, "schema");
  auto schema = schema_value ? pj::unsigned_of(*schema_value) : std::nullopt;
  if (!schema) return std::unexpected(std::string("no schema field"));
  if (*schema != 1) return std::unexpected("unsupported schema " + std::to_string(*schema));
  ProjectIndex out;
  auto generated = u64_or_zero(doc, "generated_ms");
  if (!generated) return std::unexpected(generated.error());
  out.generated_ms = *generated;
  auto generation = opt_text(doc, "source_generation");
  if (!generation) return std::unexpected(generation.error());
  out.source_generation = generation->value_or("");
  if (auto endpoints = pj::member(doc, "endpoints")) {
    if (pj::kind_of(*endpoints) != pj::Kind::Object)
      return std::unexpected(std::string("invalid type for `endpoints`: expected a map"));
    for (const auto& [id, value] : pj::members(*endpoints)) {
      if (pj::kind_of(value) != pj::Kind::Object) return std::unexpected("invalid type for endpoint `" + id + "`: expected a map");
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
