#include "agent/entry.h"
#include "platform/signals/stop_signals.h"

int main(int argc, char** argv) {
  // Before anything else: a stop signal that arrives while the program starts is held until the
  // capability listens for it, so it stops the run instead of being lost or ending the process
  // half set up.
  platform::hold_stop_signals();
  return keystead::agent::keystead_main(argc, argv);
}
