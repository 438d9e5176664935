// The opcodes of the client protocol (TCP frames on the client port) and of remote
// administration (TCP frames on the admin port), shared by the server and its tools.
#pragma once
#include <cstdint>

enum ClientOpcode : uint8_t {
  kOpLogin = 0x01,
  kOpGetServerList = 0x14,
  kOpOfferFiles = 0x15,
  kOpSearchFiles = 0x16,
  kOpDisconnect = 0x18,
  kOpGetSources = 0x19,
  kOpSearchUsers = 0x1A,
  kOpQueryUser = 0x1B,
  kOpCallbackRequest = 0x1C,
  kOpListRooms = 0x1D,
  kOpRoomText = 0x1E,
  kOpJoinRoom = 0x1F,
  kOpIgnored = 0x20,
  kOpMoreResults = 0x21,

  kOpServerList = 0x32,
  kOpSearchResults = 0x33,
  kOpServerStatus = 0x34,
  kOpCallbackRequested = 0x35,
  kOpCallbackFailed = 0x36,
  kOpTextMessage = 0x38,
  kOpRoomList = 0x39,
  kOpRoomMessage = 0x3A,
  kOpMemberJoined = 0x3B,
  kOpMemberLeft = 0x3C,
  kOpRoomMembers = 0x3D,
  kOpUserInfo = 0x3F,
  kOpIdAssignment = 0x40,
  kOpServerIdentity = 0x41,
  kOpSources = 0x42,
  kOpUserSearchResults = 0x43,
};

// Remote administration (the admin port): logins, a quit, a console line to the
// server; printed messages to the controller travel as kOpTextMessage.
enum AdminOpcode : uint8_t {
  kOpAdminLogin = 0x64,
  kOpAdminQuit = 0x65,
  kOpAdminCommand = 0x66,
};
