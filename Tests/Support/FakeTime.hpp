#pragma once

// The environment words that put a program on libfaketime's clock (libfaketime itself rather
// than its wrapper, so that signals reach the program); FAKETIME and its friends follow.
//
// File times are left real (NO_FAKE_STAT): libfaketime 0.9.10 takes a semaphore around every
// faked stat(), and its destructor closes (unmaps) that semaphore but keeps the pointer. Any
// stat() after it, at exit, writes into whatever memory is mapped there by then: in the
// sanitized tree the leak checker symbolizes its report after that destructor, and glibc aborts
// ("The futex facility returned an unexpected error code") or the program faults or hangs. No
// test needs faked file times.
#define ZELVANE_FAKETIME_PRELOAD "LD_PRELOAD=" ZELVANE_FAKETIME_LIBRARY " NO_FAKE_STAT=1"
