// Per-thread scratch made before it is needed. A thread_local object with a destructor
// registers that destructor on its first use in a thread, and the C library ends the
// process when that registration finds no memory. Modules with such scratch register a
// warm-up that touches it; every thread the library starts runs them all first, and the
// main thread runs them at start-up, while memory is still there.
// Register from static initialisation only; run from any thread.
#pragma once

using i4_thread_warmup = void (*)();

// Adds a warm-up; returns true so that it can initialise a namespace-scope constant.
bool i4_add_thread_warmup(i4_thread_warmup warmup);
// Runs every registered warm-up on the calling thread.
void i4_warm_up_thread();
