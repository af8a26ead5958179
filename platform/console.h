// The one place where the tool's text reaches standard output, shared by plat_printf,
// plat_print_error and the out-of-memory exit, and the console's set-up at start; each OS's
// file implements them.
#ifndef TARNVEL_PLATFORM_CONSOLE_H
#define TARNVEL_PLATFORM_CONSOLE_H

#include <cstddef>

// Writes len bytes of text to standard output as plat_printf describes.
void plat_put_text(const char *text, size_t len);

// Called once by plat_init. On Windows, when the tool has a console window of its own (started
// from Explorer, by a double-click or with files dropped on it, the window closes the moment
// the process ends), it makes every normal end of the process (a return from main, exit) wait
// for a key first, with a line saying so. Elsewhere, and when the tool was started from an open
// console or with its input or output redirected, it does nothing.
void plat_console_init(void);

// Called once by plat_init, before any thread starts. With the GNU C library, it has each heap
// grow by 16 MB at a time: a load on several threads fills one heap a thread, and growing
// each by the default 128 KB changed the process's memory map hundreds of times, every change
// stalling the page faults of every other thread. Untouched pages of the padding cost no
// memory. Elsewhere, nothing.
void plat_allocator_init(void);

#endif
