// The desktop app: one window that shares this computer's screen and sound with a room.
#include "quorvelin/client/share.h"
#include "quorvelin/client_ui/commands.h"
#include "quorvelin/client_ui/real_engine.h"

int main(int argc, char** argv) {
  // Before the window's threads and any share thread: the libraries every share needs start here,
  // once, so a share's start-up (and its answer to Stop) does not wait for them.
  quorvelin::client::share::init_process();
  return quorvelin::run_app(quorvelin::real_engine(), argc, argv);
}
