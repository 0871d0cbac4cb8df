// A test GTK client: one window titled by its first argument, holding a
// text view with the second argument as its text (repeated as many times as
// an optional third argument says), focused. Its class is
// "TillerText". Triple-clicking a line selects it, as in any GTK text.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  gdk_set_program_class("TillerText");
  if (argc < 3) {
    std::fprintf(stderr, "usage: test_text TITLE TEXT\n");
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  gtk_window_move(GTK_WINDOW(window), 100, 100);
  GtkWidget* view = gtk_text_view_new();
  std::string text;
  for (int i = 0, times = argc > 3 ? std::atoi(argv[3]) : 1; i < times; ++i) text += argv[2];
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text.c_str(), -1);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_main();
  return 0;
}
