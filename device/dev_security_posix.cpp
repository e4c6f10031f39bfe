// Device classes have no security descriptors here: device permissions are the
// system administrator's, never changed by this library.
#include "device/dev_security.h"

ResultCode SetDeviceClassSecurity(void*, uint32_t, const void*, uint32_t) {
    return kNotAllowed;
}

void UnloadSetupApi() {}
