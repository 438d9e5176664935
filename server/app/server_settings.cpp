/*
 * Reads the settings file over the built-in defaults and hands the values on to what acts on them:
 * the log switches, the file index, the tags, the client id and the admin credentials. load() is
 * for start-up and ends by putting the version line in front of the welcome lines; reloadTexts()
 * replaces just those lines and the credentials, and counts on the version line being first. Each
 * access to the welcome list here takes its lock, and the list owns its strings.
 */
#include "server/app/server_settings.h"

#include <string>
#include <vector>


#include "i4min/error/error.h"
#include "i4min/file/posix_file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/network/address.h"
#include "i4min/network/network.h"
#include "i4min/string/print.h"
#include "i4min/thread/thread.h"
#include "server/app/log_channel.h"
#include "server/app/output_channel.h"
#include "server/app/settings_check.h"
#include "server/app/settings_file.h"
#include "server/app/settings_hooks.h"
#include "server/app/version.h"
#include "server/records/meta_tag.h"

namespace {

// The first IPv4 address the local host reports; 0 when it reports none.
uint32_t localHostAddress() {
  i4_network* network = i4_get_network();
  // The network has to be set before the settings are loaded, or a file without thisIP leaves the
  // server's own address 0.
  if (network == nullptr) return 0;
  i4_local_host host;
  network->local_host(host);
  if (host.address_count <= 0 || host.addresses == nullptr || host.addresses[0] == nullptr) return 0;
  return host.addresses[0]->ip();
}

// Neither %s nor std::string accepts a null pointer, so a null text becomes an empty one.
const char* textOrEmpty(const i4_string& text) { return text.c_str() != nullptr ? text.c_str() : ""; }

}  // namespace

ServerSettings::ServerSettings() = default;

ServerSettings::~ServerSettings() {
  // The global stream is deleted only while it is still the one opened here; a stream set by other
  // code since then is left alone.
  if (debugStreamOpened_ && i4_debug_stream == debugStream_) {
    delete i4_debug_stream;
    i4_debug_stream = nullptr;
  }
  clearWelcomeLines();
}

namespace {
std::string& configPath() {
  static std::string path = ServerSettings::kFileName;
  return path;
}
}  // namespace

void ServerSettings::setConfigPath(const char* path) { configPath() = path != nullptr ? path : kFileName; }

// The pointer is into the stored path, so it holds until the next setConfigPath().
const char* ServerSettings::configFile() { return configPath().c_str(); }

void ServerSettings::load() { loadFrom(configFile()); }

// Call it once for an object: a second call would put another version line in front and append the
// file's welcome texts again.
void ServerSettings::loadFrom(const char* fileName) {
  // Until the file says otherwise the defaults decide where messages go.
  LogChannel::setSwitches(logFile_, console_);

  i4_string directory;
  i4_getcwd(directory);
  currentChannel()->printLine("currentDir=%s", textOrEmpty(directory));

  SettingsFile file;
  if (!file.open(fileName)) {
    currentChannel()->printLine("Couldn't open ombrix.ini (using defaults) \n");
    // readFile() builds the index from keywordSearch; without a file it does not run, so the index
    // is built here.
    buildFileIndex(true);
  } else {
    readFile(file);
    file.close();
    // What is wrong with the file is said, one line a key; the values are used as read.
    for (const std::string& problem : checkSettingsFile(fileName)) currentChannel()->printLine("%s", problem.c_str());
  }

  char version[64];
  i4_snprintf(version, sizeof(version), "server version %d.%d", kVersionMajor, versionMinor_);
  {
    // This comes after readFile() so that the version line lands ahead of the file's texts. The
    // block ends the lock before the log is opened.
    i4_lock guard(welcomeLines_.lock());
    welcomeLines_.prepend(i4_dup(version));
  }

  if (logFile_) {
    currentChannel()->printLine("Using log file.\n");
    // Library diagnostics go to ombrix.log instead of the console (null when it
    // cannot be opened: they are dropped).
    debugStream_ = i4_open_file("ombrix.log", I4_WRITE | I4_PRIVATE);
    i4_debug_stream = debugStream_;
    debugStreamOpened_ = true;
  }
}

