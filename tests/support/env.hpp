// Environment variables changed for one scope: whatever a test sets comes back as it
// was when the guard ends, set or unset.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

// Remembers each variable the first time it is named; puts every one back at the end.
class EnvGuard {
 public:
  EnvGuard() = default;
  explicit EnvGuard(std::initializer_list<const char*> names);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Sets `name` to `value`, or unsets it when there is none.
  void set(const std::string& name, const std::optional<std::string>& value);
  void unset(const std::string& name) { set(name, std::nullopt); }
  // Remembers `name` without changing it.
  void save(const std::string& name);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// One variable set (or, given none, unset) while this lives.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value);
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);

 private:
  EnvGuard guard_;
};

// The variable's value; none when unset.
std::optional<std::string> env_value(const std::string& name);

}  // namespace qel::test
