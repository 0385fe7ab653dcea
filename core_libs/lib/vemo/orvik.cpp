// Start-up on the Init thread: banner, boot mode, then every service and hook.
#include <vemo/orvik.h>

#include <firmware_applications_si917/svc_startup.h>
#include <vemo/core/log.h>
#include <vemo/hal/vemo_hal.h>

#define TAG "Orvik"

// Logs one Info message for `target`: a null record gives only a short notice, otherwise every
// build field goes into a single multi-line banner.
void orvik_print_version(const char* target, const Version* version) {
    if (version == nullptr) {
        vemo_log_print_format(VemoLogLevelInfo, TAG, "No build info for %s", target);
        return;
    }
    // The dirty flag adds " (dirty)" after the branch number in parentheses, or nothing when the
    // build is clean.
    vemo_log_print_format(VemoLogLevelInfo, TAG,
                          "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s "
                          "(%s)%s\r\n\tGit Branch:\t\t%s",
                          target, version_get_version(version), version_get_builddate(version),
                          version_get_githash(version), version_get_gitbranchnum(version),
                          version_get_dirty_flag(version) ? " (dirty)" : "",
                          version_get_gitbranch(version));
}

// The banner and boot mode are logged before any service starts, and "Startup complete" is logged
// only once orvik_init_services has returned.
void orvik_init(void) {
    orvik_print_version("Firmware", version_get());
    vemo_log_print_format(VemoLogLevelInfo, TAG, "Boot mode %d", vemo_hal_get_boot_mode());
    orvik_init_services();
    vemo_log_print_format(VemoLogLevelInfo, TAG, "Startup complete");
}
