#include "server/app/settings_loader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "i4min/error/error.h"
#include "i4min/file/posix_file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/network/address.h"
#include "i4min/network/network.h"
#include "i4min/network/service_notify.h"
#include "i4min/string/print.h"
#include "i4min/thread/thread.h"
#include "server/app/settings_check.h"
#include "server/app/settings_hooks.h"
#include "server/core/log_channel.h"
#include "server/core/output_channel.h"
#include "server/core/server_settings.h"
#include "server/core/settings_file.h"
#include "server/core/version.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"

namespace {

// The first IPv4 address the local host reports; 0 when it reports none.
uint32_t localHostAddress() {
  i4_network* network = i4_get_network();
  if (network == nullptr) return 0;
  i4_local_host host;
  network->local_host(host);
  if (host.address_count <= 0 || host.addresses == nullptr || host.addresses[0] == nullptr) return 0;
  return host.addresses[0]->ip();
}

const char* textOrEmpty(const i4_string& text) { return text.c_str() != nullptr ? text.c_str() : ""; }

// An address a door binds: one that is not a dotted address keeps the default (the
// check says so), so a typo never opens a door on every interface.
void readAddress(SettingsFile& file, const char* key, uint32_t& out) {
  i4_string text;
  if (!file.getString(ServerSettings::kSection, key, text)) return;
  const uint32_t ip = parseDottedAddress(textOrEmpty(text));
  if (ip != 0 || std::strcmp(textOrEmpty(text), "0.0.0.0") == 0) out = ip;
}

// Keys a reload puts in force; a change of any other waits for a restart.
bool reloadable(const std::string& key) {
  return key == "adminName" || key == "adminPass" || key.compare(0, 8, "welcome[") == 0;
}

}  // namespace

SettingsLoader::SettingsLoader(ServerSettings& settings, Meta& record)
    : settings_(settings), record_(record) {}

SettingsLoader::~SettingsLoader() {
  if (debugStreamOpened_ && i4_debug_stream == debugStream_) {
    delete i4_debug_stream;
    i4_debug_stream = nullptr;
  }
}

namespace {
std::string& configPath() {
  static std::string path = ServerSettings::kFileName;
  return path;
}
}  // namespace

void SettingsLoader::setConfigPath(const char* path) {
  configPath() = path != nullptr ? path : ServerSettings::kFileName;
}

const char* SettingsLoader::configFile() { return configPath().c_str(); }

void SettingsLoader::load() { loadFrom(configFile()); }

void SettingsLoader::loadFrom(const char* fileName) {
  // Until the file says otherwise the defaults decide where messages go; under a
  // service manager a console turned off sends them to standard error (the journal).
  LogChannel::setSwitches(settings_.logFile_, settings_.console_);
  LogChannel::setJournal(i4_service_manager_present());

  i4_string directory;
  i4_getcwd(directory);
  currentChannel()->printLine("currentDir=%s", textOrEmpty(directory));

  SettingsFile file;
  if (!file.open(fileName)) {
    currentChannel()->printLine("Couldn't open ombrix.ini (using defaults) \n");
    buildFileIndex(true);
  } else {
    readFile(file);
    file.close();
    loadedEntries_ = readServerEntries(fileName);
    // What is wrong with the file is said, one line a key; the values are used as read.
    for (const std::string& problem : checkSettingsFile(fileName))
      currentChannel()->printLine("%s", problem.c_str());
  }

  char version[64];
  i4_snprintf(version, sizeof(version), "server version %d.%d", kVersionMajor, settings_.versionMinor_);
  {
    i4_lock guard(settings_.welcomeLines_.lock());
    settings_.welcomeLines_.prepend(i4_dup(version));
  }

  if (settings_.logFile_) {
    currentChannel()->printLine("Using log file.\n");
    // Library diagnostics go to ombrix.log instead of the console (null when it
    // cannot be opened: they are dropped).
    debugStream_ = i4_open_file("ombrix.log", I4_WRITE | I4_PRIVATE);
    i4_debug_stream = debugStream_;
    debugStreamOpened_ = true;
  }
}

