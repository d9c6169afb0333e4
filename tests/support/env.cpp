/*
 * Changes variables of the whole process and restores them when the guard is destroyed.
 */
#include "support/env.hpp"

#include <stdlib.h>

namespace qel::test {

EnvGuard::EnvGuard(std::initializer_list<const char*> names) {
  for (auto n : names) save(n);
}

EnvGuard::~EnvGuard() {
  for (auto& [name, value] : saved_) {
    // No saved value means the variable was unset, which differs from being set to an empty
    // string.
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void EnvGuard::save(const std::string& name) {
  // The first value wins: after two sets, the guard still holds what preceded both.
  if (!saved_.contains(name)) saved_[name] = env_value(name);
}

void EnvGuard::set(const std::string& name, const std::optional<std::string>& value) {
  save(name);
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value)
    : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) { guard_.set(name, value); }

std::optional<std::string> env_value(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace qel::test
