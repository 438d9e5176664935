/*
 * Writes a record as one JSON object in a single walk over its tag list, passing each value
 * straight to the writer. The size is worked out before the walk, so that a size split over two
 * tags comes out as one number in the place of the Size tag. The array form calls the single form
 * for each record in turn.
 */
#include "tools/client/record_json.h"

#include <set>
#include <string>

#include "server/records/meta_tag.h"
#include "tools/client/file_size.h"

void writeRecordJson(JsonWriter& out, Meta& record) {
  out.beginObject();
  out.key("hash");
  out.string(hexHash(record.hash()));
  out.key("id");
  out.number(record.clientId());
  out.key("idText");
  out.string(idText(record.clientId()));
  out.key("port");
  out.number(static_cast<uint32_t>(record.port()));
  out.key("tags");
  out.beginObject();
  uint64_t size = 0;
  // Stays null when fileSize finds no size; a Size tag is then written by its own type in the
  // switch.
  MetaTag* sizeTag = fileSize(record, size) ? record.findTag(tagIdText(kTagSize)) : nullptr;
  const MetaTag* highTag = sizeHighTag(record);
  std::set<std::string> written;
  for (PtrList::Node* n = record.tags().head(); n->item; n = n->next) {
    MetaTag* tag = static_cast<MetaTag*>(n->item);
    if (tag == highTag) continue;
    const char* shown = getName(*tag);
    const std::string name = shown ? shown : "";
    // Tags without a name share the empty key, so just the first of them is written.
    if (!written.insert(name).second) continue;
    out.key(name);
    if (tag == sizeTag) {
      out.number(size);
      continue;
    }
    switch (tag->type()) {
      case kTagKindString: {
        const i4_string& value = static_cast<MetaTagString*>(tag)->value();
        out.string(value.is_null() ? std::string_view() : std::string_view(value.c_str(), value.length()));
        break;
      }
      case kTagKindInt:
        out.number(static_cast<MetaTagInt*>(tag)->value());
        break;
      case kTagKindInt64:
        out.number(static_cast<MetaTagInt64*>(tag)->value());
        break;
      default: {
        char text[64] = {};
        const char* value = tag->valueText(text, sizeof text);
        out.string(value ? value : "");
      }
    }
  }
  out.endObject();
  out.endObject();
}

void writeRecordsJson(JsonWriter& out, Records& records) {
  out.beginArray();
  for (auto& record : records) writeRecordJson(out, *record);
  out.endArray();
}
