// The time of the configuration's last change (documentsynctime, in
// globals.h), which a master sends its slaves as Last-Modified.
#pragma once

// Records a change: now, but always later than the time held before, so
// that two changes within one second still read as two to a slave.
void document_changed();
