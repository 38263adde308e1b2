#pragma once
// The one entry point of the native window module (tallywick_window.so),
// looked up by name after dlopen so the launcher itself never links GTK.

// Shows `url` in a window of the given size and runs the event loop until the
// window is closed. Returns TW_WINDOW_CLOSED then, or TW_WINDOW_NO_DISPLAY when
// no display could be opened (nothing was shown).
#define TW_WINDOW_RUN_SYMBOL "tallywick_window_run"
#define TW_WINDOW_CLOSED 0
#define TW_WINDOW_NO_DISPLAY 1

extern "C" {
typedef int (*tallywick_window_run_fn)(const char* title, const char* url, int width, int height);
int tallywick_window_run(const char* title, const char* url, int width, int height);
}
