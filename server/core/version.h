// The server's version: major 16 is a constant of the code; minor 36 is held by the
// server settings, which no setting changes.
#pragma once

constexpr int kVersionMajor = 16;
constexpr int kVersionMinor = 36;
const char* versionText();  // "16.36"
