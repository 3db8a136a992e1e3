/*
 * Hands the three hooks to the C library's pthread_atfork registration.
 */
#include "OsFork.h"

#include <pthread.h>

void OsHoldAcrossForks(TOsForkHook Prepare, TOsForkHook Parent, TOsForkHook Child) {
  ::pthread_atfork(Prepare, Parent, Child);
}
