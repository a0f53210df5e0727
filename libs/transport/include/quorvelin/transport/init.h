#pragma once

namespace quorvelin::transport {

// Installs the WebRTC stack's cryptographic provider once per process; later calls do nothing.
void init();

}  // namespace quorvelin::transport
