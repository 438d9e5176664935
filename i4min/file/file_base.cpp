/*
 * Streams that override neither method offer no mapping: both calls report failure.
 */
#include "i4min/file/file.h"

void* i4_file::map(uint32_t, uint32_t, uint32_t) { return nullptr; }
bool i4_file::unmap(void*, uint32_t) { return false; }
