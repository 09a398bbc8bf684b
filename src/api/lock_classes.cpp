// Copy members of the runtime's lock classes. They are plain member-wise
// copies, defined here so that the library carries and exports them for
// applications built against the runtime's classes. The library itself never
// calls them.
#include "bek.h"

BEK_Mutex &BEK_Mutex::operator=(const BEK_Mutex &) = default;
BEK_Sema &BEK_Sema::operator=(const BEK_Sema &) = default;

namespace bek {

bek_recursive_mutex::bek_recursive_mutex(const bek_recursive_mutex &) = default;
bek_recursive_mutex &bek_recursive_mutex::operator=(const bek_recursive_mutex &) = default;
bek_sem::bek_sem(const bek_sem &) = default;
bek_sem &bek_sem::operator=(const bek_sem &) = default;

// BEK_Mutex and bek_mutex have the same six words and no virtual table: one
// function serves both. The second name is an alias of the first.
} // namespace bek

#if defined(__ELF__)
__asm__(".globl _ZN3bek9bek_mutexaSERKS0_\n"
        ".type _ZN3bek9bek_mutexaSERKS0_, @function\n"
        ".set _ZN3bek9bek_mutexaSERKS0_, _ZN9BEK_MutexaSERKS_\n");
#elif !defined(_WIN32)
namespace bek {
bek_mutex &bek_mutex::operator=(const bek_mutex &) = default;
}
#endif
// On Windows the module-definition file exports the second name for the
// same function.
