#pragma once
// The one entry point of the native window module (tallywick_window.so),
// looked up by name after dlopen so the launcher itself never links GTK.

// Shows `url` in a window placed as `place` says (its position only when
// has_position) and runs the event loop until the window is closed; `place`
// then holds where the window last was, for the next start. Returns TW_WINDOW_CLOSED then, or TW_WINDOW_NO_DISPLAY when
// no display could be opened (nothing was shown).
#define TW_WINDOW_RUN_SYMBOL "tallywick_window_run"
#define TW_WINDOW_CLOSED 0
#define TW_WINDOW_NO_DISPLAY 1

extern "C" {
typedef struct TwWindowPlace {
  int x, y, width, height;
  int has_position;
  int maximized;
} TwWindowPlace;
typedef int (*tallywick_window_run_fn)(const char* title, const char* url, TwWindowPlace* place);
int tallywick_window_run(const char* title, const char* url, TwWindowPlace* place);
}
