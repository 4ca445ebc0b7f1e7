// Prints the page's contract with the program's native table, for its contract test:
//
// - every command, one a line, sorted by name: the name, a colon, and the keys of its
//   arguments in reading order, each optional one ("X or null") followed by "?";
// - after a command, one line for each record an argument is read as, nested records
//   included: its path (`command.key`, then `.key` for each record below), for an
//   alternative of a tagged variant followed by `[tag=spelling]`, a colon and the
//   record's keys in table order, each that may be left out followed by "?";
// - after those, for a command whose row names its answer (every row of the program
//   does; the checker fails for one that does not), "answer", a space and the
//   command's name, followed by "[]" for a list, a colon and the keys of the answer's
//   record (of each element of a list) as a record's above, nested records below it
//   in the same way; an answer that is a plain value or null has no keys;
// - last, each text the page tells an answer by: "text", its name, a colon and the
//   text itself.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_lists.hpp"
#include "qel/core/app/install_cancel.hpp"
#include "qel/core/app/project_creation.hpp"
#include "qel/distribution/transport/https.hpp"

namespace {

namespace record = qel::base::record;

// The texts of answers the page tells apart by their text, by the page's names.
constexpr std::pair<std::string_view, std::string_view> texts[] = {
    {"install_cancelled", qel::core::engine_installation::cancelled_text},
    {"project_folder_is_file", qel::core::project_creation::folder_is_file_text},
    {"project_folder_not_empty", qel::core::project_creation::folder_not_empty_text},
    {"project_folder_not_creatable", qel::core::project_creation::folder_not_creatable_text},
    {"repository_url_invalid", qel::distribution::https::repository_url_invalid_text},
    {"repository_url_shape", qel::distribution::https::repository_url_shape_text},
};

void print_shape(const std::string& path, const record::Shape& shape) {
  for (const auto& alternative : shape.alternatives) {
    std::string at = path;
    if (!shape.tag.empty()) {
      at += '[';
      at += shape.tag;
      at += '=';
      at += alternative.spelling;
      at += ']';
    }
    std::string line = at + ':';
    for (const auto& key : alternative.keys) {
      line += ' ';
      line += key.key;
      if (!key.required) line += '?';
    }
    std::printf("%s\n", line.c_str());
    for (const auto& key : alternative.keys)
      if (key.shape) print_shape(at + '.' + std::string(key.key), *key.shape);
  }
}

}  // namespace

int main() {
  std::vector<qel::desktop::Command> rows = qel::desktop::gtk::product_commands();
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& row : rows) {
    std::string line(row.name);
    line += ':';
    for (const auto& arg : row.args) {
      line += ' ';
      line += arg.key;
      if (arg.optional) line += '?';
    }
    std::printf("%s\n", line.c_str());
    for (const auto& arg : row.args)
      if (arg.shape) print_shape(std::string(row.name) + '.' + std::string(arg.key), *arg.shape);
    if (row.answer) {
      const std::string path = "answer " + std::string(row.name) + (row.answer->list ? "[]" : "");
      if (row.answer->shape)
        print_shape(path, *row.answer->shape);
      else
        std::printf("%s:\n", path.c_str());
    }
  }
  for (const auto& [name, text] : texts)
    std::printf("text %.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
                static_cast<int>(text.size()), text.data());
  return std::fflush(stdout) == 0 ? 0 : 1;
}
