#include "server/app/version.h"

const char* versionText() { return "16.36"; }
