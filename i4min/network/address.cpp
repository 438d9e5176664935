#include "i4min/network/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/string/print.h"
#include "i4min/string/string.h"

i4_ip_address::i4_ip_address() {
  std::memset(&address_, 0, sizeof(address_));
  address_.sin_family = AF_INET;
}

i4_ip_address::i4_ip_address(const sockaddr_in& address) : address_(address) {
  address_.sin_family = AF_INET;
  std::memset(address_.sin_zero, 0, sizeof(address_.sin_zero));
}

i4_ip_address::i4_ip_address(uint32_t ip, uint16_t port) : i4_ip_address() {
  // The ip must already be in network byte order, unlike the port, which is converted here.
  address_.sin_addr.s_addr = ip;
  address_.sin_port = htons(port);
}

i4_ip_address::~i4_ip_address() { free4(hostName_); }

char* i4_dotted_ip(uint32_t ip, char* out) {
  std::snprintf(out, kDottedIpSize, "%d.%d.%d.%d", static_cast<int>(ip & 0xFF),
                static_cast<int>((ip >> 8) & 0xFF), static_cast<int>((ip >> 16) & 0xFF),
                static_cast<int>(ip >> 24));
  return out;
}

uint32_t i4_ip_address::print(i4_file& stream) {
  char text[kDottedIpSize];
  return i4_print(stream, "%s", i4_dotted_ip(address_.sin_addr.s_addr, text));
}

i4_address* i4_ip_address::clone() { return new i4_ip_address(address_); }

void i4_ip_address::set_port(uint16_t port) { address_.sin_port = htons(port); }

uint16_t i4_ip_address::port() { return ntohs(address_.sin_port); }

bool i4_ip_address::same_host(i4_address* other) {
  // A null or another kind of address gives null here and compares unequal; ports play no part.
  auto* ip = dynamic_cast<i4_ip_address*>(other);
  return ip != nullptr && ip->address_.sin_addr.s_addr == address_.sin_addr.s_addr;
}

void i4_ip_address::write_ip(i4_file& stream) { stream.write(&address_.sin_addr.s_addr, 4); }

bool i4_ip_address::print_host_name(i4_file& stream) {
  char name[NI_MAXHOST];
  sockaddr_in query = address_;
  query.sin_port = 0;
  // NI_NAMEREQD makes the lookup fail when no name is found, instead of returning the numeric
  // address as text.
  if (getnameinfo(reinterpret_cast<const ::sockaddr*>(&query), sizeof(query), name, sizeof(name), nullptr, 0,
                  NI_NAMEREQD) != 0) {
    return false;
  }
  i4_print(stream, "%s", name);
  return true;
}

i4_host_address::i4_host_address(const char* name, uint16_t port) {
  // No lookup is made here: the address itself stays 0.0.0.0.
  hostName_ = i4_dup(name);
  address_.sin_port = htons(port);
}

uint32_t i4_host_address::print(i4_file& stream) {
  if (hostName_ == nullptr) return i4_ip_address::print(stream);
  return i4_print(stream, "%s", hostName_);
}

i4_address* i4_host_address::clone() {
  auto* copy = new i4_host_address(hostName_, 0);
  // Replaces the port 0 passed above along with the address.
  copy->address_ = address_;
  return copy;
}

bool i4_host_address::print_host_name(i4_file& stream) {
  if (hostName_ == nullptr) return i4_ip_address::print_host_name(stream);
  i4_print(stream, "%s", hostName_);
  return true;
}
