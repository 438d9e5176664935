#include "server/service/file_entry.h"

#include "server/records/meta.h"
#include "server/records/meta_tag.h"

FileEntry::~FileEntry() {
  for (Node* n = head(); n->item; n = n->next) delete static_cast<Source*>(n->item);
  delete fileRecord_;
}

void FileEntry::append(void* record) { addSource(static_cast<Meta*>(record)); }

void FileEntry::addSource(Meta* record) {
  if (!record) return;
  Source* source = new Source{record->clientId(), record->port()};
  if (!fileRecord_)
    fileRecord_ = record;
  else
    delete record;
  ++sourceCount_;
  if (source->clientId > kMaxLowId) ++highSourceCount_;
  PtrList::append(source);
  updateAvailability();
}

bool FileEntry::removeSource(uint32_t clientId, int32_t& removed) {
  removed = 0;
  Node* before = sentinel();
  while (before->next->item) {
    Source* source = static_cast<Source*>(before->next->item);
    if (source->clientId != clientId) {
      before = before->next;
      continue;
    }
    removeAfter(before);
    --sourceCount_;
    if (source->clientId > kMaxLowId) --highSourceCount_;
    delete source;
    ++removed;
  }
  if (empty()) return false;
  if (removed > 0) updateAvailability();
  return true;
}

bool FileEntry::removeOneSource(uint32_t clientId, bool& keep) {
  keep = true;
  for (Node* before = sentinel(); before->next->item; before = before->next) {
    Source* source = static_cast<Source*>(before->next->item);
    if (source->clientId != clientId) continue;
    removeAfter(before);
    --sourceCount_;
    if (source->clientId > kMaxLowId) --highSourceCount_;
    delete source;
    if (empty()) {
      // The last source: leave through removeSource so that subclasses let go of
      // what they file the entry under (the keyword index's words).
      int32_t none = 0;
      keep = removeSource(clientId, none);
    } else {
      updateAvailability();
    }
    return true;
  }
  return false;
}

void FileEntry::updateAvailability() {
  if (!fileRecord_) return;
  // A publisher may have sent its own "Availability" tag of another kind; the value is
  // written in integer shape, so such tags are dropped first.
  const char* name = tagIdText(kTagAvailability);
  for (MetaTag* tag = fileRecord_->findTag(name); tag && tag->type() != kTagKindInt; tag = fileRecord_->findTag(name))
    fileRecord_->removeTag(name);
  const int32_t count = sourceCount_;
  fileRecord_->setTagById(kTagAvailability, &count);
}
