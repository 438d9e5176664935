// Threads started with a start-up handshake, the thread registry, the start-up and
// shut-down hooks, process exit and the current directory.
#pragma once
#include <cstdint>

class i4_string;

using i4_thread_function = void (*)(void* argument);
struct i4_thread_entry;
using i4_thread_handle = i4_thread_entry*;

// Starts function(argument) on a new thread with at least stack_size bytes of stack,
// raised to what the platform needs. Blocks until the thread has registered itself.
// Gives null when the thread could not be made. The handle lives while the thread runs.
i4_thread_handle i4_start_thread(i4_thread_function function, uint32_t stack_size, void* argument);
int i4_thread_count();          // threads started and not yet ended
int i4_thread_registry_size();  // registered threads (the main thread included)

// A start-up hook: static objects, run by priority 0..9 by i4_init_all.
class i4_init_hook {
 public:
  i4_init_hook();
  virtual int priority() { return 9; }
  virtual void init() {}
  virtual void uninit() {}
  virtual ~i4_init_hook();
  i4_init_hook(const i4_init_hook&) = delete;
  i4_init_hook& operator=(const i4_init_hook&) = delete;

 private:
  friend void i4_init_all();
  friend void i4_uninit_all();
  i4_init_hook* next_ = nullptr;
};

void i4_init_all();
void i4_uninit_all();

[[noreturn]] void i4_exit_process(int code);
// Always succeeds; the current working directory.
bool i4_getcwd(i4_string& out);