// The order matters: each step with an effect stands after the keys it uses, such as the log
// switches after logFile and console, and the index after keywordSearch.
void ServerSettings::readFile(SettingsFile& file) {
  const char* s = kSection;
  file.getInt(s, "maxClients", maxClients_);
  file.getInt(s, "maxSendQueue", maxSendQueue_);
  file.getInt(s, "maxConnectionsPerIP", maxConnectionsPerIP_);
  file.getInt(s, "loginTimeout", loginTimeout_);
  file.getInt(s, "maxKnownServers", maxKnownServers_);
  file.getInt(s, "maxTagsPerRecord", maxTagsPerRecord_);
  file.getInt(s, "maxTagBytes", maxTagBytes_);
  file.getInt(s, "maxFilesPerClient", maxFilesPerClient_);
  file.getInt(s, "frameTimeout", frameTimeout_);
  file.getInt(s, "udpReplyBudget", udpReplyBudget_);

  i4_string name;
  file.getString(s, "name", name);
  setName(textOrEmpty(name));
  file.getString(s, "desc", description_);
  setTagById(kTagDescription, textOrEmpty(description_));

  file.getBool(s, "public", isPublic_);
  file.getBool(s, "logFile", logFile_);
  file.getBool(s, "logTime", logTime_);
  LogChannel::setTimestamps(logTime_);
  file.getBool(s, "console", console_);
  file.getBool(s, "verbose", verbose_);
  currentChannel()->setVerbose(verbose_);
  // Replaces the switches loadFrom() set from the defaults, so messages from here on go where the
  // file says.
  LogChannel::setSwitches(logFile_, console_);
  file.getInt(s, "port", port_);
  file.getBool(s, "keywordSearch", keywordSearch_);
  file.getBool(s, "compression", compression_);
  file.getBool(s, "largeFiles", largeFiles_);
  setLargeFileTags(largeFiles_);

  buildFileIndex(keywordSearch_);

  i4_string thisIP;
  // The local host is asked only when the key is absent; a thisIP that does not parse gives 0.
  if (file.getString(s, "thisIP", thisIP)) {
    ownIP_ = parseDottedAddress(thisIP.c_str());
  } else {
    ownIP_ = localHostAddress();
  }
  setClientId(ownIP_);

  file.getInt(s, "threads", threads_);
  file.getInt(s, "seedPort", seedPort_);
  file.getString(s, "seedIP", seedIP_);
  file.getInt(s, "minVersion", minVersion_);
  file.getInt(s, "maxVersion", maxVersion_);
  file.getInt(s, "tableSize", tableSize_);
  setPort(static_cast<uint16_t>(port_));
  file.getInt(s, "adminPort", adminPort_);
  file.getInt(s, "metricsPort", metricsPort_);
  file.getString(s, "upgradeSite", upgradeSite_);

  i4_string value;
  // Indexes start at 0 and the loop ends at the first one not found: with welcome[0], welcome[1]
  // and welcome[3], two lines are taken.
  for (int i = 0; file.getIndexedString(s, "welcome", i, value); ++i) addWelcomeLine(textOrEmpty(value));
  for (int i = 0; file.getIndexedString(s, "room", i, value); ++i) addRoomFromSettings(textOrEmpty(value));
  for (int i = 0; file.getIndexedString(s, "filter", i, value); ++i) {
    if (!addFilterFromSettings(textOrEmpty(value))) currentChannel()->printLine("Bad filter: %s", textOrEmpty(value));
  }

  // The password is handed on and never printed or kept here.
  i4_string adminName;
  i4_string adminPass;
  // Both keys must be present and not empty; half a pair sets nothing.
  if (file.getString(s, "adminName", adminName) && file.getString(s, "adminPass", adminPass) &&
      adminName.length() > 0 && adminPass.length() > 0) {
    setAdminFromSettings(adminName.c_str(), adminPass.c_str());
  }
}

// The file is read into locals and closed before anything is compared, and only what differs is
// replaced. False means the file could not be opened; both flags are then false and the old texts
// and credentials stay.
bool ServerSettings::reloadTexts(bool& welcomeChanged, bool& adminChanged) {
  welcomeChanged = false;
  adminChanged = false;
  SettingsFile file;
  if (!file.open(configFile())) return false;
  const char* s = kSection;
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
    i4_lock guard(welcomeLines_.lock());
    bool first = true;  // the version line stays
    // The list ends at a node whose item is null. Skipping the first node leaves the file's texts:
    // version, A, B gives A, B.
    for (PtrList::Node* n = welcomeLines_.head(); n->item != nullptr; n = n->next, first = false)
      if (!first) current.emplace_back(static_cast<const char*>(n->item));
  }
  // The comparison goes by order too, so swapping two welcome lines counts as a change.
  if (texts != current) {
    welcomeChanged = true;
    char version[64];
    i4_snprintf(version, sizeof(version), "server version %d.%d", kVersionMajor, versionMinor_);
    clearWelcomeLines();
    {
      i4_lock guard(welcomeLines_.lock());
      // Clearing took the version line as well; it must go back first, or the next reload would
      // skip a real text in its place.
      welcomeLines_.append(i4_dup(version));
    }
    for (const std::string& text : texts) addWelcomeLine(text.c_str());
  }
  // If either is empty both are passed as empty, so a pair taken out of the file is compared, and
  // handed on, as no credentials.
  const char* name = adminName.length() > 0 && adminPass.length() > 0 ? adminName.c_str() : "";
  const char* pass = adminName.length() > 0 && adminPass.length() > 0 ? adminPass.c_str() : "";
  if (!sameAdminAsSettings(name, pass)) {
    adminChanged = true;
    setAdminFromSettings(name, pass);
  }
  return true;
}

void ServerSettings::addWelcomeLine(const char* text) {
  // The list owns this copy until clearWelcomeLines() frees it; it is made before the lock is
  // taken, to hold that briefly.
  char* copy = i4_dup(text != nullptr ? text : "");
  i4_lock guard(welcomeLines_.lock());
  welcomeLines_.append(copy);
}

void ServerSettings::clearWelcomeLines() {
  i4_lock guard(welcomeLines_.lock());
  // This frees the texts, not the nodes, so n->next can still be read; clear() then empties the
  // list.
  for (PtrList::Node* n = welcomeLines_.head(); n->item != nullptr; n = n->next) free4(n->item);
  welcomeLines_.clear();
}

ServerSettings* serverSettings() {
  // Never destroyed: the maintenance thread is not stopped and may still read the
  // settings while the process ends.
  static ServerSettings* settings = new ServerSettings();
  return settings;
}

uint32_t parseDottedAddress(const char* text) {
  if (text == nullptr) return 0;
  uint32_t result = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (*p < '0' || *p > '9') return 0;
    uint32_t number = 0;
    while (*p >= '0' && *p <= '9') {
      number = number * 10 + static_cast<uint32_t>(*p - '0');
      ++p;
    }
    result |= (number & 0xFF) << (8 * part);
    if (part < 3) {
      if (*p != '.') return 0;
      ++p;
    }
  }
  return result;
}
