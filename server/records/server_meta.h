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

  // Discovery's marks, kept in memory only (the stored form has none): whether the
  // server answered or announced itself since this process started, and the pass it
  // was last called in and whose list it gave (0: none).
  bool answered() const { return answered_; }
  void setAnswered() { answered_ = true; }
  uint32_t calledInPass() const { return calledInPass_; }
  void setCalledInPass(uint32_t pass) { calledInPass_ = pass; }
  uint32_t listedInPass() const { return listedInPass_; }
  void setListedInPass(uint32_t pass) { listedInPass_ = pass; }

 private:
  int32_t history_ = 0;
  int32_t pref_ = 0;
  bool answered_ = false;
  uint32_t calledInPass_ = 0;
  uint32_t listedInPass_ = 0;
};
