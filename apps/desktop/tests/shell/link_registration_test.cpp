// The link-scheme registration on real directories: the mimeapps.list edit as a
// table, the two files written only when missing or different, a failure that leaves
// the rest alone, and odd program paths that GLib's own desktop-entry readers (key
// file, field codes, argument splitting) turn back into the exact path, run for real.
#include "link_registration.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"

namespace qel::desktop::gtk {
namespace {

namespace fs = std::filesystem;
using distribution::testing::read_file;
using distribution::testing::run;
using distribution::testing::TempDir;
using distribution::testing::write_file;

constexpr const char* id = "com.qeltechnologies.launcher";
constexpr const char* ours = "x-scheme-handler/qel=com.qeltechnologies.launcher.desktop";

TEST(LinkRegistration, DefaultHandlerEditKeepsEverythingElse) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  const std::string line = std::string(ours) + "\n";
  const Case cases[] = {
      {"missing file", "", "[Default Applications]\n" + line},
      {"equal file untouched", "[Default Applications]\n" + line, "[Default Applications]\n" + line},
      {"other groups and keys kept, ours added at the group's end",
       "# mine\n[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\ntext/html=b.desktop\n\n"
       "[Removed Associations]\nimage/png=c.desktop;\n",
       "# mine\n[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\ntext/html=b.desktop\n" +
           line + "\n[Removed Associations]\nimage/png=c.desktop;\n"},
      {"a different default replaced in place",
       "[Default Applications]\ntext/html=b.desktop\nx-scheme-handler/qel = other.desktop;\nimage/png=c\n",
       "[Default Applications]\ntext/html=b.desktop\n" + line + "image/png=c\n"},
      {"a duplicate group cannot override us",
       "[Default Applications]\nx-scheme-handler/qel=old.desktop\n[Default Applications]\nx-scheme-handler/qel=x\n",
       "[Default Applications]\n" + line + "[Default Applications]\n" + line},
      {"the key elsewhere and in a comment stays",
       "[Added Associations]\nx-scheme-handler/qel=other.desktop;\n#x-scheme-handler/qel=old\n",
       "[Added Associations]\nx-scheme-handler/qel=other.desktop;\n#x-scheme-handler/qel=old\n\n"
       "[Default Applications]\n" + line},
      {"a last line without a break", "[Default Applications]\ntext/html=b.desktop",
       "[Default Applications]\ntext/html=b.desktop\n" + line},
      {"no group, no final break", "[Added Associations]\na=b",
       "[Added Associations]\na=b\n\n[Default Applications]\n" + line},
      {"CRLF lines keep their endings", "[Default Applications]\r\ntext/html=b\r\n",
       "[Default Applications]\r\ntext/html=b\r\n" + line},
      {"a replaced CRLF line keeps its ending", "[Default Applications]\r\nx-scheme-handler/qel=old\r\n",
       "[Default Applications]\r\n" + std::string(ours) + "\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(with_default_handler(c.before, link_mime_type, std::string(id) + ".desktop"), c.after) << c.what;
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(config());
    registration_ = {id, "QEL Launcher", "/opt/qel launcher/qel-launcher", tmp_ / "data", config()};
  }
  fs::path config() const { return tmp_ / "config"; }
  fs::path entry() const { return tmp_ / "data" / "applications" / (std::string(id) + ".desktop"); }
  fs::path defaults() const { return config() / "mimeapps.list"; }
  static fs::file_time_type age(const fs::path& path) {
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(path, old);
    return old;
  }

  TempDir tmp_;
  LinkRegistration registration_;
};

TEST_F(Registration, WritesOnlyWhatIsMissingOrDifferent) {
  auto first = register_link_scheme(registration_);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->entry_written && first->default_written);
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\nType=Application\nName=QEL Launcher\nExec=\"/opt/qel launcher/qel-launcher\" %u\n"
            "Terminal=false\nMimeType=x-scheme-handler/qel;\n");
  EXPECT_EQ(read_file(defaults()), std::string("[Default Applications]\n") + ours + "\n");

  // Equal files are not touched at all.
  const auto entry_time = age(entry()), defaults_time = age(defaults());
  auto again = register_link_scheme(registration_);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(again->entry_written || again->default_written);
  EXPECT_EQ(fs::last_write_time(entry()), entry_time);
  EXPECT_EQ(fs::last_write_time(defaults()), defaults_time);

