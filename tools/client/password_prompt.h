// Reads the admin password without showing it: from the environment variable named
// kAdminPasswordVariable when set, else from the terminal with echo off. The text is
// never printed. Main thread only (it changes the terminal's mode).
#pragma once
#include <string>

constexpr const char* kAdminPasswordVariable = "OMBRIX_ADMIN_PASSWORD";

// False with a reason when there is no variable and no terminal to ask.
bool readAdminPassword(const std::string& prompt, std::string& password, std::string& error);
