// One PAM conversation (see pam_check.h).
#include "pam_check.h"

#include <openssl/crypto.h>
#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>

#include "offload.h"

namespace {

struct PamCredentials {
    const char* user;
    const char* password;
};

// Answers every message of the module with a copy of the password; PAM
// frees the answers.
int auth_pam_talker(int count, const struct pam_message**, struct pam_response** reply, void* data) {
    if (count <= 0 || !data) return PAM_CONV_ERR;
    const auto* credentials = static_cast<const PamCredentials*>(data);
    auto* responses = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!responses) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        responses[i].resp = strdup(credentials->password);
        responses[i].resp_retcode = 0;
        if (!responses[i].resp) {
            for (int k = 0; k < i; ++k) {
                OPENSSL_cleanse(responses[k].resp, strlen(responses[k].resp));
                free(responses[k].resp);
            }
            free(responses);
            return PAM_BUF_ERR;
        }
    }
    *reply = responses;
    return PAM_SUCCESS;
}

// The whole conversation, start to end, on the thread that calls it.
int pam_conversation(const char* service, const char* user, const char* password) {
    PamCredentials credentials{user, password};
    const pam_conv conversation{auth_pam_talker, &credentials};
    pam_handle_t* handle = nullptr;
    int result = pam_start(service, user, &conversation, &handle);
    if (result == PAM_SUCCESS) {
        result = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
        if (result == PAM_SUCCESS) result = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    }
    if (handle) pam_end(handle, 0);
    return result;
}

}  // namespace

int pam_check(const char* service, const char* user, const char* password) {
    // Modules may wait on files, programs or the network. A handle must
    // not move between threads, so its whole life is one job.
    return offload([service, user, password] { return pam_conversation(service, user, password); });
}