  // A moved program and another default: both rewritten, the user's mode and other
  // lines of mimeapps.list kept, no temporary file left.
  registration_.executable = "/usr/local/bin/qel-launcher";
  write_file(defaults(), "[Default Applications]\nx-scheme-handler/qel=other.desktop\ntext/html=b.desktop\n");
  ::chmod(defaults().c_str(), 0600);
  auto moved = register_link_scheme(registration_);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_TRUE(moved->entry_written && moved->default_written);
  EXPECT_NE(read_file(entry()).find("Exec=\"/usr/local/bin/qel-launcher\" %u\n"), std::string::npos);
  EXPECT_EQ(read_file(defaults()), std::string("[Default Applications]\n") + ours + "\ntext/html=b.desktop\n");
  EXPECT_EQ(fs::status(defaults()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(config()), fs::directory_iterator()), 1);
}

TEST_F(Registration, ALinkedMimeappsListIsEditedWhereItPoints) {
  fs::create_directories(tmp_ / "dotfiles");
  write_file(tmp_ / "dotfiles" / "mimeapps.list", "[Added Associations]\na=b\n");
  fs::create_symlink(tmp_ / "dotfiles" / "mimeapps.list", defaults());
  ASSERT_TRUE(register_link_scheme(registration_));
  EXPECT_TRUE(fs::is_symlink(defaults()));
  EXPECT_EQ(read_file(tmp_ / "dotfiles" / "mimeapps.list"),
            std::string("[Added Associations]\na=b\n\n[Default Applications]\n") + ours + "\n");
}

TEST_F(Registration, FailuresNameTheFileAndLeaveTheRest) {
  // A configuration home that is a file: the entry is still written.
  fs::remove(config());
  write_file(config(), "not a directory");
  auto defaults_failed = register_link_scheme(registration_);
  ASSERT_FALSE(defaults_failed);
  EXPECT_EQ(defaults_failed.error().kind, LinkRegistrationError::Kind::Defaults);
  EXPECT_NE(defaults_failed.error().display().find("mimeapps.list"), std::string::npos)
      << defaults_failed.error().display();
  EXPECT_TRUE(fs::exists(entry()));
  EXPECT_EQ(read_file(config()), "not a directory");

  // A data home where the folder cannot be made.
  registration_.data_home = config();
  auto entry_failed = register_link_scheme(registration_);
  ASSERT_FALSE(entry_failed);
  EXPECT_EQ(entry_failed.error().kind, LinkRegistrationError::Kind::Entry);

  // A program path that is not UTF-8 cannot be an Exec line.
  registration_.executable = "/opt/caf\xe9/qel-launcher";
  registration_.data_home = tmp_ / "data";
  auto not_text = register_link_scheme(registration_);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().kind, LinkRegistrationError::Kind::Executable);
}

// The Exec line as the desktop runs it: GLib's key-file string, its field-code
// expansion (%% and %u, the link quoted) and its argument splitting.
std::vector<std::string> launched_argv(const fs::path& entry_file, const std::string& link) {
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  std::vector<std::string> out;
  if (g_key_file_load_from_file(file, entry_file.c_str(), G_KEY_FILE_NONE, &error)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
    if (exec) {
      std::string expanded;
      for (const char* p = exec; *p; ++p) {
        if (*p != '%' || !p[1]) {
          expanded.push_back(*p);
          continue;
        }
        ++p;
        if (*p == '%') expanded.push_back('%');
        if (*p == 'u') {
          gchar* quoted = g_shell_quote(link.c_str());
          expanded.append(quoted);
          g_free(quoted);
        }
      }
      gchar** argv = nullptr;
      if (g_shell_parse_argv(expanded.c_str(), nullptr, &argv, &error))
        for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
      g_strfreev(argv);
      g_free(exec);
    }
  }
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  g_key_file_free(file);
  return out;
}

TEST_F(Registration, OddProgramPathsSurviveTheDesktopsReading) {
  const char* folders[] = {
      "with space",  "quote\"d 'single'", "dollar$HOME and ${x}", "back\\slash\\\\n", "percent 100%u %%",
      "tick`id`",    "semi;colon&pipe|<>", "new\nline\ttab",       "caf\xc3\xa9 \xe2\x82\xac",
  };
  for (const char* folder : folders) {
    const fs::path program = tmp_ / "bin" / folder / "qel-launcher";
    fs::create_directories(program.parent_path());
    write_file(program, "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$1\"\n");
    fs::permissions(program, fs::perms::owner_all);
    registration_.executable = program;
    ASSERT_TRUE(register_link_scheme(registration_)) << folder;

    const std::vector<std::string> argv = launched_argv(entry(), "qel://projects/");
    ASSERT_EQ(argv.size(), 2u) << folder;
    EXPECT_EQ(argv[0], program.string()) << folder;
    EXPECT_EQ(argv[1], "qel://projects/") << folder;
    // And the program really runs from there with the link.
    const auto ran = run(argv);
    EXPECT_EQ(ran.status, 0) << folder << ran.err;
    EXPECT_EQ(ran.out, program.string() + "|qel://projects/") << folder;
  }
}

}  // namespace
}  // namespace qel::desktop::gtk
