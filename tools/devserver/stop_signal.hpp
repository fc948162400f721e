#pragma once

// Interrupt and termination handling for the development server's main.
namespace pm::devserver {

// Holds back the interrupt (Ctrl+C) and termination signals from the calling
// thread and from every thread it starts afterwards; call first in main.
void BlockStopSignals();

// Blocks until an interrupt or termination signal arrives.
void WaitForStopSignal();

}  // namespace pm::devserver
