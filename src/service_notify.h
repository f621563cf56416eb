// Readiness notice to the service manager that started the daemon
// (systemd's Type=notify).
#pragma once

// Tells the service manager that start-up is complete and the daemon
// listens; nothing when no manager asked for it (NOTIFY_SOCKET unset).
void service_notify_ready();
