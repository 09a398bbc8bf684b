/*
 * The runtime's lock classes (C++ view).
 *
 * Layouts are fixed: BEK_Mutex and bek::bek_mutex are six 32-bit words of
 * mutex state; bek::bek_recursive_mutex is a virtual table pointer followed by
 * six 32-bit words; bek::bek_sem is a virtual table pointer followed by one
 * 32-bit word; BEK_Sema is one 32-bit word.
 *
 * The copy members are plain member-wise copies. They are declared here and
 * defined (defaulted) by kvx_client_lib, which exports them; the runtime only
 * defines construction, destruction and the locking operations.
 */
#ifndef BEK_LOCKS_H
#define BEK_LOCKS_H

#include <stdint.h>

#if defined(_WIN32)
#define BEK_LOCKCOPY_API
/* bek.dll exports the classes' virtual tables and type information (they
 * live with the destructors, in the runtime); users reach them by import. */
#if defined(BEK_BUILDING)
#define BEK_CLASS_VISIBLE __declspec(dllexport)
#else
#define BEK_CLASS_VISIBLE
#endif
#elif defined(__GNUC__)
#define BEK_LOCKCOPY_API __attribute__((visibility("default")))
/* Keeps the classes' virtual tables and type information visible. */
#define BEK_CLASS_VISIBLE __attribute__((visibility("default")))
#else
#define BEK_LOCKCOPY_API
#define BEK_CLASS_VISIBLE
#endif

/* The mutex object of BEK_MutexCreate and friends. */
struct BEK_Mutex {
    BEK_MutexState state;

    BEK_Mutex() = default;
    BEK_Mutex(const BEK_Mutex &) = default;
    BEK_LOCKCOPY_API BEK_Mutex &operator=(const BEK_Mutex &other);
};

/* A counting semaphore word. */
struct BEK_Sema {
    uint32_t value;

    BEK_Sema() = default;
    BEK_Sema(const BEK_Sema &) = default;
    BEK_LOCKCOPY_API BEK_Sema &operator=(const BEK_Sema &other);
};

namespace bek {

/* A plain (non-recursive) mutex with the same six words as BEK_Mutex. */
class BEK_CLASS_VISIBLE bek_mutex {
public:
    BEK_API bek_mutex();
    BEK_API ~bek_mutex();
    bek_mutex(const bek_mutex &) = default;
    BEK_LOCKCOPY_API bek_mutex &operator=(const bek_mutex &other);
    BEK_API void lock();
    BEK_API void unlock();

    BEK_MutexState state;
};

/* A mutex that one thread may take several times. */
class BEK_CLASS_VISIBLE bek_recursive_mutex {
public:
    BEK_API bek_recursive_mutex();
    BEK_API virtual ~bek_recursive_mutex();
    BEK_LOCKCOPY_API bek_recursive_mutex(const bek_recursive_mutex &other);
    BEK_LOCKCOPY_API bek_recursive_mutex &operator=(const bek_recursive_mutex &other);
    BEK_API void lock();
    BEK_API void unlock();

    uint32_t state[6];
};

/* A counting semaphore. */
class BEK_CLASS_VISIBLE bek_sem {
public:
    BEK_API explicit bek_sem(uint32_t initial = 0);
    BEK_API virtual ~bek_sem();
    BEK_LOCKCOPY_API bek_sem(const bek_sem &other);
    BEK_LOCKCOPY_API bek_sem &operator=(const bek_sem &other);
    BEK_API void post();
    BEK_API void wait();

    uint32_t state;
};

} // namespace bek

#endif /* BEK_LOCKS_H */
