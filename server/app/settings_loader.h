// SettingsLoader: reads the settings file into the settings and the server's own
// record, and builds what the settings describe (the file index, its filters, the
// rooms, the controller's credentials, where messages go). Main thread only: at
// start-up before other threads run, and for the texts again on SIGHUP. It owns
// ombrix.log while that is the library's debug stream.
#pragma once
#include <map>
#include <string>
#include <vector>

class Meta;
class ServerSettings;
class SettingsFile;
class i4_file;

class SettingsLoader {
 public:
  SettingsLoader(ServerSettings& settings, Meta& record);
  ~SettingsLoader();

  // The file load() reads: ServerSettings::kFileName in the current directory unless the
  // command line named another (main thread, before load()).
  static void setConfigPath(const char* path);
  static const char* configFile();

  // Reads configFile() (see the file's comments).
  void load();
  // As load(), from another file name (tests).
  void loadFrom(const char* fileName);
  // Reads the welcome texts and the admin credentials from the settings file again and
  // puts them in force; says which of them changed. False when the file cannot be read.
  bool reloadTexts(bool& welcomeChanged, bool& adminChanged);
  // The keys of fileName's [server] section that differ from those read at load() and
  // that only a restart puts in force (all but the welcome texts and the admin
  // credentials), sorted; a key added or removed counts.
  std::vector<std::string> keysNeedingRestart(const char* fileName) const;

  SettingsLoader(const SettingsLoader&) = delete;
  SettingsLoader& operator=(const SettingsLoader&) = delete;

 private:
  void readFile(SettingsFile& file);

  ServerSettings& settings_;
  Meta& record_;
  std::map<std::string, std::string> loadedEntries_;  // [server] as load() read it
  bool debugStreamOpened_ = false;
  i4_file* debugStream_ = nullptr;  // ombrix.log, owned while it is the debug stream
};
