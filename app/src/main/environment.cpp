#include "main/environment.hpp"

#include <cstdlib>
#include <string>

namespace ondrel::app {

void remove_inspection_variables() {
  for (std::string_view name : kInspectionVariables) ::unsetenv(std::string(name).c_str());
}

}  // namespace ondrel::app
