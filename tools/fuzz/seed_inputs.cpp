/*
 * Builds the starting inputs of the fuzz targets as raw byte strings, grouped by target name.
 * Small builders put together frames, messages and records from the byte helpers of
 * fuzz_support.h, and seedInputs joins them behind the selector and plan bytes that a target reads
 * first. The layouts have to follow what each target's entry point parses: a seed that no longer
 * fits still runs, but is rejected early and covers little. The replay driver asks seedInputsOf
 * for one target's list and plays it before any corpus files.
 */
#include "tools/fuzz/seed_inputs.h"

#include <zlib.h>

#include <cstdint>
#include <string>

#include "tools/fuzz/fuzz_support.h"

namespace fuzz {
namespace {

// Tag names of a single byte. They go through the same tag builders as names spelled out, such as
// "users", so both sorts of name turn up in the seeds.
const std::string kName = "\x01", kSize = "\x02", kType = "\x03", kVersion = "\x11";
const std::string kPort = "\x0F", kIp = "\x10", kHistory = "\x0D";

// The length counts the opcode as well as the body, but not the five header bytes. frame(0x01,
// "abc") declares 4 and takes 9 bytes, which is how far packet_fuzz moves on (5 + length) to find
// the next frame.
std::string frame(uint8_t opcode, const std::string& body) {
  return u8(0xE3) + u32(static_cast<uint32_t>(body.size() + 1)) + u8(opcode) + body;
}
// A compressed frame: marker 0xD4, the opcode, the zlib stream of the fields.
std::string packed(uint8_t opcode, const std::string& fields) {
  // compressBound gives the largest size the stream can take, so compress2 cannot run out of room,
  // even on noise that grows when packed.
  uLongf length = compressBound(fields.size());
  std::string stream(length, '\0');
  // length goes in as the buffer's capacity and comes back as the size of the stream; the resize
  // below depends on that.
  compress2(reinterpret_cast<Bytef*>(stream.data()), &length, reinterpret_cast<const Bytef*>(fields.data()),
            fields.size(), 6);
  stream.resize(length);
  // The opcode stays outside the zlib stream, and the length covers it and the packed bytes, not
  // the inflated size. packet_fuzz accordingly inflates from the seventh byte of the frame, for
  // length - 1 bytes.
  return u8(0xD4) + u32(static_cast<uint32_t>(length + 1)) + u8(opcode) + stream;
}

// A message of the client message target: connection, opcode, body length, body.
std::string message(uint8_t connection, uint8_t opcode, const std::string& body) {
  // The length has 16 bits, so a body must stay under 65,536 bytes; a longer one would declare
  // less than it carries and the rest would be read as further messages.
  return u8(connection) + u8(opcode) + u16(static_cast<uint16_t>(body.size())) + body;
}
std::string fileRecord(uint8_t key, const std::string& name, uint32_t size) {
  return recordBytes(key, 0, 0, {stringTag(kName, name), intTag(kSize, size), stringTag(kType, "Audio")});
}
// Bytes that do not compress: a fixed pseudo-random run.
std::string noise(size_t n, uint32_t seed) {
  // The same n and seed give the same bytes on every run, so a failing replay can be repeated.
  std::string bytes(n, '\0');
  for (char& c : bytes) {
    // Unsigned arithmetic wraps at 32 bits, as the generator needs. From seed 1 the first value is
    // 0x41C67EA6, which gives the byte 0x41.
    seed = seed * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after short periods,
    // which zlib could pack.
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}
// An offer of n files with hashes and names of their own; names of noise when noisy.
std::string manyFiles(uint32_t n, bool noisy) {
  std::string offer = u32(n);
  for (uint32_t i = 0; i < n; ++i) {
    const std::string name = noisy ? noise(24, i) : "file number " + std::to_string(i) + ".mp3";
    // The index fills the first 4 of the 16 hash bytes, which keeps the hashes distinct. The
    // u32(2) is the tag count and must change with the tags appended after it. A record has 26
    // bytes before its tags, so 2,000 files with names of 17 characters or more pass 64 KiB; with
    // noisy names, 4,000 files hold 96,000 bytes that hardly pack.
    offer += u32(i) + std::string(12, '\x5A') + u32(0) + u16(0) + u32(2) + stringTag(kName, name) +
             intTag(kSize, 1000 + i);
  }
  return offer;
}
std::string login(const std::string& name, uint32_t version) {
  return recordBytes(0xC3, 0, 4662, {stringTag(kName, name), intTag(kVersion, version)});
}
// The disk form, written out by hand. The u32(2) must match the two tags that follow. meta_fuzz
// reads it with fromDisk when the byte in front is odd.
std::string diskRecord() {
  return u32(0) + std::string(16, '\x11') + u16(1) + std::string(16, '\x22') + u32(2) +
         stringTag(kName, "a file") + intTag(kSize, 1234);
}
// A server's disk form starts with the address and port instead of a hash, and repeats both among
// its three tags.
std::string serverDiskRecord() {
  return u32(0x04030201) + u16(4661) + u32(3) + intTag(kPort, 4661) + intTag(kIp, 0x04030201) +
         intTag(kHistory, 0);
}

}  // namespace

// The keys must equal the program names less "_replay"; a misspelt key raises no error, its seeds
// are just never found.
std::map<std::string, std::vector<std::string>> seedInputs() {
  std::map<std::string, std::vector<std::string>> s;
  const std::string exampleTree = boolNode(0, anyStringNode("abc"), stringTagNode("mp", kName));

  // Besides one tag of each kind, these cover an empty value, an empty name, and three tags back
  // to back in one input.
  s["tag_fuzz"] = {intTag(kSize, 1000), stringTag(kName, "song.mp3"), hashTag("hh", 7), stringTag("n", ""),
                   intTag("", 5) + stringTag("two", "words here") + hashTag(kName, 1)};

  // The first byte's low bit picks the form: 0 for network, 1 for disk. The second seed is a
  // record without tags.
  s["meta_fuzz"] = {u8(0) + fileRecord(1, "song one.mp3", 4000), u8(0) + recordBytes(2, 7, 8, {}),
                    u8(1) + diskRecord()};

  const std::string serverNet =
      recordBytes(0, 0x04030201, 4661, {intTag(kPort, 4661), intTag(kIp, 0x04030201), intTag("users", 3)});
  // The leading byte runs from 0 to 3 over network files, disk files, network servers and disk
  // servers. The disk lists carry one more byte before their count, and the last list is empty.
  s["file_list_fuzz"] = {u8(0) + u32(2) + fileRecord(1, "one", 1) + fileRecord(2, "two", 2),
                         u8(1) + u8(0x0E) + u32(1) + diskRecord(), u8(2) + u32(1) + serverNet,
                         u8(3) + u8(0x0E) + u32(1) + serverDiskRecord(), u8(3) + u8(0x0E) + u32(0)};

  // Bytes after the tree are read as one more record to judge, which only the second seed
  // supplies. The strings of several words make getKeyword split one off, as the word it gives may
  // hold no space.
  s["search_node_fuzz"] = {
      exampleTree,
      boolNode(1, intCompareNode(1000, 3, kSize), boolNode(3, allNode(), anyStringNode("video"))) +
          fileRecord(9, "holiday video", 2000),
      anyStringNode("abc def ghi"), boolNode(0, anyStringNode("abc def"), intCompareNode(5, 1, kSize)),
      boolNode(4, stringTagNode("audio", kType), intCompareNode(-5, 5, kSize))};

  // Complete expressions are mixed with broken ones: "(abc)|" stops after its operator, and the
  // last has a bare x between two groups.
  s["filter_fuzz"] = {"mp3",
                      "#SIZE < 1000",
                      "(#TYPE Audio)|(#SIZE > 2000)",
                      "(a)(b)",
                      "*",
                      "(#SIZE > 5) | (#SIZE < 2)",
                      "#FILENAME holiday",
                      "(abc)|",
                      "(x)!(#AVAIL >= 3)x(#DESC y)"};

  // Covers CRLF line ends, a section repeated in another case, a repeated key, a value holding
  // '=', a number that is not one, and a last line without an end. The '[' after \xff is no hex
  // digit, so it ends the escape.
  s["settings_file_fuzz"] = {
      "[server]\nname=My index server\nport=4661\nwelcome[0]=Hello\nwelcome[1]=Have fun\npublic=TRUE\n"
      "threads=abc\nfilter[0]=mp3\n[other]\nport=1\n",
      "[Server]\r\nport = 4661\r\n\r\n[server]\r\nconsole=yes\r\nname=last line without end",
      "before\n[server]\n;comment=1\nname=a=b\nname=second\n\xff[server]\nport=9\n"};

  // packet_fuzz takes data[0] % 16 + 1 plan bytes, so the 2 announces three steps: one byte, all
  // asked for, three bytes.
  const std::string plan = u8(2) + u8(1) + u8(255) + u8(3);
  // Compressed frames: the first byte's top bit has the packet take them.
  const std::string packedOffer =
      packed(0x15, u32(2) + fileRecord(7, "my song.mp3", 5000) + fileRecord(2, "b", 10));
  // 1 MiB of zeros packs about a thousandfold, so a frame of roughly 1 KiB has to inflate to
  // 1,048,576 bytes.
  const std::string bomb = packed(0x15, std::string(1u << 20, '\0'));
  // A first byte of 0x83 means four plan bytes and compressed frames taken; 0x80 means one plan
  // byte. The packed frame cut to 12 bytes is never whole, so it must fail when the peer closes.
  // Long inputs scale the steps: the 150,000-byte seed has 150,015 bytes of input, which makes the
  // unit 37, so its plan of 250, 255 and 7 hands out 9,250 bytes, all asked for, then 259.
  s["packet_fuzz"] = {plan + frame(0x01, "abc") + frame(0x16, exampleTree),
                      u8(0x83) + u8(2) + u8(1) + u8(255) + u8(3) + packedOffer + frame(0x16, exampleTree),
                      u8(0x80) + u8(255) + packed(0x16, exampleTree).substr(0, 12), u8(0x80) + u8(255) + bomb,
                      u8(0) + u8(255) + frame(0x15, u32(0)) + u8(0xE4) + u32(3) + "xyz",
                      u8(1) + u8(0) + u8(7) + u8(0xE3) + u32(0),
                      u8(0) + u8(255) + u8(0xE3) + u32(0x00900000) + "a",
                      // Frames past the receive buffer's first 64 KiB: one just over it in
                      // whole steps; one of 150,000 bytes in small steps, then a short one;
                      // one declared 300,000 bytes long, abandoned after 100,000; a
                      // compressed one whose stream alone is over 64 KiB.
                      u8(0) + u8(255) + frame(0x15, noise(70000, 1)),
                      u8(2) + u8(250) + u8(255) + u8(7) + frame(0x16, noise(150000, 2)) + frame(0x01, "abc"),
                      u8(0) + u8(255) + u8(0xE3) + u32(300000) + u8(0x15) + noise(100000, 3),
                      u8(0x80) + u8(255) + packed(0x16, noise(80000, 4))};

  const std::string list = u32(2) + fileRecord(7, "my song.mp3", 5000) + fileRecord(2, "shared file", 10);
  // The order of messages matters here: some seeds log in first, the fourth never does, and the
  // last has connection 2 send an offer and searches before its login. Two seeds interleave
  // several connections.
  s["client_message_fuzz"] = {
      u8(1) + message(0, 0x01, login("fuzzer", 60)) + message(0, 0x15, list) +
          message(0, 0x16, anyStringNode("song")) + message(0, 0x21, "") +
          message(0, 0x19, std::string(16, '\x01')),
      u8(0) + message(0, 0x01, login("one", 60)) + message(1, 0x01, login("two", 60)) +
          message(0, 0x1F, u16(2)) + message(1, 0x1F, u16(2)) + message(0, 0x1E, text("hello room")) +
          message(1, 0x1D, "") + message(0, 0x1A, anyStringNode("alice")) +
          message(1, 0x1B, std::string(16, '\xA1')) + message(0, 0x1C, u32(0x50)) + message(1, 0x14, "") +
          message(0, 0x20, u32(5) + text("ignored")) + message(1, 0x18, ""),
      u8(1) + message(0, 0x01, login("old", 10)) + message(0, 0x1D, ""),
      u8(0) + message(0, 0x15, list) + message(0, 0x16, allNode()) + message(0, 0x21, ""),
      u8(0x0F) + message(2, 0x15, list) + message(2, 0x16, allNode()) + message(2, 0x21, "") +
          message(2, 0x1C, u32(0x50)) + message(2, 0x01, login("was high", 60)) +
          message(1, 0x01, login("late", 60)) + message(1, 0x16, anyStringNode("shared"))};

  // One conversation kept in a single string, so that two seeds can play the same bytes under
  // different step plans.
  const std::string session = frame(0x01, login("piped", 60)) + frame(0x15, list) +
                              frame(0x16, anyStringNode("song")) + frame(0x21, "") +
                              frame(0x19, std::string(16, '\x01')) + frame(0x1F, u16(2)) +
                              frame(0x1E, text("hi")) + frame(0x1A, allNode()) + frame(0x14, "");
  // The second byte is one less than the number of step bytes before the first frame. Packed
  // frames appear just in the seeds whose first byte has bit 1 set.
  s["connection_fuzz"] = {u8(1) + u8(2) + u8(7) + u8(255) + u8(1) + session,
                          u8(0) + u8(0) + u8(255) + session + frame(0x18, ""),
                          u8(0) + u8(0) + u8(3) + frame(0x01, login("old", 10)) + frame(0x1D, ""),
                          u8(0) + u8(0) + u8(255) + u8(0xE3) + u32(0x00800000) + "partial",
                          u8(3) + u8(1) + u8(255) + u8(9) + frame(0x01, login("packed", 60)) +
                              packed(0x15, list) + packed(0x16, allNode()) + packed(0x1D, ""),
                          u8(2) + u8(0) + u8(255) + packed(0x15, list).substr(0, 20) + frame(0x1D, ""),
                          // Frames past the receive buffer's first 64 KiB: an offer of 2,000
                          // files, then a search; an unknown message of 200,000 bytes; a frame
                          // declared 1 MiB long, abandoned after 80,000 bytes; with
                          // compression on, a packed offer whose stream is over 64 KiB.
                          u8(0) + u8(0) + u8(255) + frame(0x01, login("big", 60)) +
                              frame(0x15, manyFiles(2000, false)) + frame(0x16, anyStringNode("number")),
                          u8(0) + u8(2) + u8(200) + u8(255) + u8(255) + frame(0x01, login("big", 60)) +
                              frame(0x77, noise(200000, 5)) + frame(0x14, ""),
                          u8(1) + u8(0) + u8(255) + frame(0x01, login("big", 60)) + u8(0xE3) + u32(1u << 20) +
                              u8(0x15) + noise(80000, 6),
                          u8(2) + u8(0) + u8(255) + frame(0x01, login("packed", 60)) +
                              packed(0x15, manyFiles(4000, true)) + frame(0x16, allNode())};

  // Written low byte first, this gives the bytes 7F 00 00 01, the loopback address in network
  // order.
  const std::string loopback = u32(0x0100007F);
  // These messages have no length field, so a body runs to the end of the input. One opcode comes
  // both without and with its body, and the last seed's count of 2 is followed by two address and
  // port pairs.
  s["ex_client_door_fuzz"] = {u8(0) + u8(0xE3) + u8(0x96) + u32(0xDEADBEEF),
                              u8(0) + u8(0xE3) + u8(0xA2),
                              u8(0) + u8(0xE3) + u8(0xA2) + u32(0x01020304),
                              u8(2) + u8(0xE3) + u8(0x98) + anyStringNode("alpha"),
                              u8(0) + u8(0xE3) + u8(0x98) + allNode(),
                              u8(0) + u8(0xE3) + u8(0x9A) + std::string(16, '\x03'),
                              u8(0) + u8(0xE3) + u8(0x9C) + loopback + u16(4662) + u32(0x50),
                              u8(0) + u8(0xE3) + u8(0x9C) + loopback + u16(4662) + u32(0x51),
                              u8(2) + u8(0xE3) + u8(0x9D) + anyStringNode("carol"),
                              u8(1) + u8(0xE3) + u8(0xA0) + loopback + u16(30000),
                              u8(1) + u8(0xE3) + u8(0xA1) + loopback + u16(30000) + u8(2) + u32(0x0200000A) +
                                  u16(4661) + loopback + u16(30000)};

  // A controller message: selector (0 login, 1 quit, 2 command), 8-bit length, body.
  auto admin = [](uint8_t selector, const std::string& body) {
    // The length is a single byte, so a body must not pass 255 bytes.
    return u8(selector) + u8(static_cast<uint8_t>(body.size())) + body;
  };
  const std::string good = admin(0, text("admin") + text("s3cr3t-pw"));
  // Commands come both after a login and before one. In the last seed, selector 3 lies outside the
  // three known ones, and good.substr(2) drops the selector and length, so that admin rebuilds the
  // same login and sends it a second time.
  s["admin_controller_fuzz"] = {
      good + admin(2, text("g")) + admin(2, text("vc")) + admin(2, text("vo")) + admin(2, text("vs")),
      good + admin(2, text("wel")) + admin(2, text("wel 2 a new text")) + admin(2, text("wel 9 appended")) +
          admin(2, text("m hello")),
      good + admin(2, text("ip 51")) + admin(2, text("ip 167772170")) + admin(2, text("d 51")) +
          admin(2, text("d 0")) + admin(2, text("?")),
      good + admin(2, text("pass other word")) + admin(2, text("pass")) + admin(2, text("nothing known")),
      good + admin(2, text("q")) + admin(2, text("n")) + admin(2, text("q")) + admin(2, text("y")) +
          admin(1, ""),
      admin(0, text("admin") + text("wrong")) + good + admin(2, text("g")),
      admin(2, text("g")) + admin(1, "") + admin(3, "x") + good + admin(0, good.substr(2))};

  // Spelled byte by byte, high byte first as SOCKS sends them; u16 would turn the port around.
  // Both equal the target that proxy_reply_fuzz connects to.
  const std::string address = u8(10) + u8(1) + u8(2) + u8(3), port = u8(0x12) + u8(0x35);
  // Version, success, a reserved zero and address type 1 (IPv4), then address and port: 10 bytes.
  // It follows the two-byte answer that picks the login method.
  const std::string socks5Reply = u8(5) + u8(0) + u8(0) + u8(1) + address + port;
  // The first byte's low bits pick the proxy, and 4 is added for a listening tunnel, which is why
  // seeds 4 and 5 hold two replies. SOCKS4 puts the port before the address. In the first seed
  // "data after" follows the 8-byte reply and must come out of the tunnel unchanged.
  s["proxy_reply_fuzz"] = {u8(0) + u8(0) + u8(0x5A) + port + address + "data after",
                           u8(0) + u8(0) + u8(0x5B) + port + address,
                           u8(1) + u8(5) + u8(0) + socks5Reply + "xyz",
                           u8(2) + u8(5) + u8(2) + u8(1) + u8(0) + socks5Reply,
                           u8(2) + u8(5) + u8(2) + u8(1) + u8(1),
                           u8(1) + u8(5) + u8(0xFF),
                           u8(3) + "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\nrest",
                           u8(3) + "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
                           u8(4) + u8(0) + u8(0x5A) + port + address + u8(0) + u8(0x5A) + port + address,
                           u8(5) + u8(5) + u8(0) + socks5Reply + socks5Reply,
                           u8(7) + "HTTP/1.0 200 OK\r\n\r\n"};

  const std::string proxyKey = "[Software\\Kelvra\\Proxy]\n";
  const std::string internetKey = "[Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\n";
  // The third seed varies the case of names and gives a port, 99999, that does not fit 16 bits.
  // The fourth has lines without '=', which the target expects to find again in order, and the
  // last is an empty file.
  s["proxy_settings_fuzz"] = {
      proxyKey + "protocol=SOCKSV5\nuname=user\npword=word\nremember_password=yes\n" + internetKey +
          "ProxyEnable=1\nProxyServer=socks=127.0.0.1:1080;https=proxy.example:3128\n",
      internetKey + "ProxyEnable=1\nProxyServer=127.0.0.1\n",
      proxyKey + "PROTOCOL=https\n" + internetKey + "proxyenable=0x1\nProxyServer=https=h:99999;ftp\n",
      "# a comment\n[other]\nname=value\n" + proxyKey + "protocol\nuname=a=b\n", ""};

  // Discovery: maxKnownServers, then [kind][address][port] (and a list for kind 1).
  auto step = [](uint8_t kind, uint32_t ip, uint16_t p) { return u8(kind) + u32(ip) + u16(p); };
  auto listed = [](uint8_t count, uint32_t first) {
    std::string bytes = u8(count);
    // The shift raises the top byte, which is written last, so the addresses count up in their
    // final part: listed(6, 0x0300007F) ends in 3 to 8. The cast keeps the shift unsigned.
    for (uint8_t i = 0; i < count; ++i) bytes += u32(first + (static_cast<uint32_t>(i) << 24)) + u16(4661);
    return bytes;
  };
  // The lists go past the maximum in the first byte (six against 4, three against 0) or just meet
  // it. The third seed lists the two addresses it started with, but under another port.
  s["discovery_answer_fuzz"] = {
      u8(4) + step(0, 0x0200007F, 4661) + step(1, 0x0200007F, 4661) + listed(6, 0x0300007F) + step(3, 0, 0),
      u8(0) + step(1, 0x0500007F, 4661) + listed(3, 0x0600007F) + step(2, 0, 0) + step(0, 0x0600007F, 4661) +
          step(3, 0, 0),
      u8(2) + step(0, 0x0700007F, 1) + step(0, 0x0800007F, 2) + step(1, 0x0700007F, 1) +
          listed(2, 0x0700007F) + step(2, 0, 0) + step(2, 0, 0) + step(3, 0, 0)};
  return s;
}

std::vector<std::string> seedInputsOf(const std::string& target) {
  // Built once, on the first call; later calls only look up.
  static const std::map<std::string, std::vector<std::string>> all = seedInputs();
  const auto found = all.find(target);
  // An unknown target gets an empty list, not an error; the replay driver complains only when it
  // has no files either.
  return found == all.end() ? std::vector<std::string>() : found->second;
}

}  // namespace fuzz
