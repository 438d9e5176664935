// ServerMeta: the record of one known server, a Meta whose client ID and port hold the
// server's IPv4 address and port, with its well-known tags kept in step with those
// fields. No lock: changed only under its ServerList's lock or before it is shared.
#pragma once
#include <cstdint>

#include "server/records/meta.h"

class ServerMeta : public Meta {
 public:
  ServerMeta() = default;
  bool fromNetwork(i4_file& stream) override;  // Meta form, then refresh
  // Disk form: address, port, tag count, tags (the "history" tag written first).
  bool toDisk(i4_file& stream) override;
  bool fromDisk(i4_file& stream) override;
  void copyFrom(Meta* other) override;  // Meta copy, then refresh

  // Sets port, address (textToIp) and the "Port" and "IP" tags; true when the address
  // is not 0.
  bool setAddress(const char* text, uint16_t port);
  // Keeps fields and tags in step (see the .cpp) and zeroes ping, users and files.
  void refresh();

  uint32_t address() const { return clientId_; }
  void setAddressIp(uint32_t ip) { clientId_ = ip; }
  int32_t history() const { return history_; }
  void setHistory(int32_t history) { history_ = history; }
  int32_t pref() const { return pref_; }

 private:
  int32_t history_ = 0;
  int32_t pref_ = 0;
};
