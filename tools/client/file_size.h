// The size of a file record in each form a record may carry it: a 32-bit Size tag (read
// unsigned), a 64-bit Size tag (kind kTagKindInt64, for 4 GiB and more), or a 32-bit Size
// tag with the low half and the integer tag kSizeHighTagName with the high half. Plain
// functions on a record the caller owns; any thread.
#pragma once
#include <cstdint>

class Meta;
class MetaTag;

// Sets the Size tag: 32 bits when size fits, else 64 bits (made here, so the setting of
// setLargeFileTags does not matter). It takes the place of an old Size tag, or is appended;
// a high-half tag is removed.
void setFileSize(Meta& record, uint64_t size);
// The record's size from whichever form it has; false when it has no integer Size tag.
bool fileSize(Meta& record, uint64_t& size);
// True when the Size tag is a 64-bit one.
bool hasWideSize(Meta& record);
// The tag holding the high half, when the record gives its size as the pair (a 32-bit
// Size tag and an integer high-half tag); null otherwise.
MetaTag* sizeHighTag(Meta& record);
