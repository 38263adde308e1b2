// Native window: a GTK window holding one WebKit web view. Built as a module
// and loaded at run time, so the launcher runs on machines without GTK.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../launcher/window_api.h"

extern "C" __attribute__((visibility("default"))) int tallywick_window_run(const char* title, const char* url,
                                                                           int width, int height) {
  // gtk_init would print and exit() without a display; the launcher falls back instead.
  if (!gtk_init_check(nullptr, nullptr)) return TW_WINDOW_NO_DISPLAY;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);

  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);

  // The default delete-event handler destroys the window; destroy ends the loop.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_main();
  return TW_WINDOW_CLOSED;
}
