#include "server/core/output_channel.h"

#include <atomic>

#include "server/core/console_channel.h"

namespace {

// Stands in until start-up sets the log channel; never destroyed.
ConsoleChannel& fallbackChannel() {
  static ConsoleChannel* channel = new ConsoleChannel;
  return *channel;
}

std::atomic<OutputChannel*> g_current{nullptr};

}  // namespace

OutputChannel* currentChannel() {
  OutputChannel* channel = g_current.load(std::memory_order_acquire);
  return channel ? channel : &fallbackChannel();
}

void setCurrentChannel(OutputChannel* channel) { g_current.store(channel, std::memory_order_release); }