void SettingsLoader::readFile(SettingsFile& file) {
  ServerSettings& st = settings_;
  const char* s = ServerSettings::kSection;
  file.getInt(s, "maxClients", st.maxClients_);
  file.getInt(s, "maxSendQueue", st.maxSendQueue_);
  file.getInt(s, "maxConnectionsPerIP", st.maxConnectionsPerIP_);
  file.getInt(s, "loginTimeout", st.loginTimeout_);
  file.getInt(s, "adminLoginTimeout", st.adminLoginTimeout_);
  file.getInt(s, "adminIdleTimeout", st.adminIdleTimeout_);
  file.getInt(s, "maxKnownServers", st.maxKnownServers_);
  file.getInt(s, "maxServersPerIP", st.maxServersPerIP_);
  file.getInt(s, "discoveryPeriod", st.discoveryPeriod_);
  file.getInt(s, "discoveryQuickPass", st.discoveryQuickPass_);
  file.getInt(s, "maxTagsPerRecord", st.maxTagsPerRecord_);
  file.getInt(s, "maxTagBytes", st.maxTagBytes_);
  file.getInt(s, "maxFilesPerClient", st.maxFilesPerClient_);
  file.getInt(s, "frameTimeout", st.frameTimeout_);
  file.getInt(s, "minFrameRate", st.minFrameRate_);
  file.getInt(s, "frameRateGrace", st.frameRateGrace_);
  file.getInt(s, "udpReplyBudget", st.udpReplyBudget_);
  file.getInt(s, "udpLargeAnswerBudget", st.udpLargeAnswerBudget_);
  file.getInt(s, "udpTotalBudget", st.udpTotalBudget_);

  i4_string name;
  file.getString(s, "name", name);
  record_.setName(textOrEmpty(name));
  file.getString(s, "desc", st.description_);
  record_.setTagById(kTagDescription, textOrEmpty(st.description_));

  file.getBool(s, "public", st.isPublic_);
  file.getBool(s, "logFile", st.logFile_);
  file.getBool(s, "logTime", st.logTime_);
  LogChannel::setTimestamps(st.logTime_);
  file.getBool(s, "console", st.console_);
  file.getBool(s, "verbose", st.verbose_);
  currentChannel()->setVerbose(st.verbose_);
  LogChannel::setSwitches(st.logFile_, st.console_);
  file.getInt(s, "port", st.port_);
  file.getBool(s, "keywordSearch", st.keywordSearch_);
  file.getBool(s, "compression", st.compression_);
  file.getBool(s, "largeFiles", st.largeFiles_);
  setLargeFileTags(st.largeFiles_);

  buildFileIndex(st.keywordSearch_);

  i4_string thisIP;
  if (file.getString(s, "thisIP", thisIP)) {
    st.ownIP_ = parseDottedAddress(thisIP.c_str());
  } else {
    st.ownIP_ = localHostAddress();
  }
  record_.setClientId(st.ownIP_);

  file.getInt(s, "threads", st.threads_);
  file.getInt(s, "udpReaders", st.udpReaders_);
  file.getInt(s, "seedPort", st.seedPort_);
  file.getString(s, "seedIP", st.seedIP_);
  file.getInt(s, "minVersion", st.minVersion_);
  file.getInt(s, "maxVersion", st.maxVersion_);
  file.getInt(s, "tableSize", st.tableSize_);
  record_.setPort(static_cast<uint16_t>(st.port_));
  file.getInt(s, "adminPort", st.adminPort_);
  file.getInt(s, "metricsPort", st.metricsPort_);
  readAddress(file, "listenIP", st.listenIP_);
  readAddress(file, "adminListenIP", st.adminListenIP_);
  readAddress(file, "metricsListenIP", st.metricsListenIP_);
  file.getInt(s, "listenRetry", st.listenRetry_);
  file.getString(s, "upgradeSite", st.upgradeSite_);

  i4_string value;
  for (int i = 0; file.getIndexedString(s, "welcome", i, value); ++i) st.addWelcomeLine(textOrEmpty(value));
  for (int i = 0; file.getIndexedString(s, "room", i, value); ++i) addRoomFromSettings(textOrEmpty(value));
  for (int i = 0; file.getIndexedString(s, "filter", i, value); ++i) {
    if (!addFilterFromSettings(textOrEmpty(value)))
      currentChannel()->printLine("Bad filter: %s", textOrEmpty(value));
  }

  // The password is handed on and never printed or kept here.
  i4_string adminName;
  i4_string adminPass;
  if (file.getString(s, "adminName", adminName) && file.getString(s, "adminPass", adminPass) &&
      adminName.length() > 0 && adminPass.length() > 0) {
    setAdminFromSettings(adminName.c_str(), adminPass.c_str());
  }
}

std::vector<std::string> SettingsLoader::keysNeedingRestart(const char* fileName) const {
  const std::map<std::string, std::string> now = readServerEntries(fileName);
  std::vector<std::string> keys;
  for (const auto& [key, value] : now) {
    auto before = loadedEntries_.find(key);
    if (!reloadable(key) && (before == loadedEntries_.end() || before->second != value)) keys.push_back(key);
  }
  for (const auto& [key, value] : loadedEntries_)
    if (!reloadable(key) && now.find(key) == now.end()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool SettingsLoader::reloadTexts(bool& welcomeChanged, bool& adminChanged) {
  welcomeChanged = false;
  adminChanged = false;
  SettingsFile file;
  if (!file.open(configFile())) return false;
  const char* s = ServerSettings::kSection;
  std::vector<std::string> texts;
  i4_string value;
  for (int i = 0; file.getIndexedString(s, "welcome", i, value); ++i) texts.emplace_back(textOrEmpty(value));
  i4_string adminName;
  i4_string adminPass;
  file.getString(s, "adminName", adminName);
  file.getString(s, "adminPass", adminPass);
  file.close();

  std::vector<std::string> current;
  {
    i4_lock guard(settings_.welcomeLines_.lock());
    bool first = true;  // the version line stays
    for (PtrList::Node* n = settings_.welcomeLines_.head(); n->item != nullptr; n = n->next, first = false)
      if (!first) current.emplace_back(static_cast<const char*>(n->item));
  }
  if (texts != current) {
    welcomeChanged = true;
    char version[64];
    i4_snprintf(version, sizeof(version), "server version %d.%d", kVersionMajor, settings_.versionMinor_);
    settings_.clearWelcomeLines();
    {
      i4_lock guard(settings_.welcomeLines_.lock());
      settings_.welcomeLines_.append(i4_dup(version));
    }
    for (const std::string& text : texts) settings_.addWelcomeLine(text.c_str());
  }
  const char* name = adminName.length() > 0 && adminPass.length() > 0 ? adminName.c_str() : "";
  const char* pass = adminName.length() > 0 && adminPass.length() > 0 ? adminPass.c_str() : "";
  if (!sameAdminAsSettings(name, pass)) {
    adminChanged = true;
    setAdminFromSettings(name, pass);
  }
  return true;
}
