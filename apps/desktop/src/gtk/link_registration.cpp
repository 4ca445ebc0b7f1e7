#include "link_registration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "qel/base/escape.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/utf8.hpp"
#include "qel/distribution/error.hpp"

namespace qel::desktop::gtk {

namespace {

namespace fs = std::filesystem;
namespace dfs = qel::base::fs;

// Both files are small; anything larger is not one we should rewrite.
constexpr std::uint64_t file_cap = 1 << 20;
constexpr mode_t new_file_mode = 0644;
constexpr std::string_view defaults_group = "Default Applications";

LinkRegistrationError failure(LinkRegistrationError::Kind kind, std::string detail) {
  return LinkRegistrationError{kind, std::move(detail)};
}

// A failure on `path` as the user reads it: the path, then the failure worded as the
// distribution library words the file failures it reports.
std::string failed_on(const fs::path& path, const qel::base::Error& error) {
  return path.string() + ": " + distribution::DistributionError(error).display();
}

// The file's bytes, or none when it does not exist.
std::expected<std::optional<std::string>, std::string> read_existing(const fs::path& path) {
  auto bytes = dfs::read_capped(path, file_cap);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().io_code() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  return std::unexpected(failed_on(path, bytes.error()));
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

struct Line {
  std::string_view text;        // without its line break
  std::string_view terminator;  // "\n" or empty for a last line without one
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back({text, {}});
      break;
    }
    lines.push_back({text.substr(0, end), text.substr(end, 1)});
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The group a header line opens, or none for any other line.
std::optional<std::string_view> group_of(std::string_view line) {
  const std::string_view t = trimmed(line);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
  return t.substr(1, t.size() - 2);
}

bool is_key_line(std::string_view line, std::string_view key) {
  const std::string_view t = trimmed(line);
  if (t.empty() || t.front() == '#') return false;
  const std::size_t equals = t.find('=');
  return equals != std::string_view::npos && trimmed(t.substr(0, equals)) == key;
}

}  // namespace

std::string LinkRegistrationError::display() const {
  switch (kind) {
    case Kind::Executable:
      return "program path unavailable: " + detail;
    case Kind::Entry:
      return "desktop entry not written: " + detail;
    case Kind::Defaults:
      return "default link handler not set: " + detail;
  }
  return detail;
}

namespace {

// Taken as they are by every reader of an Exec line, the desktop's own link opener
// included, which splits the line at blanks and takes quotes as part of a word: a
// path of these alone is written bare. Anything else (the reserved characters, a
// percent sign, bytes outside ASCII) is quoted.
bool bare_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._-+,=:@").find(c) != std::string_view::npos;
}

std::string exec_argument(std::string_view text, bool always_quoted) {
  const bool bare = !always_quoted && !text.empty() &&
                    std::all_of(text.begin(), text.end(), [](char c) { return bare_character(c); });
  if (bare) return std::string(text);
  // First the quoting rule of the Exec key, then the escapes of a string value.
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  for (const char c : quoted) {
    if (base::append_common_escape(out, c)) continue;
    if (c == '%')
      out += "%%";
    else
      out.push_back(c);
  }
  return out;
}

std::string entry_text(std::string_view product_name, std::string_view executable, bool always_quoted) {
  std::string entry = "[Desktop Entry]\nType=Application\nName=";
  entry.append(product_name);
  entry.append("\nExec=");
  entry.append(exec_argument(executable, always_quoted));
  entry.append(" %u\nTerminal=false\nMimeType=");
  entry.append(link_mime_type);
  entry.append(";\n");
  return entry;
}

}  // namespace

std::string exec_argument(std::string_view text) { return exec_argument(text, false); }

std::string desktop_entry(std::string_view product_name, std::string_view executable) {
  return entry_text(product_name, executable, false);
}

std::optional<std::string> exec_program(std::string_view entry) {
  std::optional<std::string_view> value;
  bool in_entry = false;
  for (const Line& line : lines_of(entry)) {
    if (const auto group = group_of(line.text)) {
      in_entry = *group == "Desktop Entry";
      continue;
    }
    if (!in_entry || !is_key_line(line.text, "Exec")) continue;
    const std::string_view t = trimmed(line.text);
    value = trimmed(t.substr(t.find('=') + 1));
    break;
  }
  if (!value || value->empty()) return std::nullopt;

  // The string value's escapes first, then the quoting of the line's first word.
  std::string line;
  for (std::size_t i = 0; i < value->size(); ++i) {
    const char c = (*value)[i];
    if (c != '\\' || i + 1 == value->size()) {
      line.push_back(c);
      continue;
    }
    switch (const char next = (*value)[++i]) {
      case 's': line.push_back(' '); break;
      case 'n': line.push_back('\n'); break;
      case 't': line.push_back('\t'); break;
      case 'r': line.push_back('\r'); break;
      case '\\': line.push_back('\\'); break;
      default: line.push_back('\\'); line.push_back(next);
    }
  }
  std::string word;
  if (line.front() == '"') {
    std::size_t i = 1;
    for (; i < line.size() && line[i] != '"'; ++i) {
      const bool escaped = line[i] == '\\' && i + 1 < line.size() &&
                           std::string_view("\"`$\\").find(line[i + 1]) != std::string_view::npos;
      if (escaped) ++i;
      word.push_back(line[i]);
    }
    if (i == line.size()) return std::nullopt;  // no closing quote
  } else {
    word = line.substr(0, line.find_first_of(" \t\n"));
  }
  std::string program;
  for (std::size_t i = 0; i < word.size(); ++i) {
    program.push_back(word[i]);
    if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') ++i;
  }
  return program;
}

DefaultHandler default_handler(std::string_view mimeapps, std::string_view mime_type, std::string_view desktop_id) {
  DefaultHandler found = DefaultHandler::None;
  bool in_defaults = false;
  for (const Line& line : lines_of(mimeapps)) {
    if (const auto group = group_of(line.text)) {
      in_defaults = *group == defaults_group;
      continue;
    }
    if (!in_defaults || !is_key_line(line.text, mime_type)) continue;
    // The first desktop id of the list is the one chosen.
    std::string_view ids = trimmed(line.text);
    ids.remove_prefix(ids.find('=') + 1);
    std::string_view first;
    while (first.empty() && !ids.empty()) {
      const std::size_t end = std::min(ids.find(';'), ids.size());
      first = trimmed(ids.substr(0, end));
      ids.remove_prefix(std::min(end + 1, ids.size()));
    }
    if (first.empty()) continue;
    if (first != desktop_id) return DefaultHandler::Other;
    found = DefaultHandler::Ours;
  }
  return found;
}

std::string with_default_handler(std::string_view mimeapps, std::string_view mime_type,
                                 std::string_view desktop_id) {
  std::string wanted(mime_type);
  wanted.push_back('=');
  wanted.append(desktop_id);

  std::string out;
  out.reserve(mimeapps.size() + wanted.size() + 32);
  int defaults_groups = 0;  // seen so far
  bool in_defaults = false, replaced = false;
  // Just after the last non-blank line of the first defaults group, and whether
  // that line ended the file without a line break.
  std::optional<std::size_t> insert_at;
  bool insert_needs_break = false;
  for (const Line& line : lines_of(mimeapps)) {
    if (const auto group = group_of(line.text)) {
      in_defaults = *group == defaults_group;
      if (in_defaults) ++defaults_groups;
    }
    // Every line of the key in any defaults group names us, so no later duplicate
    // overrides the first.
    const bool ours = in_defaults && is_key_line(line.text, mime_type);
    out.append(ours ? std::string_view(wanted) : line.text);
    if (ours && line.text.ends_with('\r')) out.push_back('\r');
    out.append(line.terminator);
    replaced = replaced || ours;
    if (in_defaults && defaults_groups == 1 && !trimmed(line.text).empty()) {
      insert_at = out.size();
      insert_needs_break = line.terminator.empty();
    }
  }
  if (replaced) return out;
  if (insert_at) {
    std::string added = insert_needs_break ? "\n" : "";
    added.append(wanted).push_back('\n');
    out.insert(*insert_at, added);
    return out;
  }
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  if (!out.empty() && !out.ends_with("\n\n")) out.push_back('\n');
  out.append("[").append(defaults_group).append("]\n").append(wanted).push_back('\n');
  return out;
}

namespace {

// Replaces `path` with `bytes` keeping the bits the user gave the file, which the
// umask must not narrow.
qel::base::Status replace_keeping_mode(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto staged = dfs::StagedFile::create_with_exact_mode(path.parent_path(), ".tmp", bytes, mode);
  if (!staged) return std::unexpected(std::move(staged).error());
  return staged->persist_replace(path.filename().native());
}

// A program file that can be run: a desktop entry naming one works.
bool runnable(const std::string& program) {
  const auto st = dfs::status(program, true);
  return st && S_ISREG(st->st_mode) && ::access(program.c_str(), X_OK) == 0;
}

// What the entry file should hold, given what it holds: our entry for this program
// when there is none or the one there cannot run (no Exec line, or a program that
// is gone); the same program in today's form when the entry is ours as an earlier
// version wrote it; otherwise none, and the entry stays as it is (another copy of
// the program that still runs, or an entry someone made their own).
std::optional<std::string> entry_wanted(const std::optional<std::string>& existing, const std::string& ours,
                                        std::string_view product_name) {
  if (!existing) return ours;
  if (*existing == ours) return std::nullopt;
  const auto program = exec_program(*existing);
  if (!program) return ours;
  // A bare program name is looked up on the desktop's search path, which is not ours to read.
  if (program->starts_with('/') && !runnable(*program)) return ours;
  if (*existing == entry_text(product_name, *program, true)) return desktop_entry(product_name, *program);
  return std::nullopt;
}

}  // namespace

std::expected<LinkRegistrationOutcome, LinkRegistrationError> register_link_scheme(
    const LinkRegistration& registration) {
  using Kind = LinkRegistrationError::Kind;
  const std::string executable = registration.executable.string();
  if (!registration.executable.is_absolute() || !base::valid_utf8(executable))
    return std::unexpected(failure(Kind::Executable, "not an absolute UTF-8 path: " + executable));
  const std::string desktop_id = registration.application_id + ".desktop";
  LinkRegistrationOutcome outcome;

  const fs::path applications = registration.data_home / "applications";
  if (auto made = dfs::make_directories(applications, 0777); !made)
    return std::unexpected(failure(Kind::Entry, applications.string() + ": " + made.error().io_code().message()));
  const fs::path entry_path = applications / desktop_id;
  auto entry = read_existing(entry_path);
  if (!entry) return std::unexpected(failure(Kind::Entry, std::move(entry).error()));
  const std::string ours = desktop_entry(registration.product_name, executable);
  if (const auto wanted = entry_wanted(*entry, ours, registration.product_name)) {
    if (auto written = dfs::write_atomic(entry_path, *wanted, new_file_mode); !written)
      return std::unexpected(failure(Kind::Entry, failed_on(entry_path, written.error())));
    outcome.entry_written = true;
    outcome.entry_kept = *wanted != ours;
  } else {
    outcome.entry_kept = **entry != ours;
  }

  // A "mimeapps.list" that is a link (a managed dotfile) is edited where it points.
  fs::path defaults = registration.config_home / "mimeapps.list";
  if (const auto link = dfs::status(defaults, false); link && S_ISLNK(link->st_mode)) {
    // A dangling one is replaced where it is, in the folder it lies in.
    auto target = dfs::canonical(defaults);
    if (!target && target.error().io_code() == std::errc::no_such_file_or_directory) {
      target = dfs::canonical(defaults.parent_path());
      if (target) *target /= defaults.filename();
    }
    if (!target)
      return std::unexpected(failure(Kind::Defaults, defaults.string() + ": " + target.error().io_code().message()));
    defaults = std::move(*target);
  }
  auto existing = read_existing(defaults);
  if (!existing) return std::unexpected(failure(Kind::Defaults, std::move(existing).error()));
  // A default in either list, ours or the user's, is kept as it is: the older list
  // in the data home is read after the one in the configuration home.
  DefaultHandler chosen = default_handler(existing->value_or(""), link_mime_type, desktop_id);
  if (chosen == DefaultHandler::None) {
    // Unreadable is not absent: a choice there may be the user's.
    auto older = read_existing(applications / "mimeapps.list");
    if (!older) return std::unexpected(failure(Kind::Defaults, std::move(older).error()));
    if (*older) chosen = default_handler(**older, link_mime_type, desktop_id);
  }
  outcome.default_kept = chosen == DefaultHandler::Other;
  if (chosen != DefaultHandler::None) return outcome;

  std::optional<mode_t> kept_mode;
  if (*existing) {
    if (const auto info = dfs::status(defaults, true)) kept_mode = info->st_mode & 07777;
  }
  const std::string edited = with_default_handler(existing->value_or(""), link_mime_type, desktop_id);
  auto written = kept_mode ? replace_keeping_mode(defaults, edited, *kept_mode)
                           : dfs::write_atomic(defaults, edited, new_file_mode);
  if (!written) return std::unexpected(failure(Kind::Defaults, failed_on(defaults, written.error())));
  outcome.default_written = true;
  return outcome;
}

std::expected<fs::path, LinkRegistrationError> own_executable() {
  auto read = dfs::link_text("/proc/self/exe");
  if (!read) return std::unexpected(failure(LinkRegistrationError::Kind::Executable, read.error().io_code().message()));
  fs::path path = std::move(*read);
  // A program file replaced or removed while it runs reads as "<path> (deleted)".
  if (const auto st = dfs::status(path, true); !st || !S_ISREG(st->st_mode))
    return std::unexpected(failure(LinkRegistrationError::Kind::Executable, path.string() + ": no such program file"));
  return path;
}

}  // namespace qel::desktop::gtk
