// A plain bit array with a stream form (u16 count, then n/8+1 bytes). No lock.
#pragma once
#include <cstdint>

class i4_file;

class BoolArray {
 public:
  BoolArray() = default;
  explicit BoolArray(int32_t bits);
  ~BoolArray();
  bool get(int32_t index) const;
  void set(int32_t index, bool value);
  void write(i4_file& stream) const;
  void read(i4_file& stream);
  int32_t bits() const { return bits_; }
  const uint8_t* storage() const { return storage_; }

  BoolArray(const BoolArray&) = delete;
  BoolArray& operator=(const BoolArray&) = delete;

 private:
  int32_t bits_ = 0;
  uint8_t* storage_ = nullptr;
};
