// The Debian package made from this build: what it holds, and the server it holds
// started from the extracted files. Needs cpack and dpkg-deb; skipped without them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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

TEST(DebPackage, HoldsEverythingTheServiceNeedsAndItsServerStarts) {
  if (!haveTool("cpack") || !haveTool("dpkg-deb")) GTEST_SKIP() << "cpack or dpkg-deb missing";
  TempDir work;
  std::string out;
  ASSERT_EQ(
      runCommand("cpack -G DEB --config '" + buildDir() + "/CPackConfig.cmake' -B '" + work.path() + "' 2>&1",
                 out),
      0)
      << out;
  std::string deb;
  ASSERT_EQ(runCommand("ls '" + work.path() + "'/ombrix_*.deb", deb), 0) << deb;
  while (!deb.empty() && deb.back() == '\n') deb.pop_back();

  std::string listing;
  ASSERT_EQ(runCommand("dpkg-deb -c '" + deb + "'", listing), 0);
  for (const char* path : {"./usr/bin/ombrix", "./usr/bin/ombrix-client", "./usr/bin/ombrix-load",
                           "./usr/lib/systemd/system/ombrix.service", "./etc/ombrix/ombrix.ini",
                           "./usr/share/doc/ombrix/operator.md", "./usr/share/doc/ombrix/README.md"})
    EXPECT_NE(listing.find(std::string(path) + "\n"), std::string::npos) << path << "\n" << listing;
  std::string conffiles;
  ASSERT_EQ(runCommand("dpkg-deb -I '" + deb + "' conffiles", conffiles), 0);
  EXPECT_EQ(conffiles, "/etc/ombrix/ombrix.ini\n");

  const std::string root = work.path("root");
  ASSERT_EQ(runCommand("dpkg-deb -x '" + deb + "' '" + root + "' 2>&1", out), 0) << out;
  // The packaged settings check clean, and the packaged server runs and serves.
  ASSERT_EQ(
      runCommand("'" + root + "/usr/bin/ombrix' --check --config '" + root + "/etc/ombrix/ombrix.ini' 2>&1",
                 out),
      0)
      << out;
  ServerProcess server(root + "/usr/bin/ombrix");
  server.writeSettings("console=false\nthisIP=127.0.0.1\n");
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(server.waitListening(server.port()));
  EXPECT_TRUE(server.waitListening(server.adminPort()));
  EXPECT_TRUE(server.signal(SIGTERM));
  EXPECT_EQ(server.waitExit(), 1);
}

}  // namespace
