// OmbrixClient: a client of the server's TCP client protocol over one blocking socket
// with a timeout on every wait. It logs in (optionally listening on its announced port
// first so the server's reachability test succeeds and it gets a high ID), publishes
// records, searches, pages, asks for sources, uses rooms and the server list, and
// receives whatever else the server sends. Requests that the server may leave
// unanswered (sources, more results, user search, join, callback) are followed by a
// list-rooms request, whose answer always comes and comes in order, so "no answer" is
// known without waiting out the timeout; the login's texts end the same way. Messages
// that arrive while an answer is awaited are kept, in order, for receive(). Every login
// announces that it takes files of 4 GiB and more (64-bit sizes); the records that need
// them go only to a server whose ID answer said it takes them too. Owned and used by one
// thread.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "tools/client/frame_socket.h"
#include "tools/client/probe_listener.h"
#include "tools/client/server_messages.h"

struct LoginOptions {
  std::string nick = "ombrix-client";
  std::array<uint8_t, 16> userHash{};
  bool randomHash = true;  // userHash is ignored and made up
  int32_t version = 60;    // the Version tag the server checks
  bool listen = false;     // listen on the announced port during login
  uint16_t port = 0;       // the announced port; with listen, 0 picks a free one
  bool compress = false;   // announce that we read and write compressed frames
};

struct LoginResult {
  uint32_t id = 0;
  uint16_t port = 0;  // the port announced
  std::vector<std::string> texts;
  bool rejected = false;     // the server asked for an upgrade and will drop us
  uint32_t serverFlags = 0;  // the flags after the ID, 0 when the server sent none
  bool compressed = false;   // both sides said they read compressed frames
  bool largeFiles = false;   // the server takes files of 4 GiB and more (its flags carry 0x100)
  bool highId() const { return id > 0xFFFFFF; }
};

struct SearchPage {
  Records records;
  bool more = false;
};

class OmbrixClient {
 public:
  static constexpr int kDefaultTimeoutMs = 5000;
  // The server's reachability test may take up to 8 seconds before the ID comes.
  static constexpr int kLoginTimeoutMs = 10000;

  explicit OmbrixClient(int timeoutMs = kDefaultTimeoutMs);
  ~OmbrixClient();

  bool connect(const std::string& host, uint16_t port);
  void close();
  bool isOpen() const { return socket_.isOpen(); }
  uint32_t id() const { return id_; }
  const std::string& error() const { return error_; }
  int timeoutMs() const { return timeoutMs_; }
  int probesAccepted() const { return listener_.probesAccepted(); }
  // The connection's byte counts and compressed frames so far.
  const FrameSocket& frames() const { return socket_; }

  // Sends the login and reads the ID and the texts after it; ends as soon as the last
  // text came. A client refused for its version gets its texts (rejected set) and is
  // closed; true then too.
  bool login(const LoginOptions& options, LoginResult& result);
  // The next message: kept ones first, then from the socket.
  ReceiveStatus receive(Frame& out, int timeoutMs);
  bool send(uint8_t opcode, const std::vector<uint8_t>& fields);

  // Offers the records (not consumed; the server stamps our ID and port). Records with a
  // 64-bit Size tag are left out when the server does not take large files; how many
  // goes in leftOut (when given), and the offer counts the records sent.
  bool publish(Records& records, size_t* leftOut = nullptr);
  // The last login's ID answer said the server takes files of 4 GiB and more.
  bool serverTakesLargeFiles() const { return largeFiles_; }
  // A new file search from the text form (see search_parser.h) or from its bytes.
  bool search(const std::string& expression, SearchPage& page);
  bool searchBytes(const std::vector<uint8_t>& expression, SearchPage& page);
  // The next page of the last search; answered false when the server had none.
  bool moreResults(SearchPage& page, bool& answered);
  // found false when no file has the hash.
  bool getSources(const uint8_t* hash, SourceList& out, bool& found);
  bool listRooms(std::vector<RoomInfo>& rooms);
  // A request (the room list) that the server answers without a login: kMessage when the
  // answer came, kClosed when the server closed the connection instead, kTimeout when
  // nothing came within the timeout.
  ReceiveStatus ping();
  // joined false when the ID names no room (we are then in no room).
  bool joinRoom(uint16_t roomId, Records& members, bool& joined);
  bool say(const std::string& text);
  bool serverList(std::vector<Endpoint>& servers, Meta& identity);
  bool queryUser(const uint8_t* userHash, bool& found, Meta& record);
  // answered false when the server ignored the expression.
  bool searchUsers(const std::string& expression, Records& users, bool& answered);
  // refused true when the server answered "callback failed"; false when it passed
  // the request on to the target.
  bool callback(uint32_t targetId, bool& refused);
  // Sends the disconnect request and closes.
  bool disconnect();

  OmbrixClient(const OmbrixClient&) = delete;
  OmbrixClient& operator=(const OmbrixClient&) = delete;

 private:
  bool fail(const std::string& reason);
  // Waits for a message with one of the opcodes, keeping the others; false on
  // timeout or close.
  bool waitFor(std::initializer_list<uint8_t> opcodes, Frame& out, int timeoutMs);
  // Waits for the answer or the list-rooms barrier sent after the request: gives
  // true with answered set; consumes the barrier answer in both cases.
  bool waitOrBarrier(uint8_t opcode, Frame& out, bool& answered);
  bool readPage(const Frame& frame, SearchPage& page);

  FrameSocket socket_;
  ProbeListener listener_;
  std::deque<Frame> kept_;
  std::string error_;
  uint32_t id_ = 0;
  bool largeFiles_ = false;
  int timeoutMs_;
};
