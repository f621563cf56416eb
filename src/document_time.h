// The time of the configuration's last change (documentsynctime, in
// globals.h), which a master sends its slaves as Last-Modified, and its
// serial (sync_state.h), which orders the master's documents for them.
#pragma once

// Records a change: now, but always later than the time held before, so
// that two changes within one second still read as two to a slave; and the
// next serial.
void document_changed();
