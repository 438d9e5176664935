/*
 * Owns the welcome texts as heap copies under the list's lock, builds the one settings object on
 * first use, and turns dotted addresses into 32-bit numbers.
 */
#include "server/core/server_settings.h"

#include "i4min/memory/malloc4.h"

ServerSettings::~ServerSettings() { clearWelcomeLines(); }

void ServerSettings::addWelcomeLine(const char* text) {
  // Null is stored as an empty text, because a null item marks the list's end to
  // clearWelcomeLines.
  char* copy = i4_dup(text != nullptr ? text : "");
  i4_lock guard(welcomeLines_.lock());
  welcomeLines_.append(copy);
}

void ServerSettings::clearWelcomeLines() {
  i4_lock guard(welcomeLines_.lock());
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
