/*
 * Formats one display message, keeps it as the first error when a keeper is waiting, and routes it
 * by level.
 */
#include "app/UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
  if (muted || format == nullptr) return;
  char text[2048];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (n < 0) text[0] = '\0';
  // Only a keeper that is still empty is filled, so later errors never replace the first one.
  if (level == LEVEL_ERROR && first_error != nullptr && first_error->empty()) *first_error = text;
  if (level == LEVEL_ERROR)
    error_message(text);
  else
    info_message(text);
}
