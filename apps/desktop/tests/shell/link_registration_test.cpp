// The link-scheme registration on real directories: the mimeapps.list edit and the
// reading of who is the default as tables, the Exec line bare or quoted, the two files
// written only when missing, unable to run or ours in an earlier form (never over
// another handler), a failure that leaves the rest alone, odd program paths that
// GLib's own desktop-entry readers (key file, field codes, argument splitting) turn
// back into the exact path, run for real, and the desktop's own link opener run on a
// registered entry.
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

TEST(LinkRegistration, DefaultHandlerIsReadAsTheDesktopReadsIt) {
  const std::string ours_id = std::string(id) + ".desktop";
  struct Case {
    const char* mimeapps;
    DefaultHandler expected;
  };
  const Case cases[] = {
      {"", DefaultHandler::None},
      {"[Default Applications]\ntext/html=b.desktop\n", DefaultHandler::None},
      {"[Default Applications]\nx-scheme-handler/qel=\n", DefaultHandler::None},
      {"[Default Applications]\nx-scheme-handler/qel= ; ;\n", DefaultHandler::None},
      {"[Added Associations]\nx-scheme-handler/qel=other.desktop;\n", DefaultHandler::None},
      {"[Default Applications]\n#x-scheme-handler/qel=other.desktop\n", DefaultHandler::None},
      {"[Default Applications]\nx-scheme-handler/qel=com.qeltechnologies.launcher.desktop\n", DefaultHandler::Ours},
      {"[Default Applications]\r\nx-scheme-handler/qel = com.qeltechnologies.launcher.desktop;\r\n",
       DefaultHandler::Ours},
      {"[Default Applications]\nx-scheme-handler/qel=;com.qeltechnologies.launcher.desktop;other.desktop;\n",
       DefaultHandler::Ours},
      {"[Default Applications]\nx-scheme-handler/qel=other.desktop;com.qeltechnologies.launcher.desktop;\n",
       DefaultHandler::Other},
      {"[Default Applications]\nx-scheme-handler/qel=com.qeltechnologies.launcher.desktop\n"
       "[Default Applications]\nx-scheme-handler/qel=other.desktop\n",
       DefaultHandler::Other},
      {"[Default Applications]\nx-scheme-handler/qel=com.qeltechnologies.launcher.desktop.old\n",
       DefaultHandler::Other},
  };
  for (const Case& c : cases)
    EXPECT_EQ(default_handler(c.mimeapps, link_mime_type, ours_id), c.expected) << c.mimeapps;
}

// Bare where every reader takes the path as one word, quoted and escaped otherwise;
// the program read back from the line as written.
TEST(LinkRegistration, ExecLineQuotesOnlyWhereThePathNeedsIt) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/bin/qel-launcher", "/usr/bin/qel-launcher"},
      {"/home/u/src/qel/build/test/apps/desktop/qel-launcher", "/home/u/src/qel/build/test/apps/desktop/qel-launcher"},
      {"/opt/QEL_1.2+b,c=d:e@f/qel-launcher", "/opt/QEL_1.2+b,c=d:e@f/qel-launcher"},
      {"/opt/qel launcher/qel-launcher", "\"/opt/qel launcher/qel-launcher\""},
      {"/opt/~u/#1/x;y|z&w*?<>'", "\"/opt/~u/#1/x;y|z&w*?<>'\""},
      {"/opt/a\"b`c$d", "\"/opt/a\\\\\"b\\\\`c\\\\$d\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%/%u", "\"/opt/100%%/%%u\""},
      {"/opt/new\nline\ttab", "\"/opt/new\\nline\\ttab\""},
      {"/opt/caf\xc3\xa9", "\"/opt/caf\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exec_argument(c.path), c.exec) << c.path;
    EXPECT_EQ(exec_program(desktop_entry("QEL Launcher", c.path)), c.path) << c.path;
  }

  // Lines others wrote: the first word of the entry group's Exec, as the desktop reads it.
  struct Read {
    const char* entry;
    std::optional<std::string> program;
  };
  const Read reads[] = {
      {"[Desktop Entry]\nExec=/usr/bin/qel-launcher --flag %u\n", "/usr/bin/qel-launcher"},
      {"[Desktop Entry]\nExec = \"/opt/a b/qel\" %U\n", "/opt/a b/qel"},
      // A blank from the string escape still splits the line.
      {"[Desktop Entry]\nExec=/opt/a\\sb/qel %u\n", "/opt/a"},
      {"[Desktop Entry]\nExec=\"/opt/a\\\\\\\\b\\\\\"c\" %u\n", "/opt/a\\b\"c"},
      {"[Desktop Entry]\nExec=qel-launcher %u\n", "qel-launcher"},
      {"[Desktop Entry]\nName=QEL\n", std::nullopt},
      {"[Desktop Entry]\nExec=\n", std::nullopt},
      {"[Desktop Entry]\nExec=\"/opt/unclosed %u\n", std::nullopt},
      {"[Desktop Action new]\nExec=/usr/bin/other\n[Desktop Entry]\nTryExec=/x\nExec[de]=/y\n", std::nullopt},
      {"[Desktop Entry]\n#Exec=/x\nExec=/usr/bin/qel\n[Desktop Action a]\nExec=/y\n", "/usr/bin/qel"},
  };
  for (const Read& r : reads) EXPECT_EQ(exec_program(r.entry), r.program) << r.entry;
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

  // A moved program, the old one gone, and a default list without ours: the entry
  // is rewritten, ours added at the group's end, the user's mode and other lines of
  // mimeapps.list kept, no temporary file left.
  registration_.executable = "/usr/local/bin/qel-launcher";
  write_file(defaults(), "[Default Applications]\ntext/html=b.desktop\n");
  ::chmod(defaults().c_str(), 0600);
  auto moved = register_link_scheme(registration_);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_TRUE(moved->entry_written && moved->default_written);
  EXPECT_NE(read_file(entry()).find("\nExec=/usr/local/bin/qel-launcher %u\n"), std::string::npos);
  EXPECT_EQ(read_file(defaults()), std::string("[Default Applications]\ntext/html=b.desktop\n") + ours + "\n");
  EXPECT_EQ(fs::status(defaults()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(config()), fs::directory_iterator()), 1);
}

