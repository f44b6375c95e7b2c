#pragma once
// The fake Env tests fill: the real one with the functions a test drives replaced. Here, environment
// variables from a map, which the user-dirs tool sees too (HOME and XDG_CONFIG_HOME), and a folder
// of power supplies laid out as the kernel's; tests replace the clock, file facts and processes
// themselves.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/sys/env.hpp"
#include "tests/testing.hpp"

namespace tavrine::testing {

// Reads variables from `vars` only.
inline sys::VarReader vars_of(std::map<std::string, std::string> vars) {
  return [vars = std::make_shared<const std::map<std::string, std::string>>(std::move(vars))](
             const char* name) -> std::optional<std::string> {
    auto it = vars->find(name);
    if (it == vars->end()) return std::nullopt;
    return it->second;
  };
}

// `base` with its variables replaced by `var`; the user-dirs tool runs with them too.
inline sys::Env with_vars(sys::VarReader var, sys::Env base = sys::real_env()) {
  base.var = std::move(var);
  base.user_dir = sys::user_dir_tool(std::string(sys::kUserDirTool), base.var);
  return base;
}

// The real Env whose environment variables are exactly `vars`.
inline sys::Env env_of(std::map<std::string, std::string> vars) { return with_vars(vars_of(std::move(vars))); }

// One power supply as the kernel lists it.
struct Supply {
  const char* name;
  const char* type;
  const char* online;  // nullptr: no such file
  const char* status;
  const char* scope;
};

// Makes `root` hold exactly these supplies.
inline void make_supplies(const std::string& root, const std::vector<Supply>& supplies) {
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  for (const auto& s : supplies) {
    std::string dir = root + "/" + s.name;
    std::filesystem::create_directories(dir);
    write_file(dir + "/type", std::string(s.type) + "\n");
    if (s.online) write_file(dir + "/online", std::string(s.online) + "\n");
    if (s.status) write_file(dir + "/status", std::string(s.status) + "\n");
    if (s.scope) write_file(dir + "/scope", std::string(s.scope) + "\n");
  }
}

}  // namespace tavrine::testing
