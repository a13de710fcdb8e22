// Environment variables that a test sets, put back as they were once it is
// over.
//
// Thread safety: the environment is the process's; a test that changes it
// runs no other thread that reads it meanwhile.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lorwick::fakes {

// A variable's value; nullopt: the variable is unset.
using Setting = std::optional<std::string>;

// Sets `name` to `value`, or unsets it.
inline void putEnv(const char* name, const Setting& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Unsets the variables it is given, and puts each back as it was when it
// goes.
class SavedEnv {
 public:
  explicit SavedEnv(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v != nullptr ? Setting(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~SavedEnv() {
    for (const auto& [name, value] : saved_) putEnv(name, value);
  }
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;

 private:
  std::vector<std::pair<const char*, Setting>> saved_;
};

}  // namespace lorwick::fakes
