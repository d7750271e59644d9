/* The least a GtkApplication with a WebKitGTK window can cost: one window of the program's
 * default size holding a web view that loads a blank page. bench/window_startup.py starts it
 * next to qv-rozaz to see how far the program is above what the toolkit alone needs.
 *
 * It prints "page loaded" on standard error when the page has finished loading, the same line
 * qv-rozaz prints, and runs until it is closed or signalled. With an address as its only
 * argument it loads that page instead, which tells the cost of a page from the cost of the
 * program that shows it. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)view;
    (void)data;
    if (event == WEBKIT_LOAD_FINISHED) {
        fprintf(stderr, "page loaded\n");
        fflush(stderr);
    }
}

static void on_activate(GtkApplication* application, gpointer data) {
    const char* address = data;
    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window), "Window floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char** argv) {
    GtkApplication* application =
        gtk_application_new("com.qvrozaz.WindowFloor", G_APPLICATION_DEFAULT_FLAGS);
    const char* address = argc > 1 ? argv[1] : "about:blank";
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), (gpointer)address);
    /* The address is this program's own argument, not a file for GApplication to open. */
    int status = g_application_run(G_APPLICATION(application), 1, argv);
    g_object_unref(application);
    return status;
}
