// The Debian package made from this build: what it holds and with which modes, that
// lintian finds nothing at its default level, that its manual pages render without a
// warning and name every option the programs take, what its maintainer scripts do with
// and without systemd, its logrotate file and its unit, and the server it holds started
// from the extracted files. Needs cpack and dpkg-deb (skipped without them); lintian,
// man and logrotate are installed when the tests run as root, and the checks that need
// them skip, saying why, otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/debian_packages.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

std::string buildDir() {
  std::string server = OMBRIX_BINARY;
  return server.substr(0, server.rfind('/'));
}

bool haveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; its exit status, and its standard output into out.
int runCommand(const std::string& command, std::string& out) {
  out.clear();
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string shellWord(const std::string& path) { return "'" + path + "'"; }

// Blanks squeezed to one, as man's justified text has them stretched.
std::string squeezed(const std::string& text) {
  return std::regex_replace(text, std::regex("[ \t\n]+"), " ");
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The package built once for every test of a process, extracted (files and control
// part) beside it.
class DebPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new TempDir();
    if (!haveTool("cpack") || !haveTool("dpkg-deb")) {
      skip_ = "cpack or dpkg-deb missing";
      return;
    }
    std::string out;
    if (runCommand("cpack -G DEB --config " + shellWord(buildDir() + "/CPackConfig.cmake") + " -B " +
                       shellWord(work_->path()) + " 2>&1",
                   out) != 0) {
      failure_ = "cpack failed:\n" + out;
      return;
    }
    if (runCommand("ls " + shellWord(work_->path()) + "/ombrix_*.deb", deb_) != 0) {
      failure_ = "no package made: " + deb_;
      return;
    }
    while (!deb_.empty() && deb_.back() == '\n') deb_.pop_back();
    if (runCommand("dpkg-deb -x " + shellWord(deb_) + " " + shellWord(root()) + " 2>&1", out) != 0 ||
        runCommand("dpkg-deb -e " + shellWord(deb_) + " " + shellWord(control()) + " 2>&1", out) != 0)
      failure_ = "dpkg-deb could not extract the package: " + out;
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
  }

  static std::string root() { return work_->path("root"); }
  static std::string control() { return work_->path("control"); }

  static TempDir* work_;
  static std::string deb_;
  static std::string skip_;
  static std::string failure_;
};

TempDir* DebPackage::work_ = nullptr;
std::string DebPackage::deb_;
std::string DebPackage::skip_;
std::string DebPackage::failure_;

// The header of a gzip file as `gzip -9n` writes it: no file name, no time stamp,
// maximum compression (reproducible bytes, as Debian wants).
void expectGzip9n(const std::string& path) {
  const std::string bytes = readFile(path);
  ASSERT_GE(bytes.size(), 10u) << path;
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f) << path;
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b) << path;
  EXPECT_EQ(bytes[3] & 0x08, 0) << path << ": holds a file name";
  EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << path << ": holds a time stamp";
  EXPECT_EQ(bytes[8], 2) << path << ": not compressed with -9";
}

