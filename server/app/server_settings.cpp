#include "server/app/server_settings.h"

ServerSettings::ServerSettings() = default;
ServerSettings::~ServerSettings() = default;
void ServerSettings::load() {}
void ServerSettings::loadFrom(const char*) {}
void ServerSettings::addWelcomeLine(const char*) {}
void ServerSettings::clearWelcomeLines() {}
void ServerSettings::readFile(SettingsFile&) {}

ServerSettings* serverSettings() {
  static ServerSettings settings;
  return &settings;
}

uint32_t parseDottedAddress(const char*) { return 0; }
