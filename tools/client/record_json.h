// The JSON forms of the records the server sends (files, users, its own identity), for
// the client's --json output, written with a JsonWriter. A record is an object:
//   {"hash": "32 hex digits", "id": 16777216, "idText": "1.0.0.0" (as the text form
//    prints the ID), "port": 4662, "tags": {"Name": "...", "Size": 5368709120, ...}}
// Tag names are the well-known display names, other names as stored; a text tag's value
// is a string, an integer tag's a number (signed 32-bit, or unsigned 64-bit), a hash
// tag's its hex digits. Size is the whole size, unsigned, whichever form it came in (a
// high-half tag is folded into it, see file_size.h). A name that repeats keeps its first
// value, the one the server itself reads. Stateless: any thread.
#pragma once
#include "tools/client/json_writer.h"
#include "tools/client/server_messages.h"

void writeRecordJson(JsonWriter& out, Meta& record);
// An array of the records' forms.
void writeRecordsJson(JsonWriter& out, Records& records);
