// One PAM conversation: the password checked by a service's modules. Used
// in the daemon itself, or, when it was started as root, only inside the
// privileged helper (privsep.h), which kept the rights the modules need.
#pragma once

// The PAM result of authenticating user with password through service
// (pam_authenticate, then pam_acct_mgmt); PAM_SUCCESS (0) admits.
int pam_check(const char* service, const char* user, const char* password);
