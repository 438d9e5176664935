// i4_grow_array is a template; it lives wholly in its header.
#include "i4min/memory/growarry.h"