// Another handler is never taken over: an entry that still runs another copy, or that
// someone edited, stays byte for byte, and so does a default another application
// holds, in either list; ours in an earlier form is mended in place, pointing where
// it pointed; what already says what we would write is not touched.
TEST_F(Registration, NeverOverAnotherHandler) {
  const auto program = [&](const fs::path& path) {
    fs::create_directories(path.parent_path());
    write_file(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  registration_.executable = program(tmp_ / "this" / "qel-launcher");
  const fs::path other = program(tmp_ / "other" / "qel-launcher");
  const fs::path gone = tmp_ / "gone" / "qel-launcher";
  const fs::path not_runnable = tmp_ / "other" / "notes";
  write_file(not_runnable, "");
  fs::create_directories(entry().parent_path());
  const std::string ours_now = desktop_entry("QEL Launcher", registration_.executable.string());
  const std::string earlier_other =
      "[Desktop Entry]\nType=Application\nName=QEL Launcher\nExec=\"" + other.string() +
      "\" %u\nTerminal=false\nMimeType=x-scheme-handler/qel;\n";
  const std::string edited = desktop_entry("QEL Launcher", other.string()) + "Icon=qel\n";
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"another copy that runs", desktop_entry("QEL Launcher", other.string()),
       desktop_entry("QEL Launcher", other.string())},
      {"an entry someone edited", edited, edited},
      {"another copy in the earlier, always quoted form", earlier_other,
       desktop_entry("QEL Launcher", other.string())},
      {"ours in the earlier form",
       "[Desktop Entry]\nType=Application\nName=QEL Launcher\nExec=\"" + registration_.executable.string() +
           "\" %u\nTerminal=false\nMimeType=x-scheme-handler/qel;\n",
       ours_now},
      {"ours", ours_now, ours_now},
      {"a program that is gone", desktop_entry("QEL Launcher", gone.string()), ours_now},
      {"a program that cannot run", desktop_entry("QEL Launcher", not_runnable.string()), ours_now},
      {"an edited entry whose program is gone", "[Desktop Entry]\nExec=" + gone.string() + " %u\nIcon=x\n", ours_now},
      {"no Exec line", "[Desktop Entry]\nName=QEL Launcher\n", ours_now},
  };
  for (const Case& c : cases) {
    write_file(entry(), c.before);
    auto done = register_link_scheme(registration_);
    ASSERT_TRUE(done) << c.what << ": " << done.error().display();
    EXPECT_EQ(read_file(entry()), c.after) << c.what;
    EXPECT_EQ(done->entry_written, c.after != c.before) << c.what;
    EXPECT_EQ(done->entry_kept, c.after != ours_now) << c.what;
  }

  struct Defaults {
    const char* what;
    std::string config;        // none when empty
    std::string older;         // the data home's list, none when empty
    std::string after;         // the configuration home's list afterwards, "" for none
    bool kept;
  };
  const std::string line = std::string(ours) + "\n";
  const Defaults defaults_cases[] = {
      {"another application chosen", "[Default Applications]\nx-scheme-handler/qel=other.desktop\n", "",
       "[Default Applications]\nx-scheme-handler/qel=other.desktop\n", true},
      {"ours as a desktop tool spells it", "[Default Applications]\nx-scheme-handler/qel=" + std::string(id) +
       ".desktop;\n", "", "[Default Applications]\nx-scheme-handler/qel=" + std::string(id) + ".desktop;\n", false},
      {"another application chosen in the older list", "", "[Default Applications]\nx-scheme-handler/qel=o.desktop\n",
       "", true},
      {"ours in the older list", "", "[Default Applications]\n" + line, "", false},
      {"an empty choice", "[Default Applications]\nx-scheme-handler/qel=\n", "", "[Default Applications]\n" + line,
       false},
      {"the older list without a choice", "", "[Added Associations]\nx-scheme-handler/qel=o.desktop;\n",
       "[Default Applications]\n" + line, false},
  };
  const fs::path older = tmp_ / "data" / "applications" / "mimeapps.list";
  for (const Defaults& c : defaults_cases) {
    fs::remove(defaults());
    fs::remove(older);
    if (!c.config.empty()) write_file(defaults(), c.config);
    if (!c.older.empty()) write_file(older, c.older);
    const auto before = c.config.empty() ? fs::file_time_type() : age(defaults());
    auto done = register_link_scheme(registration_);
    ASSERT_TRUE(done) << c.what << ": " << done.error().display();
    EXPECT_EQ(fs::exists(defaults()) ? read_file(defaults()) : "", c.after) << c.what;
    EXPECT_EQ(done->default_written, c.after != c.config) << c.what;
    EXPECT_EQ(done->default_kept, c.kept) << c.what;
    if (!c.config.empty() && c.after == c.config) {
      EXPECT_EQ(fs::last_write_time(defaults()), before) << c.what;
    }
    EXPECT_EQ(c.older.empty() ? "" : read_file(older), c.older) << c.what;
  }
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

  // An older list that cannot be read may hold the user's choice: no default is set.
  registration_.executable = "/opt/qel/qel-launcher";
  registration_.data_home = tmp_ / "data2";
  registration_.config_home = tmp_ / "config2";
  fs::create_directories(registration_.config_home);
  fs::create_directories(registration_.data_home / "applications" / "mimeapps.list");
  auto older_unreadable = register_link_scheme(registration_);
  ASSERT_FALSE(older_unreadable);
  EXPECT_EQ(older_unreadable.error().kind, LinkRegistrationError::Kind::Defaults);
  EXPECT_NE(older_unreadable.error().display().find("applications/mimeapps.list"), std::string::npos)
      << older_unreadable.error().display();
  EXPECT_FALSE(fs::exists(registration_.config_home / "mimeapps.list"));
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
    auto registered = register_link_scheme(registration_);
    ASSERT_TRUE(registered) << folder;
    // Each replaces the last one's entry, whose program is gone.
    EXPECT_TRUE(registered->entry_written) << folder;
    EXPECT_EQ(exec_program(read_file(entry())), program.string()) << folder;

    const std::vector<std::string> argv = launched_argv(entry(), "qel://projects/");
    ASSERT_EQ(argv.size(), 2u) << folder;
    EXPECT_EQ(argv[0], program.string()) << folder;
    EXPECT_EQ(argv[1], "qel://projects/") << folder;
    // And the program really runs from there with the link.
    const auto ran = run(argv);
    EXPECT_EQ(ran.status, 0) << folder << ran.err;
    EXPECT_EQ(ran.out, program.string() + "|qel://projects/") << folder;
    fs::remove(program);
  }
}