TEST_F(DebPackage, HoldsEverythingTheServiceNeedsWithItsModes) {
  std::string listing;
  ASSERT_EQ(runCommand("dpkg-deb -c " + shellWord(deb_), listing), 0);
  for (const char* path : {"./usr/bin/ombrix", "./usr/bin/ombrix-client", "./usr/bin/ombrix-load",
                           "./usr/lib/systemd/system/ombrix.service", "./etc/ombrix/ombrix.ini",
                           "./etc/logrotate.d/ombrix", "./usr/share/man/man1/ombrix.1.gz",
                           "./usr/share/man/man1/ombrix-client.1.gz", "./usr/share/man/man1/ombrix-load.1.gz",
                           "./usr/share/doc/ombrix/copyright", "./usr/share/doc/ombrix/changelog.Debian.gz",
                           "./usr/share/doc/ombrix/operator.md", "./usr/share/doc/ombrix/README.md"})
    EXPECT_TRUE(contains(listing, std::string(path) + "\n")) << path << "\n" << listing;
  // The settings hold the admin password: not readable by all (postinst gives the group).
  EXPECT_TRUE(
      std::regex_search(listing, std::regex("\n-rw-r----- root/root .* \\./etc/ombrix/ombrix\\.ini\n")))
      << listing;

  EXPECT_EQ(readFile(control() + "/conffiles"), "/etc/ombrix/ombrix.ini\n/etc/logrotate.d/ombrix\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    struct stat info {};
    ASSERT_EQ(::stat((control() + "/" + script).c_str(), &info), 0) << script;
    EXPECT_EQ(info.st_mode & 07777, 0755u) << script;
    std::string out;
    EXPECT_EQ(runCommand("sh -n " + shellWord(control() + "/" + script) + " 2>&1", out), 0) << script << out;
  }

  // The changelog's latest entry is this version, and the texts are gzip -9n.
  std::string version, changelog;
  ASSERT_EQ(runCommand("dpkg-deb -f " + shellWord(deb_) + " Version", version), 0);
  while (!version.empty() && version.back() == '\n') version.pop_back();
  EXPECT_TRUE(contains(version, "-")) << "no Debian revision: " << version;
  ASSERT_EQ(
      runCommand("gzip -dc " + shellWord(root() + "/usr/share/doc/ombrix/changelog.Debian.gz"), changelog),
      0);
  EXPECT_EQ(changelog.substr(0, changelog.find('\n')), "ombrix (" + version + ") unstable; urgency=medium");
  for (const char* text : {"usr/share/doc/ombrix/changelog.Debian.gz", "usr/share/man/man1/ombrix.1.gz",
                           "usr/share/man/man1/ombrix-client.1.gz", "usr/share/man/man1/ombrix-load.1.gz"})
    expectGzip9n(root() + "/" + text);
  EXPECT_TRUE(contains(readFile(root() + "/usr/share/doc/ombrix/copyright"),
                       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
}

TEST_F(DebPackage, LintianFindsNothingAtItsDefaultLevel) {
  const std::string why = ensureDebianPackage("/usr/bin/lintian", "lintian");
  if (!why.empty()) GTEST_SKIP() << why;
  std::string out;
  // Warnings fail as errors do; what lintian says of running as root goes to stderr.
  const int status = runCommand(
      "lintian --fail-on error,warning " + shellWord(deb_) + " 2>" + shellWord(work_->path("lintian.err")),
      out);
  EXPECT_EQ(status, 0) << out << readFile(work_->path("lintian.err"));
  EXPECT_EQ(out, "");
}

// Each program's manual page: rendered by man without a warning, with its name, exit
// statuses and every long option and command its --help lists.
TEST_F(DebPackage, ManualPagesRenderWithoutWarningsAndNameEveryOption) {
  const std::string why = ensureDebianPackage("/usr/bin/man", "man-db");
  if (!why.empty()) GTEST_SKIP() << why;
  struct Page {
    std::string program;
    std::vector<std::string> sections;
  };
  const Page pages[] = {
      {"ombrix", {"SYNOPSIS", "OPTIONS", "EXIT STATUS", "SIGNALS", "FILES", "SIGHUP", "SIGTERM"}},
      {"ombrix-client", {"SYNOPSIS", "COMMANDS", "OPTIONS", "EXIT STATUS", "ENVIRONMENT"}},
      {"ombrix-load", {"SYNOPSIS", "RUNS", "OPTIONS", "EXIT STATUS"}},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE(page.program);
    const std::string file = shellWord(root() + "/usr/share/man/man1/" + page.program + ".1.gz");
    std::string warnings, text, help;
    // As lintian runs it: every warning of man and groff on standard error.
    ASSERT_EQ(runCommand("MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z " + file +
                             " 2>&1 >/dev/null",
                         warnings),
              0);
    EXPECT_EQ(warnings, "");
    ASSERT_EQ(runCommand("MANWIDTH=80 LC_ALL=C.UTF-8 MAN_KEEP_FORMATTING= man -l " + file + " 2>&1", text),
              0);
    text = squeezed(text);
    EXPECT_TRUE(contains(text, "NAME " + page.program + " - ")) << text;
    for (const std::string& section : page.sections) EXPECT_TRUE(contains(text, section)) << section;

    ASSERT_EQ(runCommand(shellWord(root() + "/usr/bin/" + page.program) + " --help", help), 0);
    std::set<std::string> named;
    const std::regex option("--[a-z][a-z-]*");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
      named.insert(it->str());
    // The client's commands: the indented first words of its "Commands:" block.
    const size_t commands = help.find("Commands:\n");
    if (commands != std::string::npos) {
      std::istringstream lines(help.substr(commands + 10));
      std::string line, command;
      while (std::getline(lines, line) && line.rfind("  ", 0) == 0 && std::istringstream(line) >> command)
        named.insert(command);
    }
    for (const std::string& name : named)
      EXPECT_TRUE(contains(text, name)) << name << " is not in the manual page";
  }
}

// The maintainer scripts run with every command they call replaced by a stub that notes
// its arguments, in a mount namespace whose /run is a fresh tmpfs, so that "systemd
// runs the machine" (/run/systemd/system) is the case's own and nothing of this
// machine is touched.
TEST_F(DebPackage, MaintainerScriptsActAsDhInstallsystemdWould) {
  const std::string unshare = ::geteuid() == 0 ? "unshare --mount --propagation private"
                                               : "unshare --map-root-user --mount --propagation private";
  std::string out;
  if (runCommand(unshare + " sh -c 'mount -t tmpfs tmpfs /run' 2>&1", out) != 0)
    GTEST_SKIP() << "no private mount namespace here: " << out;

  TempDir scratch;
  const std::string stubs = scratch.path("stubs");
  ASSERT_EQ(::mkdir(stubs.c_str(), 0755), 0);
  // getent finds the account only when STUB_ACCOUNT is set, dpkg-statoverride lists the
  // settings only when STUB_OVERRIDE is; every other command succeeds.
  scratch.write("stubs/stub",
                "#!/bin/sh\n"
                "echo \"${0##*/} $*\" >>\"$STUB_LOG\"\n"
                "case \"${0##*/}\" in\n"
                "  getent) [ -n \"$STUB_ACCOUNT\" ] ;;\n"
                "  dpkg-statoverride) [ -n \"$STUB_OVERRIDE\" ] ;;\n"
                "  *) exit 0 ;;\n"
                "esac\n");
  ASSERT_EQ(::chmod(scratch.path("stubs/stub").c_str(), 0755), 0);
  for (const char* name : {"getent", "addgroup", "adduser", "chown", "chmod", "dpkg-statoverride",
                           "deb-systemd-helper", "deb-systemd-invoke", "systemctl", "rm"})
    ASSERT_EQ(::symlink("stub", (stubs + "/" + name).c_str()), 0) << name;

  struct Case {
    const char* what;
    const char* script;
    const char* arguments;
    bool systemd;
    bool account;
    bool override;
    std::vector<std::string> inOrder;  // calls made, in this order
    std::vector<std::string> never;    // no call starts with these
  };
  const Case cases[] = {
      {"installed under systemd",
       "postinst",
       "configure",
       true,
       false,
       false,
       {"addgroup --system --quiet ombrix", "adduser --system", "chown root:ombrix /etc/ombrix/ombrix.ini",
        "chmod 0640 /etc/ombrix/ombrix.ini", "deb-systemd-helper enable ombrix.service",
        "systemctl --system daemon-reload", "deb-systemd-invoke start ombrix.service"},
       {"deb-systemd-invoke restart"}},
      {"installed without systemd: enabled for the next boot, nothing started",
       "postinst",
       "configure",
       false,
       false,
       false,
       {"adduser --system", "chown root:ombrix /etc/ombrix/ombrix.ini",
        "deb-systemd-helper enable ombrix.service"},
       {"systemctl", "deb-systemd-invoke"}},
      {"upgraded under systemd, account there, the settings' mode overridden by the operator",
       "postinst",
       "configure 16.36",
       true,
       true,
       true,
       {"systemctl --system daemon-reload", "deb-systemd-invoke restart ombrix.service"},
       {"addgroup", "adduser", "chown", "chmod", "deb-systemd-invoke start"}},
      {"removed under systemd",
       "prerm",
       "remove",
       true,
       false,
       false,
       {"deb-systemd-invoke stop ombrix.service"},
       {}},
      {"upgraded: the service keeps running until postinst restarts it",
       "prerm",
       "upgrade 16.36-2",
       true,
       false,
       false,
       {},
       {"deb-systemd-invoke"}},
      {"removed without systemd", "prerm", "remove", false, false, false, {}, {"deb-systemd-invoke"}},
      {"after removal under systemd",
       "postrm",
       "remove",
       true,
       false,
       false,
       {"deb-systemd-helper mask ombrix.service", "systemctl --system daemon-reload"},
       {"rm"}},
      {"purged",
       "postrm",
       "purge",
       true,
       false,
       false,
       {"deb-systemd-helper purge ombrix.service", "rm -rf /var/lib/ombrix"},
       {"systemctl"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.script) + " " + c.arguments + ": " + c.what);
    const std::string log = scratch.path("calls.log");
    std::remove(log.c_str());
    scratch.write("calls.log", "");
    const std::string inside = std::string("mount -t tmpfs tmpfs /run") +
                               (c.systemd ? " && mkdir -p /run/systemd/system" : "") +
                               " && exec env -u DPKG_ROOT PATH=" + shellWord(stubs) +
                               ":/usr/sbin:/usr/bin:/sbin:/bin" + " STUB_LOG=" + shellWord(log) +
                               (c.account ? " STUB_ACCOUNT=1" : "") + (c.override ? " STUB_OVERRIDE=1" : "") +
                               " sh " + shellWord(control() + "/" + c.script) + " " + c.arguments;
    ASSERT_EQ(runCommand(unshare + " sh -c \"" + inside + "\" 2>&1", out), 0) << out;
    const std::string calls = readFile(log);
    size_t at = 0;
    for (const std::string& call : c.inOrder) {
      const size_t found = calls.find(call, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << call << "\n" << calls;
      if (found != std::string::npos) at = found + call.size();
    }
    std::istringstream lines(calls);
    std::string line;
    while (std::getline(lines, line))
      for (const std::string& forbidden : c.never) EXPECT_NE(line.rfind(forbidden, 0), 0u) << line;
  }
}

// The packaged file rotates a log the way it says, run by logrotate on a copy that
// points at a scratch log, with the reload replaced by a mark.
TEST_F(DebPackage, LogrotateMovesTheLogAndAsksTheServerToReopenIt) {
  const std::string why = ensureDebianPackage("/usr/sbin/logrotate", "logrotate");
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string packaged = readFile(root() + "/etc/logrotate.d/ombrix");
  // The log the unit's server writes, rotated as the account that owns its directory,
  // and a SIGHUP (the unit's reload) to reopen it.
  for (const char* line : {"/var/lib/ombrix/log {", "su ombrix ombrix", "nocreate", "delaycompress",
                           "systemctl reload ombrix.service"})
    EXPECT_TRUE(contains(packaged, line)) << line << "\n" << packaged;

  TempDir scratch;
  std::string copy = std::regex_replace(packaged, std::regex("/var/lib/ombrix/log"), scratch.path("log"));
  copy = std::regex_replace(copy, std::regex("\tsu ombrix ombrix\n"), "");
  copy = std::regex_replace(copy, std::regex("systemctl reload ombrix\\.service[^\n]*"),
                            "echo reopen >>" + scratch.path("reloads"));
  scratch.write("ombrix", copy);
  const std::string rotate = "logrotate -f -s " + shellWord(scratch.path("state")) + " " +
                             shellWord(scratch.path("ombrix")) + " 2>&1";
  std::string out;
  scratch.write("log", "first week\n");
  ASSERT_EQ(runCommand(rotate, out), 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(scratch.read("log.1"), "first week\n");
  EXPECT_FALSE(scratch.exists("log")) << "made anew by the server when it reopens it, not by logrotate";
  EXPECT_EQ(scratch.read("reloads"), "reopen\n");

  scratch.write("log", "second week\n");
  ASSERT_EQ(runCommand(rotate, out), 0) << out;
  EXPECT_EQ(scratch.read("log.1"), "second week\n")
      << "the newest stays plain: the server may still write it";
  std::string older;
  ASSERT_EQ(runCommand("gzip -dc " + shellWord(scratch.path("log.2.gz")), older), 0);
  EXPECT_EQ(older, "first week\n");
  EXPECT_EQ(scratch.read("reloads"), "reopen\nreopen\n");
}

// The unit's lines, one key=value a line, in order.
std::vector<std::pair<std::string, std::string>> unitLines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos) continue;
    lines.emplace_back(line.substr(0, equals), line.substr(equals + 1));
  }
  return lines;
}

std::vector<std::string> unitValues(const std::vector<std::pair<std::string, std::string>>& lines,
                                    const std::string& key) {
  std::vector<std::string> values;
  for (const auto& [k, v] : lines)
    if (k == key) values.push_back(v);
  return values;
}

TEST_F(DebPackage, UnitIsConfinedAndRestartsOnlyAfterAFatalError) {
  const std::string text = readFile(root() + "/usr/lib/systemd/system/ombrix.service");
  const auto lines = unitLines(text);
  using Values = std::vector<std::string>;
  EXPECT_EQ(unitValues(lines, "ExecStart"),
            Values{"/usr/bin/ombrix --config /etc/ombrix/ombrix.ini --dir /var/lib/ombrix --strict"});
  // A clean stop ends with 1, a fatal error with 2: only the latter is a failure.
  EXPECT_EQ(unitValues(lines, "SuccessExitStatus"), Values{"1"});
  EXPECT_EQ(unitValues(lines, "Restart"), Values{"on-failure"});
  // The host's address is found over netlink.
  EXPECT_EQ(unitValues(lines, "RestrictAddressFamilies"), Values{"AF_INET AF_NETLINK AF_UNIX"});
  EXPECT_EQ(unitValues(lines, "CapabilityBoundingSet"), Values{""});
  ASSERT_FALSE(unitValues(lines, "SystemCallFilter").empty());
  EXPECT_EQ(unitValues(lines, "SystemCallFilter")[0], "@system-service");
  for (const char* key : {"ProtectClock", "ProtectKernelLogs", "ProtectHostname", "RestrictRealtime",
                          "NoNewPrivileges", "ProtectKernelTunables", "PrivateDevices"})
    EXPECT_EQ(unitValues(lines, key), Values{"yes"}) << key;
  // The settings file's group (postinst) is the service's, a static account.
  EXPECT_EQ(unitValues(lines, "User"), Values{"ombrix"});
  EXPECT_EQ(unitValues(lines, "Group"), Values{"ombrix"});
  EXPECT_TRUE(unitValues(lines, "DynamicUser").empty() || unitValues(lines, "DynamicUser") == Values{"no"});
  EXPECT_TRUE(contains(readFile(control() + "/postinst"), "chown root:ombrix /etc/ombrix/ombrix.ini"));
}

// systemd-analyze reads the unit as systemd would and rates its exposure from 0
// (confined) to 10; below 3 is the aim.
TEST_F(DebPackage, UnitExposureIsBelowThree) {
  if (!haveTool("systemd-analyze")) GTEST_SKIP() << "systemd-analyze missing";
  std::string out;
  const std::string unit = root() + "/usr/lib/systemd/system/ombrix.service";
  if (runCommand("systemd-analyze security --offline=yes " + shellWord(unit) + " 2>&1", out) != 0 &&
      !contains(out, "Overall exposure level"))
    GTEST_SKIP() << "this systemd-analyze cannot rate a unit file offline: " << out;
  std::smatch level;
  ASSERT_TRUE(
      std::regex_search(out, level, std::regex("Overall exposure level for ombrix\\.service: ([0-9.]+)")))
      << out;
  EXPECT_LT(std::stod(level[1].str()), 3.0) << out;
  // A misspelt or misplaced directive is said here and ignored by systemd.
  EXPECT_FALSE(std::regex_search(out, std::regex("Unknown|ignoring|Failed to parse"))) << out;
}

TEST_F(DebPackage, ExtractedServerChecksItsSettingsAndServes) {
  std::string out;
  ASSERT_EQ(runCommand(shellWord(root() + "/usr/bin/ombrix") + " --check --config " +
                           shellWord(root() + "/etc/ombrix/ombrix.ini") + " 2>&1",
                       out),
            0)
      << out;
  ServerProcess server(root() + "/usr/bin/ombrix");
  server.writeSettings("console=false\nthisIP=127.0.0.1\n");
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(server.waitListening(server.port()));
  EXPECT_TRUE(server.waitListening(server.adminPort()));
  EXPECT_TRUE(server.signal(SIGTERM));
  EXPECT_EQ(server.waitExit(), 1);
}

}  // namespace
