#include "tools/client/operator_commands.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/client/admin_client.h"
#include "tools/client/metrics_fetch.h"
#include "tools/client/password_prompt.h"
#include "tools/client/udp_status.h"

namespace {

// A sample's value as a JSON number when it is one (integers exactly), else as its text
// ("+Inf", "-Inf", "NaN" have no JSON number).
void writeSampleValue(JsonWriter& json, const std::string& text) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  if (!text.empty() && text[0] != '-' && text[0] != '+') {
    const unsigned long long whole = std::strtoull(start, &end, 10);
    if (*end == 0 && errno == 0) return json.number(static_cast<uint64_t>(whole));
  } else if (text.size() > 1 && text[0] == '-') {
    errno = 0;
    const long long whole = std::strtoll(start, &end, 10);
    if (*end == 0 && errno == 0) return json.number(static_cast<int64_t>(whole));
  }
  const double value = std::strtod(start, &end);
  if (!text.empty() && *end == 0 && std::isfinite(value)) return json.number(value);
  json.string(text);
}

}  // namespace

int statusCommand(CommandLine& args, Common& common) {
  long long udpPort = -1;
  args.number("--udp-port", 1, 65535, udpPort);
  takeConnection(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("status", args.error());
  if (!rest.empty()) return usageError("status", "unexpected argument " + rest[0]);
  if (udpPort < 0 && common.port > 65531)
    return usageError("status", "the UDP port would be above 65535: give --udp-port");
  uint16_t port = udpPort > 0 ? static_cast<uint16_t>(udpPort) : static_cast<uint16_t>(common.port + 4);
  ServerStatus status;
  std::string reason;
  if (!queryUdpStatus(common.host, port, common.timeoutMs, status, reason)) return failure(reason);
  printLine("status: " + std::to_string(status.clients) + " users, " + std::to_string(status.files) +
            " files");
  return kOk;
}

// stats: the metrics endpoint's samples as "key: value" lines, or with --json as
// {"samples": [{"name": ..., "labels": {...}, "value": ...}, ...]}.
int statsCommand(CommandLine& args, Common& common) {
  long long metricsPort = -1;
  args.number("--metrics-port", 1, 65535, metricsPort);
  common.json = args.flag("--json");
  takeConnection(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("stats", args.error());
  if (!rest.empty()) return usageError("stats", "unexpected argument " + rest[0]);
  if (metricsPort < 0) return usageError("stats", "give the server's metricsPort with --metrics-port");
  std::string text, reason;
  if (!fetchMetrics(common.host, static_cast<uint16_t>(metricsPort), common.timeoutMs, text, reason))
    return failure(reason);
  std::vector<MetricSample> samples;
  if (!parseMetrics(text, samples, reason)) return failure(reason);
  if (!common.json) {
    for (const MetricSample& sample : samples) printLine(sample.key + ": " + sample.value);
    return kOk;
  }
  JsonWriter json;
  json.beginObject();
  json.key("samples");
  json.beginArray();
  for (const MetricSample& sample : samples) {
    json.beginObject();
    json.key("name");
    json.string(sample.name);
    json.key("labels");
    json.beginObject();
    for (const auto& [name, value] : sample.labels) {
      json.key(name);
      json.string(value);
    }
    json.endObject();
    json.key("value");
    writeSampleValue(json, sample.value);
    json.endObject();
  }
  json.endArray();
  json.endObject();
  printJson(json);
  return kOk;
}

namespace {

void printText(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Lines from standard input go to the server, texts from the server are printed,
// until end of input, ".quit", or the server closing the connection.
int adminSession(AdminClient& admin) {
  bool tty = ::isatty(0);
  std::string pending;
  if (tty) std::printf("Type admin commands; .quit leaves, .shutdown stops the server.\n");
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {admin.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) {
      std::string text;
      ReceiveStatus status = admin.receiveText(text, 0);
      if (status == ReceiveStatus::kMessage)
        printText(text);
      else if (status != ReceiveStatus::kTimeout)
        return failure("connection ended: " + admin.error());
    }
    if (p[0].revents) {
      char chunk[4096];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, static_cast<size_t>(n));
      size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Leaving still prints the answers already on their way.
        if (line == ".quit") {
          for (const std::string& text : admin.collectTexts(500, 5000)) printText(text);
          return kOk;
        }
        bool sent = line == ".shutdown" ? admin.quit() : admin.command(line);
        if (!sent) return failure("send failed: " + admin.error());
      }
    }
  }
  for (const std::string& text : admin.collectTexts(500, 5000)) printText(text);
  return kOk;
}

}  // namespace

int adminCommand(CommandLine& args, Common& common) {
  long long adminPort = 4663, waitMs = 500;
  std::string name;
  args.number("--admin-port", 1, 65535, adminPort);
  args.number("--wait", 1, 60000, waitMs);
  bool haveName = args.value("--name", name);
  bool shutdown = args.flag("--shutdown");
  takeConnection(args, common);
  std::vector<std::string> rest = args.finish();
  if (!args.ok()) return usageError("admin", args.error());
  if (!haveName || name.empty()) return usageError("admin", "give the admin name with --name");
  if (shutdown && !rest.empty()) return usageError("admin", "give a command or --shutdown, not both");
  std::string password, reason;
  if (!readAdminPassword("Admin password: ", password, reason)) return failure(reason);
  AdminClient admin(common.timeoutMs);
  if (!admin.connect(common.host, static_cast<uint16_t>(adminPort)))
    return failure("cannot connect to " + common.host + ":" + std::to_string(adminPort) + ": " +
                   admin.error());
  const AdminLogin login = admin.login(name, password);
  password.assign(password.size(), '\0');
  if (login == AdminLogin::kTooSoon) {
    failure("login refused for now: " + admin.error() + " (try again after a while)");
    return kRefusedForNow;
  }
  if (login == AdminLogin::kRefused)
    return failure("login refused: " + admin.error() +
                   " (for a wrong name or password, remote administration off, another administrator "
                   "logged in, or a login too soon after a failed one from this address)");
  if (login != AdminLogin::kValid) return failure(admin.error());
  printText("Valid");
  if (shutdown) {
    if (!admin.quit()) return failure("send failed: " + admin.error());
    for (const std::string& text : admin.collectTexts(static_cast<int>(waitMs), common.timeoutMs))
      printText(text);
    return kOk;
  }
  if (rest.empty()) return adminSession(admin);
  if (!admin.command(joined(rest))) return failure("send failed: " + admin.error());
  for (const std::string& text : admin.collectTexts(static_cast<int>(waitMs), common.timeoutMs))
    printText(text);
  return kOk;
}
