// IPv4 addresses. The creator owns an address and deletes it through the virtual
// destructor. The stored address is in network order: its first byte is the first
// number of the dotted form.
#pragma once
#include <netinet/in.h>

#include <cstdint>

#include "i4min/string/print.h"

class i4_file;

class i4_address : public i4_printable {
 public:
  uint32_t print(i4_file& stream) override = 0;  // the address as text
  virtual i4_address* clone() = 0;
  virtual void set_port(uint16_t port) = 0;  // host order
  virtual uint16_t port() = 0;               // host order
  virtual bool same_host(i4_address* other) = 0;
  virtual void write_ip(i4_file& stream) = 0;  // 4 bytes, network order
  virtual bool print_host_name(i4_file& stream) = 0;
  virtual ~i4_address() = default;
};

// The one dotted form of an IPv4 address held in a 32-bit field (its first number in
// the lowest byte): "%d.%d.%d.%d" into out, which holds kDottedIpSize bytes. Gives out.
constexpr int kDottedIpSize = 16;
char* i4_dotted_ip(uint32_t ip, char* out);

class i4_ip_address : public i4_address {
 public:
  i4_ip_address();  // 0.0.0.0 port 0
  explicit i4_ip_address(const sockaddr_in& address);
  // ip as held in a 32-bit field: lowest byte = first number; port in host order.
  i4_ip_address(uint32_t ip, uint16_t port);
  ~i4_ip_address() override;

  uint32_t print(i4_file& stream) override;
  i4_address* clone() override;
  void set_port(uint16_t port) override;
  uint16_t port() override;
  bool same_host(i4_address* other) override;
  void write_ip(i4_file& stream) override;
  bool print_host_name(i4_file& stream) override;

  // The 32-bit value whose lowest byte is the first number of the dotted form.
  uint32_t ip() const { return address_.sin_addr.s_addr; }
  const sockaddr_in& sockaddr() const { return address_; }
  void set_ip(uint32_t ip) { address_.sin_addr.s_addr = ip; }
  const char* host_name() const { return hostName_; }

 protected:
  sockaddr_in address_;
  char* hostName_ = nullptr;  // owned; only i4_host_address sets it
};

// An address known by name and port, resolved by a proxy.
class i4_host_address : public i4_ip_address {
 public:
  i4_host_address(const char* name, uint16_t port);
  uint32_t print(i4_file& stream) override;
  i4_address* clone() override;
  bool print_host_name(i4_file& stream) override;
};
