// Touchpad pinches claimed from a widget and reported as scale steps (see pinch.hpp).
#include "app/desktop/pinch.hpp"

#include "engine/text/json.hpp"

namespace tavrine::pinch {
namespace {

struct Forwarder {
  GtkGesture* gesture = nullptr;
  Sink sink;
  // The scale of the last step: at its end the gesture no longer knows it.
  double scale = 1.0;
};

void on_begin(GtkGesture* gesture, GdkEventSequence*, gpointer data) {
  // Claiming keeps the rest of the pinch from the view, which would magnify the whole page.
  gtk_gesture_set_state(gesture, GTK_EVENT_SEQUENCE_CLAIMED);
  auto* forwarder = static_cast<Forwarder*>(data);
  forwarder->scale = 1.0;
  forwarder->sink(Phase::Begin, 1.0);
}

void on_scale(GtkGestureZoom*, double scale, gpointer data) {
  auto* forwarder = static_cast<Forwarder*>(data);
  forwarder->scale = scale;
  forwarder->sink(Phase::Update, scale);
}

void on_end(GtkGesture*, GdkEventSequence*, gpointer data) {
  auto* forwarder = static_cast<Forwarder*>(data);
  forwarder->sink(Phase::End, forwarder->scale);
}

void release(gpointer data) {
  auto* forwarder = static_cast<Forwarder*>(data);
  g_object_unref(forwarder->gesture);
  delete forwarder;
}

}  // namespace

void forward(GtkWidget* widget, Sink sink) {
  auto* forwarder = new Forwarder{gtk_gesture_zoom_new(widget), std::move(sink)};
  // The capture phase runs before the widget's own event handling.
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(forwarder->gesture), GTK_PHASE_CAPTURE);
  g_signal_connect(forwarder->gesture, "begin", G_CALLBACK(on_begin), forwarder);
  g_signal_connect(forwarder->gesture, "scale-changed", G_CALLBACK(on_scale), forwarder);
  g_signal_connect(forwarder->gesture, "end", G_CALLBACK(on_end), forwarder);
  // GTK 3 does not tie a gesture's life to its widget: the widget's data holds it.
  g_object_set_data_full(G_OBJECT(widget), "tavrine-pinch", forwarder, release);
}

std::string payload(Phase phase, double scale) {
  std::string out;
  std::string_view name = phase == Phase::Begin ? "begin" : phase == Phase::Update ? "update" : "end";
  json::Object(out).field("phase", name).field("scale", scale).close();
  return out;
}

}  // namespace tavrine::pinch
