/*
 * Counts how often each limit bites and prints only the first bite of each pair of limit and
 * address, with one mutex over both tables.
 */
#include "server/core/limit_report.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "server/core/output_channel.h"

namespace {

constexpr size_t kMaxRemembered = 65536;

struct Reports {
  std::mutex mutex;
  std::set<std::pair<std::string, uint32_t>> told;
  std::map<std::string, uint64_t> bites;
};

Reports& reports() {
  // Never destroyed: the maintenance thread may still report while the process ends.
  static Reports* r = new Reports();
  return *r;
}

}  // namespace

void reportLimitOnce(const char* limit, uint32_t ip, const char* format, ...) {
  Reports& r = reports();
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    ++r.bites[limit];
    // Tested before the insert: once 65536 pairs are held the set is emptied, so addresses already
    // told are printed once more, while bites keeps its counts.
    if (r.told.size() >= kMaxRemembered) r.told.clear();
    if (!r.told.emplace(limit, ip).second) return;
  }
  // Formatting and printing come after the mutex is released, so slow output does not hold it;
  // vsnprintf cuts the text at 255 characters.
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  currentChannel()->printMessage("%s", text);
}

uint64_t limitBites(const char* limit) {
  Reports& r = reports();
  std::lock_guard<std::mutex> guard(r.mutex);
  auto found = r.bites.find(limit);
  return found == r.bites.end() ? 0 : found->second;
}