// The desktop's own link opener, as it runs where it knows no desktop environment (a
// plain window manager): it finds the default in mimeapps.list, reads the entry's
// Exec line as words split at blanks, and runs the first one with the link. The
// program gets each link as one argument, whatever characters it holds.
TEST_F(Registration, TheDesktopsLinkOpenerRunsTheProgramWithTheLink) {
  const fs::path opener = "/usr/bin/xdg-open";
  ASSERT_TRUE(fs::exists(opener)) << "xdg-utils is one of the test packages (scripts/setup.sh)";
  const fs::path received = tmp_ / "received";
  for (const char* folder : {"bin", "QEL_1.2+b,c=d:e@f-g"}) {
    const fs::path program = tmp_ / folder / "qel-launcher";
    fs::create_directories(program.parent_path());
    write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"" + received.string() + "\"\n");
    fs::permissions(program, fs::perms::owner_all);
    registration_.executable = program;
    ASSERT_TRUE(register_link_scheme(registration_)) << folder;
    ASSERT_EQ(read_file(entry()).find('"'), std::string::npos) << read_file(entry());

    for (const char* link : {"qel://downloads", "qel://engine;id $(id) `id` | x & y > z"}) {
      fs::remove(received);
      // Nothing of this machine's desktop: no session bus, no desktop name, no
      // system-wide handlers.
      const auto ran = run({"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + tmp_.path().string(),
                            "XDG_DATA_HOME=" + (tmp_ / "data").string(), "XDG_CONFIG_HOME=" + config().string(),
                            "XDG_DATA_DIRS=" + (tmp_ / "none").string(),
                            "XDG_CONFIG_DIRS=" + (tmp_ / "none").string(), "DISPLAY=:0", opener.string(), link});
      EXPECT_EQ(ran.status, 0) << folder << " " << link << ": " << ran.err;
      EXPECT_EQ(fs::exists(received) ? read_file(received) : "", "[" + std::string(link) + "]") << folder;
    }
    fs::remove(program);
  }
}

}  // namespace
}  // namespace qel::desktop::gtk
