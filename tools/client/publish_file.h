// The files a client publishes, read from a text file or generated. The text form is
// one file a line, fields separated by tabs:
//
//   hash_hex <TAB> name <TAB> size [<TAB> type [<TAB> format]]
//
// hash_hex is 32 hexadecimal digits, size a decimal number up to 2^64-1; empty lines
// and lines starting with # are skipped, an empty type or format is left out. Each
// file becomes a record with the tags Name, Size and, when given, Type and Format; the
// Size tag has 32 bits when the size fits in them, else 64 (see file_size.h).
// The records are owned by the caller. Stateless: any thread.
#pragma once
#include <cstdint>
#include <istream>
#include <string>

#include "tools/client/server_messages.h"

// One line; out stays empty for a blank or comment line. False with a reason.
bool parsePublishLine(const std::string& line, std::unique_ptr<Meta>& out, std::string& error);
// Every line of the stream, appended to out; false with "line N: reason" at the first
// bad line (out then holds nothing of this stream).
bool readPublishFile(std::istream& in, Records& out, std::string& error);
bool loadPublishFile(const std::string& path, Records& out, std::string& error);
// count records named "<prefix>-<i>.mp3" (i from 1), type Audio, format mp3, with
// hashes and sizes (below 2^32) that follow from prefix and i, so runs are repeatable.
Records generateRecords(uint32_t count, const std::string& prefix);
// 32 hex digits (any case) into 16 bytes; false for anything else.
bool parseHexHash(const std::string& text, uint8_t* hash);
