// The desktop app: one window that shares this computer's screen and sound with a room.
#include "quorvelin/client_ui/commands.h"
#include "quorvelin/client_ui/real_engine.h"

int main(int argc, char** argv) { return quorvelin::run_app(quorvelin::real_engine(), argc, argv); }
