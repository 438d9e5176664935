// ServerSettings: every setting of the server with its default, filled once from the
// settings file (by SettingsLoader, on the main thread, before any other thread starts).
// Afterwards every thread reads the fields without a lock; only welcomeLines_ changes
// later, always under its own lock (welcomeLines_.lock()). One instance: serverSettings().
#pragma once
#include <cstdint>

#include "i4min/string/string.h"
#include "server/core/ptr_list.h"

class ServerSettings {
 public:
  static constexpr const char* kFileName = "ombrix.ini";
  static constexpr const char* kSection = "server";

  ServerSettings() = default;
  ~ServerSettings();

  // Welcome texts: heap copies (i4_dup, freed with free4) owned by the list; every
  // walk or change holds welcomeLines_.lock().
  void addWelcomeLine(const char* text);
  void clearWelcomeLines();

  i4_string serverListFile_{"serverList.met"};
  i4_string description_;
  i4_string seedIP_;
  int32_t seedPort_ = 4661;
  bool isPublic_ = false;  // the setting "public"
  bool logFile_ = false;
  bool logTime_ = false;  // each line of "log" starts with its time
  bool console_ = true;
  LockedPtrList welcomeLines_;  // of char*, owned
  int32_t maxClients_ = 600;
  // Bounds of one record (tags, bytes of their values) and of a client's publications
  // (0: no bound).
  int32_t maxTagsPerRecord_ = 64;
  int32_t maxTagBytes_ = 4096;
  int32_t maxFilesPerClient_ = 20000;
  // Servers the known list may hold from other servers' lists (0: no bound).
  int32_t maxKnownServers_ = 1000;
  // Known servers one address may stand for (maxServersPerIP; 0: no bound).
  int32_t maxServersPerIP_ = 4;
  // Seconds between discovery passes (discoveryPeriod: 721 cycles of 5 s, as always),
  // and after a pass that learnt servers, the seconds until those are called
  // (discoveryQuickPass; 0: they wait for the next pass).
  int32_t discoveryPeriod_ = 3605;
  int32_t discoveryQuickPass_ = 60;
  // Seconds a client connection may stay without logging in, and a frame that has begun
  // may wait for its next byte (0: no limit).
  int32_t loginTimeout_ = 30;
  // Seconds an admin connection may wait for its login (adminLoginTimeout).
  int32_t adminLoginTimeout_ = 10;
  // Seconds a logged-in controller may send nothing before it is dropped
  // (adminIdleTimeout; 0: no limit).
  int32_t adminIdleTimeout_ = 900;
  int32_t frameTimeout_ = 60;
  // Bytes a second a frame must come at on average once it has taken frameRateGrace
  // seconds (minFrameRate; 0: no floor).
  int32_t minFrameRate_ = 500;
  int32_t frameRateGrace_ = 20;
  // Client connections one address may hold at once (0: no bound).
  int32_t maxConnectionsPerIP_ = 16;
  // Bytes of answers a connection may have waiting to be sent (0: no bound).
  int32_t maxSendQueue_ = 4 * 1024 * 1024;
  // Bytes of UDP answers one address may be sent a second (0: no budget).
  int32_t udpReplyBudget_ = 64 * 1024;
  // Of those, bytes a second of the part of answers past 4 times their query's size, an
  // address (udpLargeAnswerBudget), and of all UDP answers together (udpTotalBudget).
  int32_t udpLargeAnswerBudget_ = 32 * 1024;
  int32_t udpTotalBudget_ = 2 * 1024 * 1024;
  int32_t maxSearchResults_ = 200;
  int32_t port_ = 4661;
  int32_t adminPort_ = 4663;
  // TCP port of the metrics endpoint (0: no endpoint).
  int32_t metricsPort_ = 0;
  // The addresses the doors bind, as parseDottedAddress gives them (0: every
  // interface): the client door and the UDP door (listenIP), the admin door
  // (adminListenIP), the metrics endpoint (metricsListenIP, 127.0.0.1 by default).
  uint32_t listenIP_ = 0;
  uint32_t adminListenIP_ = 0;
  uint32_t metricsListenIP_ = 0x0100007f;
  // Seconds between a door's attempts to listen after it could not (0: no retry).
  int32_t listenRetry_ = 5;
  int32_t threads_ = 5;
  // Readers of the UDP port: workers that may handle its datagrams at once (at most
  // threads; 1: one reader, as a single worker).
  int32_t udpReaders_ = 4;
  int32_t minVersion_ = 50;
  int32_t maxVersion_ = 2000;
  int32_t tableSize_ = 2333;
  uint32_t ownIP_ = 0;  // lowest byte is the first number of the dotted form
  int32_t versionMinor_ = 36;
  bool keywordSearch_ = true;
  // Compressed frames with clients that announce them (the setting "compression").
  bool compression_ = false;
  // Files of 4 GiB and more as clients that announce them send them (the setting
  // "largeFiles"): 64-bit sizes in records and search operands, the long UDP status.
  bool largeFiles_ = false;
  bool verbose_ = false;
  // Host name of the site where out-of-date clients are told to upgrade (upgradeSite).
  i4_string upgradeSite_{"the download page of your client"};

  ServerSettings(const ServerSettings&) = delete;
  ServerSettings& operator=(const ServerSettings&) = delete;
};

// The process-wide settings.
ServerSettings* serverSettings();

// Four decimal numbers separated by dots, each cut to its low 8 bits, the first in
// the lowest byte (what follows the fourth is ignored); anything else gives 0.
uint32_t parseDottedAddress(const char* text);
