/*
 * Gives the server's version as fixed text, independent of the settings.
 */
#include "server/core/version.h"

const char* versionText() { return "16.36"; }
