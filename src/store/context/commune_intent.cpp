#include "store/context/commune_intent.hpp"

#include <nlohmann/json.hpp>

#include "platform/fs.hpp"
#include "store/home/util.hpp"

namespace qel::store::commune_intent {

std::filesystem::path path_in(const std::filesystem::path& perch) { return perch / "commune-intent.json"; }

qel::Result<void, std::string> write(const std::filesystem::path& perch, const CommuneIntent& intent) {
  nlohmann::ordered_json j{
      {"trigger", intent.trigger}, {"started_ms", intent.started_ms}, {"budget_secs", intent.budget_secs}};
  std::error_code ec;
  std::filesystem::create_directories(perch, ec);
  if (auto w = write_file_atomic_fast(path_in(perch), j.dump(2)); !w) return std::unexpected(w.error().text);
  return {};
}

std::optional<CommuneIntent> read(const std::filesystem::path& perch) {
  auto text = platform::fs::read_file(path_in(perch));
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto t = j.find("trigger");
  auto s = j.find("started_ms");
  auto b = j.find("budget_secs");
  if (t == j.end() || !t->is_string() || s == j.end() || !s->is_number_unsigned() || b == j.end() ||
      !b->is_number_unsigned())
    return std::nullopt;
  return CommuneIntent{t->get<std::string>(), s->get<std::uint64_t>(), b->get<std::uint64_t>()};
}

void clear(const std::filesystem::path& perch) {
  std::error_code ec;
  std::filesystem::remove(path_in(perch), ec);
}

}  // namespace qel::store::commune_intent
