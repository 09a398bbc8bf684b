// TEMPORARY: replaced by the real implementation. Every call fails.
#include "sealix.h"
extern "C" {
// Each call returns at once without reading its arguments or writing through its output pointers,
// so a caller that ignores the result is left with whatever its buffers held before.
int Sealix_GenerateMasterKey(const unsigned char *, unsigned char *) { return -1; }
int Sealix_GenerateSessionKey(unsigned char *) { return -1; }
// Failure is 0 here, not -1, because the result is a handle.
SEALIX_SESSION Sealix_CreateSession(void) { return 0; }
int Sealix_EnableVerifyUseSessionKey(SEALIX_SESSION) { return -1; }
int Sealix_EncECDHReqPackage(SEALIX_SESSION, uint32_t, const unsigned char *, const unsigned char *,
                             const unsigned char *, int, unsigned char *, int *) { return -1; }
int Sealix_EncECDHDataPackage(SEALIX_SESSION, const unsigned char *, int, unsigned char *, int *) { return -1; }
int Sealix_DecECDHPackage(SEALIX_SESSION, const unsigned char *, int, unsigned char *, int *) { return -1; }
int Sealix_DestroySession(SEALIX_SESSION) { return -1; }
}
