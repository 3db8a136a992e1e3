// What the language's context, environment and context calculations use of
// an open database: the catalog's look-ups, the accessor set's primary
// relation and accessors, and an accessor's record-buffer switch. The
// interfaces live with the table layer, which implements them; the language
// holds them without owning them. Used by the session's thread only.
#pragma once
#include "engine/tables/CvxDbInterfaces.h"
