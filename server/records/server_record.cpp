#include "server/records/server_record.h"

#include "server/records/meta.h"

Meta& serverRecord() {
  // Never destroyed: the maintenance thread and the UDP door may read it while the
  // process ends.
  static Meta* record = new Meta();
  return *record;
}
