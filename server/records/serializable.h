// The interface of everything that has a network form and a disk form: tags, file
// records, file lists and server records. Readers give false when the bytes could not
// be read; writers give false when an item could not be written. No locking here:
// each implementation says which lock guards it.
#pragma once
#include <cstdint>

class i4_file;

class Serializable {
 public:
  virtual bool toNetwork(i4_file& stream) = 0;
  virtual bool fromNetwork(i4_file& stream) = 0;
  virtual bool toDisk(i4_file& stream) = 0;
  virtual bool fromDisk(i4_file& stream) = 0;
  // Bytes the writers need (used to reserve packet space).
  virtual uint32_t byteSize() = 0;

 protected:
  // Never destroyed through this interface: each class gives its own virtual
  // destructor its fixed place among its virtual operations.
  ~Serializable() = default;
};
