#include "i4min/thread/rw_lock.h"

#include "i4min/error/error.h"

i4_rw_lock::i4_rw_lock() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  // glibc's default lets readers overtake a waiting writer without end.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int result = pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  if (result != 0) I4_RAISE("i4min\\thread\\rw_lock", 12, "rw lock init error");
}

i4_rw_lock::~i4_rw_lock() { pthread_rwlock_destroy(&lock_); }

void i4_rw_lock::lockShared() { pthread_rwlock_rdlock(&lock_); }
void i4_rw_lock::unlockShared() { pthread_rwlock_unlock(&lock_); }
void i4_rw_lock::lock() { pthread_rwlock_wrlock(&lock_); }
void i4_rw_lock::unlock() { pthread_rwlock_unlock(&lock_); }
