// The per-user key file that holds the proxy settings: one "[key path]" section per
// key, "name=value" lines. Found at $OMBRIX_REGISTRY, else
// $XDG_CONFIG_HOME/ombrix/registry.ini, else $HOME/.config/ombrix/registry.ini. The
// file may hold a password: it is made with mode 0600 in a folder of mode 0700.
// Key paths and value names compare without regard to case. Safe to call from any
// thread; processes sharing the file take a file lock around each access.
#pragma once
#include <cstdint>
#include <string>

#include "i4min/string/string.h"

// The file's path; empty when neither variable nor a home folder names one.
std::string i4_registry_path();

// True when the file has a section for the key.
bool i4_registry_key_exists(const char* key);

// A string value that fits in max_bytes with its terminator. False when the key, the
// value or the room is missing.
bool i4_registry_read_string(const char* key, const char* name, uint32_t max_bytes, i4_string& out);

// A DWORD value, written as a decimal number. False when missing or not a number.
bool i4_registry_read_dword(const char* key, const char* name, uint32_t& out);

// Sets a string value, making the key, the file and its folder when missing.
// False when the file cannot be written or the value holds a line end.
bool i4_registry_write_string(const char* key, const char* name, const char* value);
