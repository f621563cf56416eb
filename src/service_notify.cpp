// Readiness notice to the service manager (see service_notify.h).
#include "service_notify.h"

#ifdef QR_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include <cstring>

#include "log.h"

void service_notify_ready() {
#ifdef QR_HAVE_LIBSYSTEMD
    // The socket is the daemon's alone: filter programs it starts later
    // must not inherit it (unset_environment 1).
    const int sent = sd_notify(1, "READY=1\nSTATUS=listening");
    if (sent < 0) putlog(QLOG_WARNING, "service manager not told that the proxy is ready: %s", strerror(-sent));
#endif
}
