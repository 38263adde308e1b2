// Native window: a GTK window holding one WebKit web view. Built as a module
// and loaded at run time, so the launcher runs on machines without GTK.
// It behaves as a browser would where the operator expects it to: Alt+Left and
// Alt+Right (and the mouse's back and forward buttons) go back and forward,
// F5 and Ctrl+R reload, and a page that is loading shows a progress bar and
// the busy pointer. The window's title stays the program's name.
#include <algorithm>

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../launcher/window_api.h"

namespace {

struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* progress = nullptr;
  bool loading = false;
  TwWindowPlace* place = nullptr;
};

// Where the window is, kept as it moves: once it is destroyed there is none to ask.
gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->place->maximized) return FALSE;  // the size to come back to is the one before
  gtk_window_get_size(GTK_WINDOW(widget), &w->place->width, &w->place->height);
  gtk_window_get_position(GTK_WINDOW(widget), &w->place->x, &w->place->y);
  w->place->has_position = 1;
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->place->maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->loading = event != WEBKIT_LOAD_FINISHED;
  gtk_widget_set_visible(w->progress, w->loading);
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (gdk) {
    GdkCursor* cursor = w->loading ? gdk_cursor_new_from_name(gdk_window_get_display(gdk), "progress") : nullptr;
    gdk_window_set_cursor(gdk, cursor);
    if (cursor) g_object_unref(cursor);
  }
}

void on_progress(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w->progress), webkit_web_view_get_estimated_load_progress(w->view));
}

void go_back(Window* w) {
  if (webkit_web_view_can_go_back(w->view)) webkit_web_view_go_back(w->view);
}
void go_forward(Window* w) {
  if (webkit_web_view_can_go_forward(w->view)) webkit_web_view_go_forward(w->view);
}

// Runs before the web view sees the key, so these keys never reach a page.
gboolean on_key(GtkWidget*, GdkEventKey* ev, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const guint mods = ev->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(ev->keyval);
  if (mods == GDK_MOD1_MASK && (key == GDK_KEY_Left || key == GDK_KEY_KP_Left)) {
    go_back(w);
    return TRUE;
  }
  if (mods == GDK_MOD1_MASK && (key == GDK_KEY_Right || key == GDK_KEY_KP_Right)) {
    go_forward(w);
    return TRUE;
  }
  if ((mods == 0 && key == GDK_KEY_F5) || (mods == GDK_CONTROL_MASK && key == GDK_KEY_r)) {
    webkit_web_view_reload(w->view);
    return TRUE;
  }
  if ((mods == GDK_CONTROL_MASK && key == GDK_KEY_F5) ||
      (mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && key == GDK_KEY_r)) {
    webkit_web_view_reload_bypass_cache(w->view);
    return TRUE;
  }
  return FALSE;
}

// The mouse's back (8) and forward (9) buttons.
gboolean on_button(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (ev->type != GDK_BUTTON_PRESS) return FALSE;
  if (ev->button == 8) {
    go_back(w);
    return TRUE;
  }
  if (ev->button == 9) {
    go_forward(w);
    return TRUE;
  }
  return FALSE;
}

// True when enough of the window's title bar would lie on some monitor to grab it.
bool on_a_screen(const TwWindowPlace& place) {
  constexpr int kGrip = 64;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle m{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &m);
    const int left = std::max(place.x, m.x), right = std::min(place.x + place.width, m.x + m.width);
    const bool top_inside = place.y >= m.y && place.y + kGrip / 2 <= m.y + m.height;
    if (right - left >= kGrip && top_inside) return true;
  }
  return false;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int tallywick_window_run(const char* title, const char* url,
                                                                           TwWindowPlace* place) {
  // gtk_init would print and exit() without a display; the launcher falls back instead.
  if (!gtk_init_check(nullptr, nullptr)) return TW_WINDOW_NO_DISPLAY;

  Window w;
  w.place = place;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), title);
  gtk_window_set_default_size(GTK_WINDOW(w.window), place->width, place->height);
  // A place saved on a screen that is gone (or off every screen) would open the
  // window where nobody sees it: the window manager places it instead.
  if (place->has_position && on_a_screen(*place)) gtk_window_move(GTK_WINDOW(w.window), place->x, place->y);
  if (place->maximized) gtk_window_maximize(GTK_WINDOW(w.window));

  // The progress bar lies over the top edge of the page while it loads.
  GtkWidget* overlay = gtk_overlay_new();
  w.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(w.view));
  w.progress = gtk_progress_bar_new();
  gtk_widget_set_valign(w.progress, GTK_ALIGN_START);
  gtk_widget_set_no_show_all(w.progress, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), w.progress);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), w.progress, TRUE);
  gtk_container_add(GTK_CONTAINER(w.window), overlay);

  g_signal_connect(w.window, "key-press-event", G_CALLBACK(on_key), &w);
  g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), &w);
  g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), &w);
  g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_button), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "notify::estimated-load-progress", G_CALLBACK(on_progress), &w);
  // The default delete-event handler destroys the window; destroy ends the loop.
  g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  webkit_web_view_load_uri(w.view, url);
  gtk_widget_show_all(w.window);
  gtk_widget_grab_focus(GTK_WIDGET(w.view));
  gtk_main();
  return TW_WINDOW_CLOSED;
}
