// Prints the name of every command of the program's native table, one per line,
// sorted: what the page's command client may call, for its contract test.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "command_lists.hpp"

int main() {
  const std::vector<qel::desktop::Command> rows = qel::desktop::gtk::product_commands();
  std::vector<std::string_view> names;
  names.reserve(rows.size());
  for (const auto& row : rows) names.push_back(row.name);
  std::sort(names.begin(), names.end());
  for (std::string_view name : names)
    std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
  return std::fflush(stdout) == 0 ? 0 : 1;
}
