// Prints every command of the program's native table, one a line, sorted by name:
// the name, a colon, and the keys of its arguments in reading order, each optional
// one ("X or null") followed by "?". What the page's command client may call and
// with which keys, for its contract test.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "command_lists.hpp"

int main() {
  const std::vector<qel::desktop::Command> rows = qel::desktop::gtk::product_commands();
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const auto& row : rows) {
    std::string line(row.name);
    line += ':';
    for (const auto& arg : row.args) {
      line += ' ';
      line += arg.key;
      if (arg.optional) line += '?';
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}
