// Sets and unsets variables of this process's environment for a scope and
// restores them when it ends. Changing the environment races with every
// thread that reads it, so a guard is made before the service under test
// starts and goes after it has stopped: declare it before the service.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace live::test {

class EnvironmentGuard {
  public:
    EnvironmentGuard() = default;
    // Restores every variable it changed to its value before the guard.
    ~EnvironmentGuard();
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

    EnvironmentGuard& set(const std::string& name, const std::string& value);
    EnvironmentGuard& unset(const std::string& name);

  private:
    void remember(const std::string& name);

    std::map<std::string, std::optional<std::string>> saved_;  // value before the guard
};

}  // namespace live::test
