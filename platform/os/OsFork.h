// Hooks run around every fork of the process: Prepare in the forking thread
// before the fork, Parent and Child on each side after it. A lock that other
// threads take is made fork-safe by taking it in Prepare and letting it go
// in Parent and Child, so the child never starts with it held by a thread it
// does not have.
#pragma once

using TOsForkHook = void (*)();

void OsHoldAcrossForks(TOsForkHook Prepare, TOsForkHook Parent, TOsForkHook Child);
