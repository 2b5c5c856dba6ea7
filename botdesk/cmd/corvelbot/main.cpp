/*
 * Hands control to Main and returns its exit code.
 */
#include "botdesk/cmd/corvelbot/corvelbot.hpp"

int main() { return botdesk::corvelbot::Main(); }
