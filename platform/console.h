// The one place where the tool's text reaches standard output and standard error, shared by
// plat_printf, plat_perror and the out-of-memory exit; each OS's file implements it.
#ifndef TARNVEL_PLATFORM_CONSOLE_H
#define TARNVEL_PLATFORM_CONSOLE_H

#include <cstddef>
#include <cstdio>

// Writes len bytes of text to stream (stdout or stderr) as plat_printf describes.
void plat_put_text(FILE *stream, const char *text, size_t len);

#endif
