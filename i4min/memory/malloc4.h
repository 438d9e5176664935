// Allocation that raises "out of memory" instead of returning null, and the
// signed byte-block comparisons used for keys and protocol prefixes.
#pragma once
#include <cstddef>
#include <cstdint>

void* malloc4(size_t size);
// Null pointer: malloc4(size). Size 0: releases the block and gives null.
void* realloc4(void* block, size_t size);
// Release memory from malloc4, realloc4 and the text copies (null allowed).
void free4(void* block);

// -1, 0 or 1; bytes compared as signed 8-bit values.
int i4_memcmp(const void* a, const void* b, uint32_t n);
// As i4_memcmp after mapping 'a'..'z' to capitals.
int i4_memicmp(const void* a, const void* b, uint32_t n);
