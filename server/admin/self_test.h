// SelfTest: one built-in check of the base containers, the string functions and the
// record's tag handling, run inside the server by the console command "test". Each
// check works on objects of its own and touches none of the server's objects; it
// prints through the current channel. Any thread (one check object per thread).
#pragma once

class PtrList;

class SelfTest {
 public:
  // Runs the check; true when it passed. The one virtual operation: the destructor
  // comes after it.
  virtual bool run() = 0;
  virtual ~SelfTest() = default;
};

// Runs every check in its fixed order and prints "go." or the failure line.
void runSelfTests();
// Runs the checks of list (items are SelfTest*, not owned) in order: stops at the
// first that fails with "ERRORS ::::--- FIX NOW", else prints "go.". True when all passed.
bool runSelfTestList(PtrList& list);
