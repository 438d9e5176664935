// Thread start with its handshake, the thread registry and count, the start-up hooks,
// the main-thread hook, process exit and the current directory.
#include "i4min/thread/thread.h"

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstddef>

#include "i4min/error/error.h"
#include "i4min/string/string.h"
#include "i4min/thread/critical_section.h"
#include "i4min/thread/semaphore.h"
#include "i4min/thread/thread_warmup.h"

// One registered thread; owned by the registry from registration to removal.
struct i4_thread_entry {
  pthread_t thread;
  pid_t id;
  i4_thread_entry* next;
};

namespace {

// The registry and the count have their own locks, never held together.
struct thread_registry {
  i4_critical_section lock;
  i4_thread_entry* head = nullptr;
};

struct thread_counter {
  i4_critical_section lock;
  int count = 0;
};

thread_registry& registry() {
  static thread_registry instance;
  return instance;
}

thread_counter& counter() {
  static thread_counter instance;
  return instance;
}

void changeCount(int delta) {
  thread_counter& c = counter();
  i4_lock guard(c.lock);
  c.count += delta;
}

// Adds the calling thread at the head of the registry.
i4_thread_handle registerCurrentThread() {
  i4_thread_entry* entry = new i4_thread_entry{pthread_self(), gettid(), nullptr};
  thread_registry& r = registry();
  i4_lock guard(r.lock);
  entry->next = r.head;
  r.head = entry;
  return entry;
}

// Unlinks and frees the entry; an entry not in the registry is left alone.
void unregisterThread(i4_thread_handle handle) {
  if (!handle) return;
  thread_registry& r = registry();
  bool found = false;
  {
    i4_lock guard(r.lock);
    for (i4_thread_entry** link = &r.head; *link; link = &(*link)->next) {
      if (*link == handle) {
        *link = handle->next;
        found = true;
        break;
      }
    }
  }
  if (found) delete handle;
}

// Lives on the starter's stack until the new thread has signalled it.
struct start_block {
  i4_thread_function function;
  uint32_t stack_size;
  i4_semaphore ready;
  i4_thread_handle handle;
  void* argument;
};

void* startRoutine(void* parameter) {
  start_block* block = static_cast<start_block*>(parameter);
  i4_thread_function function = block->function;
  void* argument = block->argument;
  i4_thread_handle self = registerCurrentThread();
  block->handle = self;
  block->ready.signal();  // the block belongs to the starter from here on

  try {
    // Short of memory already, the thread runs without: its scratch comes on first use.
    i4_warm_up_thread();
  } catch (const std::exception&) {
  }
  try {
    function(argument);
  } catch (const i4_exit_thread_exception&) {
    // ends the thread normally
  } catch (i4_err& error) {
    i4_report_unrecoverable(error);
    i4_exit_process(255);
  }

  unregisterThread(self);
  changeCount(-1);
  return nullptr;
}

size_t stackSizeFor(uint32_t requested) {
  size_t size = requested;
  const long minimum = sysconf(_SC_THREAD_STACK_MIN);
  if (minimum > 0 && size < static_cast<size_t>(minimum)) size = static_cast<size_t>(minimum);
  if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = static_cast<size_t>(PTHREAD_STACK_MIN);
#ifdef OMBRIX_SANITIZED
  // Sanitizers enlarge every frame; give them room.
  constexpr size_t kSanitizedStack = 1u << 20;
  if (size < kSanitizedStack) size = kSanitizedStack;
#endif
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) {
    const size_t p = static_cast<size_t>(page);
    size = (size + p - 1) / p * p;
  }
  return size;
}

// The head of the start-up hook list; constant-initialised, so hooks constructed
// before main in any order find it ready.
i4_init_hook* g_hooks = nullptr;

constexpr int kMaxPriority = 9;

}  // namespace

i4_thread_handle i4_start_thread(i4_thread_function function, uint32_t stack_size, void* argument) {
  start_block block{function, stack_size, {}, nullptr, argument};
  changeCount(+1);

  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    changeCount(-1);
    return nullptr;
  }
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, stackSizeFor(stack_size));
  pthread_t thread;
  const int result = pthread_create(&thread, &attributes, startRoutine, &block);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    changeCount(-1);  // the thread was never started
    return nullptr;
  }
  block.ready.wait(0);
  return block.handle;
}

int i4_thread_count() {
  thread_counter& c = counter();
  i4_lock guard(c.lock);
  return c.count;
}

int i4_thread_registry_size() {
  thread_registry& r = registry();
  i4_lock guard(r.lock);
  int size = 0;
  for (i4_thread_entry* e = r.head; e; e = e->next) ++size;
  return size;
}

i4_init_hook::i4_init_hook() {
  next_ = g_hooks;
  g_hooks = this;
}

i4_init_hook::~i4_init_hook() {
  for (i4_init_hook** link = &g_hooks; *link; link = &(*link)->next_) {
    if (*link == this) {
      *link = next_;
      break;
    }
  }
}

// Defined with the network hook; called so that a static link keeps that hook.
void i4_keep_network_hook();

void i4_init_all() {
  i4_keep_network_hook();
  for (int level = 0; level <= kMaxPriority; ++level)
    for (i4_init_hook* hook = g_hooks; hook; hook = hook->next_)
      if (hook->priority() == level) hook->init();
}

void i4_uninit_all() {
  for (int level = kMaxPriority; level >= 0; --level)
    for (i4_init_hook* hook = g_hooks; hook; hook = hook->next_)
      if (hook->priority() == level) hook->uninit();
}

namespace {

// Registers the main thread at start-up and removes it at shutdown.
class main_thread_hook : public i4_init_hook {
 public:
  int priority() override { return 1; }
  void init() override {
    if (!entry_) entry_ = registerCurrentThread();
  }
  void uninit() override {
    unregisterThread(entry_);
    entry_ = nullptr;
  }

 private:
  i4_thread_handle entry_ = nullptr;
};

main_thread_hook g_main_thread_hook;

}  // namespace

void i4_exit_process(int code) { _exit(code); }

bool i4_getcwd(i4_string& out) {
  char buffer[512];
  if (getcwd(buffer, sizeof buffer) == nullptr) buffer[0] = '\0';
  out = static_cast<const char*>(buffer);
  return true;
}
